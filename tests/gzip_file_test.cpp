/*
 * Round trips through the gzip side of the file layer: bytes are compressed by the encoder or a
 * test helper, read back through a decoder over memory or through IO::File, and compared with what
 * went in. Where a read or write must fail, the whole message is compared, so any change to the
 * wording of those errors shows up here. At a clean end the decoder returns 0, while IO::File
 * throws.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "io/exception.h"
#include "io/file.h"
#include "io/gzip/decoder.h"
#include "io/gzip/encoder.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;
using test::counting;
using test::expect_throw_text;

// Adds the closing bracket itself, so callers pass the description without it.
std::string read_error(const std::string& description) {
    return "[IO::gzip::File::read()] - Error: [IO error] - Description: [" + description + "]";
}

Bytes as_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class Gzip_file : public test::Temp_dir_test {
protected:
    void put(const std::string& name, const Bytes& bytes, IO::mode_t mode = IO::write) {
        test::write_through(path(name), bytes, mode);
    }
};

TEST_F(Gzip_file, WriteModeEmptiesAnExistingFile) {
    put("x.gz", counting(10));
    put("x.gz", counting(3, 50));
    const Bytes stored = as_bytes(test::read_file(path("x.gz")));
    test::Memory_decoder file(stored, IO::Back_end::gzip);
    unsigned char buffer[3];
    // Had the second write appended, these three bytes would be the start of counting(10), not 50
    // and on.
    EXPECT_EQ(file.read(buffer, 3), 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), counting(3, 50));
    // Nothing of the older, longer content may follow the three bytes.
    EXPECT_EQ(file.read(buffer, 1), 0u);
}

TEST(Gzip_decoder, SkipMovesOverUncompressedBytes) {
    const Bytes stored = test::gzip(counting(10));
    const auto file = test::memory_file(stored, IO::Back_end::gzip);
    // Six of the ten decoded bytes are passed over, which leaves the four that begin at value 6.
    file->skip(6);
    unsigned char buffer[4];
    file->read(buffer, 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), counting(4, 6));
}

// After a member, a further one begins only at the gzip magic; other bytes
// after it are damage, as after a bzip2 stream (zlib's gz functions ignore
// them), and a lone first byte of the magic is a member cut short.
TEST(Gzip_decoder, MembersFollowEachOtherAndTrailingBytesAreRefused) {
    // Two members of five bytes each, so the single read of ten below has to cross from one into
    // the other.
    const Bytes first = test::gzip(counting(5)), second = test::gzip(counting(5, 5));
    const std::string trailing = "bytes after the last member that are not a member (-3)";
    const struct {
        Bytes tail;
        std::string text;  // "" for a clean end
    } cases[] = {
        {Bytes{}, ""},
        {Bytes{0x1f}, "unexpected end of file (-5)"},
        {as_bytes("junk"), trailing},
        {Bytes(3000, 0), trailing},
    };
    for (const auto& c : cases) {
        Bytes stored = first;
        stored.insert(stored.end(), second.begin(), second.end());
        stored.insert(stored.end(), c.tail.begin(), c.tail.end());
        test::Memory_decoder file(stored, IO::Back_end::gzip);
        unsigned char buffer[10];
        // The request ends exactly with the last member's data, so it succeeds whatever the tail;
        // the tail is judged by the next read, which is why the message there counts 0B out of 1B.
        EXPECT_EQ(file.read(buffer, 10), 10u);
        EXPECT_EQ(Bytes(buffer, buffer + 10), counting(10));
        if (c.text.empty()) {
            EXPECT_EQ(file.read(buffer, 1), 0u) << c.tail.size();
        } else {
            expect_throw_text<System::exception>(
                [&] { file.read(buffer, 1); },
                read_error("Cannot read the amount of data requested. Read 0B out of 1B "
                           "requested. Error gz: memory: " +
                           c.text));
        }
    }
}

TEST_F(Gzip_file, FacadePassesTheBackEndTextThrough) {
    test::write_file(path("bad.gz"), std::string("xx"));
    IO::File file(path("bad.gz"), IO::read);
    unsigned char buffer[4];
    test::expect_io_exception([&] { file.read(buffer, 4); }, 1,
                              read_error("Cannot read the amount of data requested. Read 0B out "
                                         "of 4B requested. Error gz: " +
                                         path("bad.gz") + ": not in gzip format (-3)"));
}

TEST_F(Gzip_file, WriteAfterCloseIsAnError) {
    // The encoder is used directly, without IO::File, so the text comes straight from the gzip
    // back end.
    IO::gzip::Encoder file(path("w.gz"), IO::write);
    file.close();
    const unsigned char byte = 1;
    expect_throw_text<System::exception>(
        [&] { file.write(&byte, 1); },
        "[IO::gzip::File::write()] - Error: [IO error] - Description: [Error during write [" +
            path("w.gz") + "] error file already closed (-2)]");
}

// Requests beyond the most zlib takes at a time go to it in pieces, and are
// served whole: here with pieces of 1000 bytes.
TEST_F(Gzip_file, LargeRequestsGoToZlibInPieces) {
    // With pieces of 1000 this makes ten full pieces and a last one of 7 bytes.
    const Bytes data = counting(10007, 3);
    {
        IO::gzip::Encoder file(path("pieces.gz"), IO::write, 1000);
        file.write(data.data(), static_cast<unsigned>(data.size()));
        // The file is read back below, so a failed close ends the test here.
        ASSERT_TRUE(file.close());
    }
    const Bytes stored = as_bytes(test::read_file(path("pieces.gz")));
    test::Memory_decoder file(stored, IO::Back_end::gzip);
    Bytes back(data.size() + 5);
    EXPECT_EQ(file.read(back.data(), static_cast<unsigned>(data.size())), data.size());
    // Drops the five spare bytes, or the comparison would fail on length alone.
    back.resize(data.size());
    EXPECT_EQ(back, data);
    // A request that gets some bytes but not all is an error even at a clean end: 10012 asked,
    // 10007 there. Only a read that finds nothing returns 0.
    expect_throw_text<System::exception>(
        [&] {
            test::Memory_decoder cut(stored, IO::Back_end::gzip);
            Bytes more(data.size() + 5);
            cut.read(more.data(), static_cast<unsigned>(more.size()));
        },
        read_error("Cannot read the amount of data requested. Read 10007B out of 10012B requested. "
                   "Error gz:  (0)"));
}

}  // namespace

namespace {

// The real thing, beyond INT_MAX: about half a minute, so outside CI. Run it
// with --gtest_also_run_disabled_tests.
TEST_F(Gzip_file, DISABLED_RequestsBeyondIntMaxAreServedWhole) {
    // 2147483663 bytes: too many for an int, still within a 32-bit unsigned, which is the type the
    // calls take.
    const std::size_t size = std::size_t{INT_MAX} + 16;
    // The trailing parentheses zero the array, so every byte but the marks is 0.
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
    // The first and last bytes and the two on either side of the INT_MAX boundary, where a split
    // request would go wrong.
    const std::size_t marks[] = {0, std::size_t{INT_MAX} - 1, std::size_t{INT_MAX}, size - 1};
    // The marks become 1, 186, 187 and 202, all different from the zero fill and from the 0xEE
    // used below.
    for (std::size_t at : marks) buffer[at] = static_cast<unsigned char>(at % 251 + 1);
    {
        IO::File file(path("huge.gz"), IO::write);
        file.write(buffer.get(), static_cast<unsigned>(size));
        file.close_checked();
    }
    // Wipes the marks and the zeros, so a byte the read leaves out shows as 0xEE.
    std::fill_n(buffer.get(), size, 0xEE);
    IO::File file(path("huge.gz"), IO::read);
    file.read(buffer.get(), static_cast<unsigned>(size));
    for (std::size_t at : marks) EXPECT_EQ(buffer[at], at % 251 + 1) << at;
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[size - 2], 0);
    unsigned char byte;
    test::expect_io_exception([&] { file.read(&byte, 1); }, 0, "File completed");
}

}  // namespace
