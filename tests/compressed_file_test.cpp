// What the gzip and bzip2 back ends share, as one typed suite: members or
// streams read as one sequence, zero-length reads, close, open errors, data
// ending inside a request, and damage that is never a clean end.
#include <gtest/gtest.h>

#include "io/bzip2/encoder.h"
#include "io/file.h"
#include "io/gzip/encoder.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;
using test::counting;
using test::expect_throw_text;

struct Damage {
    std::string name;
    std::string bytes;
    unsigned request;
    std::string text;  // after "Cannot read the amount of data requested. "; PATH for the path
};

// Traits for one back end. The tests use these names through TypeParam and the fixture, so each
// type in Back_ends has to offer the same set with matching signatures.
struct Gzip {
    using Encoder = IO::gzip::Encoder;
    static constexpr IO::Back_end back_end = IO::Back_end::gzip;
    static constexpr const char* name = "gzip";
    static constexpr const char* suffix = ".gz";

    static std::string ending_inside(unsigned got, unsigned wanted) {
        // The data itself is sound here, so zlib has no error to name: its text is empty and its
        // code 0, which leaves the two spaces before (0).
        return "Cannot read the amount of data requested. Read " + std::to_string(got) +
               "B out of " + std::to_string(wanted) + "B requested. Error gz:  (0)";
    }

    // `good` holds 100 bytes compressed.
    static std::vector<Damage> damage(const std::string& good) {
        // A gzip member ends with a 4 byte CRC and a 4 byte length, so the eighth byte from the
        // end is the first of the CRC. Changing it leaves data and length intact, and only the
        // checksum can tell.
        std::string bad_crc = good;
        bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);
        // 101 is one more than the content, so the read has to go on to the trailer. 0B means that
        // bytes decoded before the failure are not reported as read.
        const std::string prefix = "Read 0B out of 101B requested. Error gz: PATH: ";
        return {
            {"truncated", good.substr(0, 10), 101, prefix + "unexpected end of file (-5)"},
            {"badcrc", bad_crc, 101, prefix + "incorrect data check (-3)"},
            {"plain", "not gzip at all", 101, prefix + "not in gzip format (-3)"},
            {"empty", "", 101, prefix + "not in gzip format (-3)"},
        };
    }
};

struct Bzip2 {
    using Encoder = IO::bzip2::Encoder;
    static constexpr IO::Back_end back_end = IO::Back_end::bzip2;
    static constexpr const char* name = "bzip2";
    static constexpr const char* suffix = ".bz2";

    static std::string ending_inside(unsigned got, unsigned wanted) {
        return "Could not read the amount of data requested because EOF reached. Read " +
               std::to_string(got) + "B out of " + std::to_string(wanted) + "B requested";
    }

    static std::vector<Damage> damage(const std::string& good) {
        // Byte 20 lies behind the 4 byte stream header, the 6 byte block magic and the 4 byte
        // block CRC, so the damage hits the block's contents and shows as BZ_DATA_ERROR, not as a
        // wrong magic.
        std::string flipped = good;
        flipped[20] = static_cast<char>(flipped[20] ^ 0x10);
        // Only the garbage case expects 100B: its first stream is complete before the junk is met.
        // The truncated file loses part of the 10 byte end of stream, and there nothing counts as
        // read.
        return {
            {"plain", "not bzip2", 4,
             "Read 0B out of 4B requested. Error bz2: -5: BZ_DATA_ERROR_MAGIC"},
            {"empty", "", 4, "Read 0B out of 4B requested. Error bz2: -7: BZ_UNEXPECTED_EOF"},
            {"truncated", good.substr(0, good.size() - 5), 104,
             "Read 0B out of 104B requested. Error bz2: -7: BZ_UNEXPECTED_EOF"},
            {"garbage", good + "garbage", 104,
             "Read 100B out of 104B requested. Error bz2: -5: BZ_DATA_ERROR_MAGIC"},
            {"flipped", flipped, 104,
             "Read 0B out of 104B requested. Error bz2: -4: BZ_DATA_ERROR"},
        };
    }
};

template <class Back_end>
class Compressed_file : public test::Temp_dir_test {
protected:
    using Encoder = typename Back_end::Encoder;

    // The file's stored bytes, kept while a decoder reads them.
    test::Memory_decoder reader(const std::string& file) {
        // Each buffer has its own allocation, so adding another does not move the bytes a decoder
        // already reads from. The fixture owns them, and they outlive the readers, which are
        // locals of the test bodies.
        stored.push_back(std::make_unique<Bytes>());
        const std::string text = test::read_file(file);
        stored.back()->assign(text.begin(), text.end());
        return test::Memory_decoder(*stored.back(), Back_end::back_end, file);
    }

