#include "io/gzip_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "io/file.h"
#include "support.h"
#include "system/exception.h"
#include "io/exception.h"

namespace {

using test::Bytes;
using test::counting;
using test::expect_throw_text;

std::string read_error(const std::string& description) {
    return "[IO::gzip::File::read()] - Error: [IO error] - Description: [" + description + "]";
}

class Gzip_file : public test::Temp_dir_test {
protected:
    void put(const std::string& name, const Bytes& bytes, IO::mode_t mode = IO::write) {
        test::write_through(path(name), bytes, mode);
    }
};

TEST_F(Gzip_file, AppendAddsAMemberAndReadingSpansIt) {
    put("two.gz", counting(10));
    put("two.gz", counting(10, 10), IO::append);
    IO::gzip::File file(path("two.gz"), IO::read);
    unsigned char buffer[20];
    EXPECT_EQ(file.read(buffer, 6), 6u);
    EXPECT_EQ(file.read(buffer + 6, 14), 14u);  // crosses the member boundary
    EXPECT_EQ(Bytes(buffer, buffer + 20), counting(20));
    EXPECT_EQ(file.read(buffer, 4), 0u);
    EXPECT_EQ(file.read(buffer, 4), 0u);
}

TEST_F(Gzip_file, WriteModeEmptiesAnExistingFile) {
    put("x.gz", counting(10));
    put("x.gz", counting(3, 50));
    IO::gzip::File file(path("x.gz"), IO::read);
    unsigned char buffer[3];
    EXPECT_EQ(file.read(buffer, 3), 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), counting(3, 50));
    EXPECT_EQ(file.read(buffer, 1), 0u);
}

TEST_F(Gzip_file, DataEndingInsideARequestThrowsThenStaysFinished) {
    put("seven.gz", counting(7));
    IO::gzip::File file(path("seven.gz"), IO::read);
    unsigned char buffer[10];
    EXPECT_EQ(file.read(buffer, 4), 4u);
    expect_throw_text<System::exception>(
        [&] { file.read(buffer, 10); },
        read_error("Cannot read the amount of data requested. Read 3B out of 10B requested. "
                   "Error gz:  (0)"));
    EXPECT_EQ(file.read(buffer, 1), 0u);
    file.seekg(1);
    EXPECT_EQ(file.read(buffer, 1), 0u);
}

TEST_F(Gzip_file, ZeroLengthReadLeavesTheFileReadable) {
    put("one.gz", counting(1));
    IO::gzip::File file(path("one.gz"), IO::read);
    unsigned char byte;
    EXPECT_EQ(file.read(&byte, 0), 0u);
    EXPECT_EQ(file.read(&byte, 1), 1u);
}

TEST_F(Gzip_file, SeekSkipsUncompressedBytes) {
    put("ten.gz", counting(10));
    IO::gzip::File file(path("ten.gz"), IO::read);
    file.seekg(6);
    unsigned char buffer[4];
    EXPECT_EQ(file.read(buffer, 4), 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 4), counting(4, 6));
}

TEST_F(Gzip_file, CloseTwiceAndReadAfterClose) {
    put("one.gz", counting(1));
    IO::gzip::File file(path("one.gz"), IO::read);
    EXPECT_TRUE(file.close());
    EXPECT_TRUE(file.close());
    unsigned char byte;
    EXPECT_EQ(file.read(&byte, 1), 0u);
}

TEST_F(Gzip_file, OpenErrorNamesModeAndErrno) {
    const std::string missing = path("x.gz");
    expect_throw_text<System::exception>(
        [&] { IO::gzip::File file(missing, IO::read); },
        "[IO::gzip::File::File()] - Error: [IO error] - Description: [Cannot open [" + missing +
            "] in read, error 2 (No such file or directory)]");
    expect_throw_text<System::exception>(
        [&] { IO::gzip::File file(path("no/such/dir.gz"), static_cast<IO::mode_t>(9)); },
        "[IO::gzip::File::File()] - Error: [IO error] - Description: [Cannot open [" +
            path("no/such/dir.gz") + "] in unknown, error 2 (No such file or directory)]");
}

// zlib tells truncation and checksum failures only through gzerror.
TEST_F(Gzip_file, DamageIsNeverACleanEnd) {
    put("good.gz", counting(100));
    const std::string good = test::read_file(path("good.gz"));
    std::string bad_crc = good;
    bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 1);

    // Each file is read with one request past the end of its 100 data bytes.
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;  // PATH stands for the file's path
    } cases[] = {
        {"truncated.gz", good.substr(0, 10), "PATH: unexpected end of file (-5)"},
        {"badcrc.gz", bad_crc, "PATH: incorrect data check (-3)"},
        {"plain.gz", "not gzip at all", "PATH: not in gzip format (-3)"},
        {"empty.gz", "", "PATH: not in gzip format (-3)"},
    };
    for (auto& c : cases) {
        const std::string file_path = path(c.name);
        test::write_file(file_path, c.bytes);
        c.text.replace(c.text.find("PATH"), 4, file_path);
        IO::gzip::File file(file_path, IO::read);
        unsigned char buffer[101];
        expect_throw_text<System::exception>(
            [&] { file.read(buffer, 101); },
            read_error("Cannot read the amount of data requested. Read 0B out of 101B requested. "
                       "Error gz: " +
                       c.text));
        EXPECT_EQ(file.read(buffer, 4), 0u);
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
    IO::gzip::File file(path("w.gz"), IO::write);
    file.close();
    const unsigned char byte = 1;
    expect_throw_text<System::exception>(
        [&] { file.write(&byte, 1); },
        "[IO::gzip::File::write()] - Error: [IO error] - Description: [Error during write [" +
            path("w.gz") + "] error file already closed (-2)]");
}

}  // namespace

namespace {

// zlib takes at most INT_MAX bytes a call; a record may hold up to 4 GiB - 1.
TEST_F(Gzip_file, RequestsBeyondIntMaxAreServedWhole) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "minutes under the sanitizer; the plain build runs it";
#endif
    const std::size_t size = std::size_t{INT_MAX} + 16;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]());
    const std::size_t marks[] = {0, std::size_t{INT_MAX} - 1, std::size_t{INT_MAX}, size - 1};
    for (std::size_t at : marks) buffer[at] = static_cast<unsigned char>(at % 251 + 1);
    {
        IO::File file(path("huge.gz"), IO::write);
        file.write(buffer.get(), static_cast<unsigned>(size));
        file.close_checked();
    }
    std::fill_n(buffer.get(), size, 0xEE);
    IO::gzip::File file(path("huge.gz"), IO::read);
    ASSERT_EQ(file.read(buffer.get(), static_cast<unsigned>(size)), size);
    for (std::size_t at : marks) EXPECT_EQ(buffer[at], at % 251 + 1) << at;
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[size - 2], 0);
    unsigned char byte;
    EXPECT_EQ(file.read(&byte, 1), 0u);
}

}  // namespace