    std::string name(const std::string& stem) const { return path(stem + Back_end::suffix); }
    void put(const std::string& file, const Bytes& bytes, IO::mode_t mode = IO::write) {
        test::write_through(file, bytes, mode);
    }
    std::string error(const char* operation, const std::string& description) const {
        return std::string("[IO::") + Back_end::name + "::File::" + operation +
               "()] - Error: [IO error] - Description: [" + description + "]";
    }

    std::vector<std::unique_ptr<Bytes>> stored;
};

using Back_ends = ::testing::Types<Gzip, Bzip2>;
TYPED_TEST_SUITE(Compressed_file, Back_ends);

TYPED_TEST(Compressed_file, AppendedPartsReadAsOneSequence) {
    const std::string file = this->name("two");
    this->put(file, counting(10));
    this->put(file, counting(10, 10), IO::append);
    auto reader = this->reader(file);
    unsigned char buffer[20];
    // Six of the first ten bytes go, so the next request takes the last 4 of the first part and
    // all 10 of the second in one call.
    EXPECT_EQ(reader.read(buffer, 6), 6u);
    EXPECT_EQ(reader.read(buffer + 6, 14), 14u);  // crosses the boundary
    EXPECT_EQ(Bytes(buffer, buffer + 20), counting(20));
    EXPECT_EQ(reader.read(buffer, 4), 0u);
    EXPECT_EQ(reader.read(buffer, 4), 0u);
}

TYPED_TEST(Compressed_file, ZeroLengthReadChangesNothing) {
    const std::string file = this->name("one");
    this->put(file, counting(1));
    auto reader = this->reader(file);
    unsigned char byte = 0;
    // A result of 0 also marks the end of the data, so the read after it proves that an empty
    // request did not finish the reader.
    EXPECT_EQ(reader.read(&byte, 0), 0u);
    EXPECT_EQ(reader.read(&byte, 1), 1u);
}

TYPED_TEST(Compressed_file, CloseTwiceThenWriteIsRefused) {
    typename TestFixture::Encoder writer(this->name("one"), IO::write);
    EXPECT_TRUE(writer.close());
    EXPECT_TRUE(writer.close());
    const unsigned char byte = 0;
    EXPECT_THROW(writer.write(&byte, 1), System::exception);
}

TYPED_TEST(Compressed_file, OpenErrorNamesModeAndErrno) {
    const std::string missing = this->name("missing");
    expect_throw_text<System::exception>(
        [&] { IO::File reader(missing, IO::read); },
        this->error("File",
                    "Cannot open [" + missing + "] in read, error 2 (No such file or directory)"));
    // The directory is missing, so opening fails whatever the mode is, and the message can be seen
    // to call the mode 9 unknown.
    const std::string nowhere = this->name("no/such/dir");
    expect_throw_text<System::exception>(
        [&] { typename TestFixture::Encoder writer(nowhere, static_cast<IO::mode_t>(9)); },
        this->error("File", "Cannot open [" + nowhere +
                                "] in unknown, error 2 (No such file or directory)"));
}

TYPED_TEST(Compressed_file, DataEndingInsideARequestThrowsThenStaysFinished) {
    const std::string file = this->name("seven");
    this->put(file, counting(7));
    auto reader = this->reader(file);
    unsigned char buffer[10];
    // 4 of the 7 bytes go, which leaves 3 for the request of 10. The throw comes once: later reads
    // report the end with 0.
    EXPECT_EQ(reader.read(buffer, 4), 4u);
    expect_throw_text<System::exception>([&] { reader.read(buffer, 10); },
                                         this->error("read", TypeParam::ending_inside(3, 10)));
    EXPECT_EQ(reader.read(buffer, 1), 0u);
    EXPECT_EQ(reader.read(buffer, 1), 0u);
}

TYPED_TEST(Compressed_file, DamageIsNeverACleanEnd) {
    const std::string good_file = this->name("good");
    this->put(good_file, counting(100));
    for (Damage c : TypeParam::damage(test::read_file(good_file))) {
        const std::string file = this->name(c.name);
        test::write_file(file, c.bytes);
        // The table is built before the file has a path, hence the placeholder. The search starts
        // from the beginning each time, so the path put in must not contain PATH itself, or the
        // loop would not end.
        for (std::size_t at; (at = c.text.find("PATH")) != std::string::npos;)
            c.text.replace(at, 4, file);
        auto reader = this->reader(file);
        unsigned char buffer[104];
        expect_throw_text<System::exception>(
            [&] { reader.read(buffer, c.request); },
            this->error("read", "Cannot read the amount of data requested. " + c.text));
        // After a failure the reader is finished and gives 0, so it is the exception alone that
        // tells damage from a clean end.
        EXPECT_EQ(reader.read(buffer, 4), 0u) << c.name;
    }
}

}  // namespace
