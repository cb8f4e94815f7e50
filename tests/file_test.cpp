#include "io/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "io/exception.h"
#include "io/range_source.h"
#include "support.h"

namespace {

using test::Bytes;
using test::expect_throw_text;

const std::string file_completed = "File completed";

// Only the description varies between read failures, so a case states that part and the frame is
// added here.
std::string read_error(const std::string& description) {
    return "[IO::File::read()] - Error: [IO error] - Description: [" + description + "]";
}

// Misuse is reported by the method that was called, so the operation is a parameter here, unlike
// in read_error.
std::string logic_error(const char* operation, const std::string& description) {
    return std::string("[") + operation + "] - Error: [Logical error] - Description: [" +
           description + "]";
}

// Reads `length` bytes and expects "File completed" with is_error 0.
void expect_end(IO::File& file, unsigned int length = 4) {
    // The buffer bounds `length` at 8. The default of 4 is the size of a record's length field,
    // which is what a reader asks for where another record could begin.
    unsigned char buffer[8];
    test::expect_io_exception([&] { file.read(buffer, length); }, 0, file_completed);
}

class File_test : public test::Temp_dir_test {};

TEST(Mode, NamesEveryValue) {
    EXPECT_STREQ(IO::mode_name(IO::read), "read");
    EXPECT_STREQ(IO::mode_name(IO::write), "write");
    EXPECT_STREQ(IO::mode_name(IO::append), "append");
    // Neither value matches a mode, one just past the small numbers and one at the far end of 32
    // bits; both must still yield a string.
    EXPECT_STREQ(IO::mode_name(static_cast<IO::mode_t>(3)), "unknown");
    EXPECT_STREQ(IO::mode_name(static_cast<IO::mode_t>(0xFFFFFFFFu)), "unknown");
}

// One file name and the message expected when it does not exist; the name is taken relative to the
// test's own directory.
struct Suffix_case {
    const char* name;
    // Contains the word PATH where the full path belongs, because the directory is known only
    // while the test runs.
    const char* open_error;  // text when the file is missing
};

// Without it gtest would print the two pointers of a failing case as bytes.
void PrintTo(const Suffix_case& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one File_test already has.
class Back_end_choice : public File_test, public ::testing::WithParamInterface<Suffix_case> {};

// A missing file names the back end that tried to open it.
TEST_P(Back_end_choice, ByTheLastThreeCharacters) {
    const Suffix_case& c = GetParam();
    const std::string missing = path(c.name);
    std::string expected = c.open_error;
    // Replaces the four characters of the placeholder. An open_error without PATH would make
    // find() return npos and replace() throw std::out_of_range.
    expected.replace(expected.find("PATH"), 4, missing);
    test::expect_io_exception([&] { IO::File file(missing, IO::read); }, 1, expected);
}

// The three texts differ in the operation, and the plain one also says "in read mode" where the
// others say "in read", so the message alone tells which back end was chosen.
const char* const plain_missing =
    "[IO::File::File()] - Error: [IO error] - Description: [Cannot open [PATH] in read mode, "
    "error 2 (No such file or directory)]";
const char* const gzip_missing =
    "[IO::gzip::File::File()] - Error: [IO error] - Description: [Cannot open [PATH] in read, "
    "error 2 (No such file or directory)]";
const char* const bzip2_missing =
    "[IO::bzip2::File::File()] - Error: [IO error] - Description: [Cannot open [PATH] in read, "
    "error 2 (No such file or directory)]";

// "data.tbz2" and "xbz2" show that bz2 needs no dot before it, while gzip is matched with its dot.
// The upper-case names show that case counts, and "data.gzip" ends in "zip", so it is plain.
INSTANTIATE_TEST_SUITE_P(File, Back_end_choice,
                         ::testing::Values(Suffix_case{"data.bz2", bzip2_missing},
                                           Suffix_case{"data.tbz2", bzip2_missing},
                                           Suffix_case{"xbz2", bzip2_missing},
                                           Suffix_case{"data.gz", gzip_missing},
                                           Suffix_case{"data.GZ", plain_missing},
                                           Suffix_case{"data.BZ2", plain_missing},
                                           Suffix_case{"data.gzip", plain_missing}),
                         [](const ::testing::TestParamInfo<Suffix_case>& info) {
                             std::string name = info.param.name;
                             // gtest accepts only letters, digits and underscores in a case name,
                             // and the names must differ: "data.gz" becomes "data_gz" and
                             // "data.GZ" becomes "data_GZ". The cast keeps a negative char out of
                             // isalnum(), where it would be undefined.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A suffix counts only with at least one character before it, so a name that is nothing but the
// suffix stays plain. The working directory must not hold files with these two names.
TEST(File, ThreeCharacterPathsArePlain) {
    // Relative names, so the path itself is three characters long.
    for (const char* name : {"bz2", ".gz"}) {
        expect_throw_text<IO::exception>(
            [&] { IO::File file(name, IO::read); },
            std::string("[IO::File::File()] - Error: [IO error] - Description: [Cannot open [") +
                name + "] in read mode, error 2 (No such file or directory)]");
    }
}

TEST_F(File_test, OneRecordThenFileCompleted) {
    test::write_file(path("one"), test::record(test::from_hex("01 AB FF")));
    IO::File file(path("one"), IO::read);
    unsigned char buffer[4];
    file.read(buffer, 4);
    // The length field is stored with its high byte first and does not count itself: 3 for a
    // payload of three bytes.
    EXPECT_EQ(Bytes(buffer, buffer + 4), test::from_hex("00 00 00 03"));
    file.read(buffer, 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), test::from_hex("01 AB FF"));
    // Asked twice, because the end must be reported the same way on each further read and not turn
    // into another error.
    expect_end(file);
    expect_end(file);
}

// A file opened again from its snapshot reads what it held then, whatever
// was appended since; one replaced since is refused, one removed is missing.
TEST_F(File_test, OpenedAgainFromItsSnapshotReadsTheSameBytes) {
    const IO::Back_end_choice plain{IO::Back_end::plain, false};
    test::write_file(path("f"), test::from_hex("01 02"));
    IO::Snapshot snapshot;
    {
        IO::File first(path("f"), plain);
        ASSERT_TRUE(first.get_snapshot());
        snapshot = *first.get_snapshot();
    }
    EXPECT_EQ(snapshot.size, 2u);
    test::write_through(path("f"), test::from_hex("03"), IO::append);
    IO::File again(path("f"), plain, snapshot);
    unsigned char buffer[2];
    again.read(buffer, 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), test::from_hex("01 02"));
    expect_end(again);

    test::write_file(path("g"), test::from_hex("01 02"));
    ASSERT_EQ(::rename(path("g").c_str(), path("f").c_str()), 0);
    expect_throw_text<IO::exception>(
        [&] { IO::File replaced(path("f"), plain, snapshot); },
        "[IO::File::File()] - Error: [IO error] - Description: [Cannot open [" + path("f") +
            "] in read mode: it was replaced after it was first opened]");
    ASSERT_EQ(::unlink(path("f").c_str()), 0);
    EXPECT_THROW(IO::File removed(path("f"), plain, snapshot), IO::exception);
}

TEST_F(File_test, ShortReadReportsTheCountThenCompletes) {
    test::write_file(path("short"), test::from_hex("00 00"));
    IO::File file(path("short"), IO::read);
    unsigned char buffer[4];
    // The failed read uses up the two bytes it found, so the next read has none left and reports
    // the ordinary end.
    test::expect_io_exception(
        [&] { file.read(buffer, 4); }, 1,
        read_error("Cannot read the amount of data requested. Read 2B out of 4B requested"));
    expect_end(file);
}

TEST_F(File_test, ZeroLengthReadTouchesNothingEvenAtTheEnd) {
    test::write_file(path("empty"), Bytes{});
    IO::File file(path("empty"), IO::read);
    // An empty payload asks for zero bytes, and when it belongs to the last record it does so at
    // the end of the data. Such a read must succeed there and must not look at the buffer, so a
    // null pointer is allowed.
    file.read(nullptr, 0);
    expect_end(file);
    file.read(nullptr, 0);
}

TEST_F(File_test, ModeIsCheckedBeforeClosedAndLength) {
    IO::File file(path("out"), IO::write);
    const std::string wrong_mode =
        logic_error("IO::File::read()", "Attempt to call read() in write mode");
    // A zero-length read succeeds on a file open for reading, so this refusal shows that the mode
    // is looked at before the length.
    expect_throw_text<IO::exception>([&] { file.read(nullptr, 0); }, wrong_mode);
    file.close();
    // The file is closed now and the message is still the one about the mode, which therefore
    // comes first.
    expect_throw_text<IO::exception>([&] { file.read(nullptr, 0); }, wrong_mode);

    IO::File appended(path("out"), IO::append);
    expect_throw_text<IO::exception>(
        [&] { appended.read(nullptr, 4); },
        logic_error("IO::File::read()", "Attempt to call read() in append mode"));
}

TEST_F(File_test, ReadAfterCloseIsALogicalError) {
    test::write_file(path("data"), test::record(Bytes{1}));
    IO::File file(path("data"), IO::read);
    file.close();
    // A second close has to be harmless.
    file.close();
    expect_throw_text<IO::exception>(
        [&] { file.read(nullptr, 0); },
        logic_error("IO::File::read()", "Attempt to call read() on already closed file"));
}

TEST_F(File_test, WriteChecksModeThenClosed) {
    test::write_file(path("data"), Bytes{});
    IO::File reader(path("data"), IO::read);
    const unsigned char byte = 7;
    expect_throw_text<IO::exception>(
        [&] { reader.write(&byte, 1); },
        logic_error("IO::File::write()", "Attempt to call write() in read mode"));

    IO::File writer(path("out"), IO::write);
    writer.close();
    expect_throw_text<IO::exception>(
        [&] { writer.write(&byte, 1); },
        logic_error("IO::File::write()", "Attempt to call write() on already closed file"));
}

TEST_F(File_test, WriteEmptiesAppendKeepsBothCreate) {
    const Bytes old_bytes = test::from_hex("AA BB");
    const Bytes more = test::from_hex("CC");
    for (const auto mode : {IO::write, IO::append}) {
        test::write_file(path("existing"), old_bytes);
        {
            IO::File file(path("existing"), mode);
            // Looked at before anything is written: opening in write mode empties the file by
            // itself, it does not wait for the first write.
            if (mode == IO::write) {
                EXPECT_EQ(test::read_file(path("existing")), "");
            }
            file.write(more.data(), 1);
        }
        // The block above has closed the file, so the byte is no longer held in a buffer when the
        // contents are compared.
        EXPECT_EQ(test::read_file(path("existing")), mode == IO::write ? "\xCC" : "\xAA\xBB\xCC");

        // Nothing is written to this one, so its existence afterwards is the work of the opening
        // alone.
        const std::string fresh = path(std::string("fresh-") + IO::mode_name(mode));
        { IO::File file(fresh, mode); }
        struct stat status;
        EXPECT_EQ(::stat(fresh.c_str(), &status), 0);
    }
}

// zlib and libbz2 open a directory too; it must not pass for damaged data.
TEST_F(File_test, DirectoryIsAnOpenErrorWhateverItsName) {
    for (const std::string name : {"d", "d.gz", "d.bz2"}) {
        const std::string directory = path(name);
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        // The text comes from IO::File for all three names, unlike that of a missing "d.gz", which
        // names the gzip back end.
        expect_throw_text<IO::exception>(
            [&] { IO::File file(directory, IO::read); },
            "[IO::File::File()] - Error: [IO error] - Description: [Cannot open [" + directory +
                "] in read mode, error 21 (Is a directory)]");
    }
}

TEST(File, ReadErrorIsNeverTheEndOfData) {
    // Reading offset 0 of this file fails with EIO.
    IO::File file("/proc/self/mem", IO::read);
    unsigned char buffer[4];
    // No byte arrives here, just as at the end of the data. Only the system's error tells the two
    // apart, and it must give is_error 1, or a failing disk would look like a complete file.
    test::expect_io_exception([&] { file.read(buffer, 4); }, 1,
                              read_error("Cannot read the amount of data requested. Read 0B out "
                                         "of 4B requested, error 5 (Input/output error)"));
}

TEST_F(File_test, CloseCheckedReportsOutputThatCannotBeWritten) {
    // On Linux this device can be opened for writing, but each write(2) to it fails with ENOSPC.
    IO::File file("/dev/full", IO::write);
    const unsigned char byte = 1;
    file.write(&byte, 1);  // still in the stream's buffer
    // The write() above returned without an error, so this call is the first to show that the byte
    // was lost.
    expect_throw_text<IO::exception>([&] { file.close_checked(); },
                                     "[IO::File::close()] - Error: [IO error] - Description: "
                                     "[Cannot finish writing [/dev/full], "
                                     "error 28 (No space left on device)]");
    file.close_checked();  // already closed: nothing more to report
}

// Offsets grow with the reading, never pass the stored size, reach it at the
// end, and stay once the file is closed.
TEST_F(File_test, InputOffsetFollowsTheStoredBytes) {
    // Noise, so that every back end stores more than its read-ahead.
    Bytes noise(300000);
    // The fixed seed gives the same bytes on every run. The top byte of the state is used because
    // the low bits of such a generator repeat after a short period.
    std::uint32_t state = 1;
    for (unsigned char& byte : noise)
        byte = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 24);
    const Bytes data = test::records({noise, test::counting(5), {}});
    for (const char* name : {"data.rec", "data.gz", "data.bz2"}) {
        // Two members or streams: bzip2 decodes a whole block before it
        // delivers a byte of it.
        const auto half = static_cast<std::ptrdiff_t>(data.size() / 2);
        test::write_through(path(name), Bytes(data.begin(), data.begin() + half));
        test::write_through(path(name), Bytes(data.begin() + half, data.end()), IO::append);
        struct stat status;
        ASSERT_EQ(::stat(path(name).c_str(), &status), 0);
        // The size as stored, compressed where the back end compresses: offsets are measured
        // against this and not against the number of bytes delivered.
        const auto size = static_cast<std::uint64_t>(status.st_size);
        IO::File file(path(name), IO::read);
        EXPECT_EQ(file.get_input_size(), size) << name;
        EXPECT_EQ(file.get_input_offset(), 0u) << name;
        std::vector<unsigned char> buffer(1000);
        std::uint64_t before = 0;
        // Set once an offset strictly between 0 and the size is seen. Without it, an offset that
        // stayed 0 and then jumped to the end would pass the two comparisons in the loop.
        bool moved = false;
        for (std::size_t done = 0; done < data.size(); done += 1000) {
            // The data is 300004 + 9 + 4 = 300017 bytes long, so the last of the 301 reads asks
            // for 17. A full 1000 there would be a short read and throw.
            const auto length =
                static_cast<unsigned>(std::min<std::size_t>(1000, data.size() - done));
            file.read(buffer.data(), length);
            const std::uint64_t now = file.get_input_offset();
            EXPECT_GE(now, before) << name;
            EXPECT_LE(now, size) << name;
            moved = moved || (now > 0 && now < size);
            before = now;
        }
        // bzip2 reads whole blocks ahead on a thread of its own: a file this
        // small is read at once.
        if (std::string(name) != "data.bz2") {
            EXPECT_TRUE(moved) << name << ": offset jumped from 0 to the end";
        }
        expect_end(file);
        // Equality is asked for only after the end was reported, since the last byte of data can
        // be delivered before the stored trailer has been taken in.
        EXPECT_EQ(file.get_input_offset(), size) << name;
        file.close();
        EXPECT_EQ(file.get_input_offset(), size) << name;
    }
    IO::File out(path("out.gz"), IO::write);
    // A file open for writing has no input, so both values are 0 and not an error.
    EXPECT_EQ(out.get_input_offset(), 0u);
    EXPECT_EQ(out.get_input_size(), 0u);
}

// Puts `fd` in place of standard input (or output) for one scope.
class Standard_stream_swap {
public:
    Standard_stream_swap(int target, const std::string& path, int flags)
        : target(target), saved(::dup(target)) {
        // After dup2 the target refers to the opened file itself, so this descriptor can be closed
        // at once. The 0644 matters only when the flags include O_CREAT.
        const int fd = ::open(path.c_str(), flags, 0644);
        ::dup2(fd, target);
        ::close(fd);
    }
    ~Standard_stream_swap() {
        ::dup2(saved, target);
        ::close(saved);
    }

private:
    // `target` is declared before `saved`, and members are initialized in that order.
    int target;
    int saved;
};

TEST_F(File_test, DashIsStandardInputWithItsSizeLeft) {
    const Bytes data = test::records({test::from_hex("01 02"), test::from_hex("03")});
    test::write_file(path("in"), data);
    Standard_stream_swap swap(STDIN_FILENO, path("in"), O_RDONLY);
    ASSERT_EQ(::lseek(STDIN_FILENO, 6, SEEK_SET), 6);  // past the first record
    {
        IO::File file("-", IO::read);
        // The first record takes 4 + 2 = 6 bytes and the second 4 + 1 = 5, so from position 6
        // there are 11 - 6 = 5 bytes left to read.
        EXPECT_EQ(file.get_input_size(), data.size() - 6);
        unsigned char buffer[5];
        file.read(buffer, 5);
        EXPECT_EQ(Bytes(buffer, buffer + 5), test::from_hex("00 00 00 01 03"));
        // Counted from where the reading began: 5, not the 11 that is the position in the file
        // underneath.
        EXPECT_EQ(file.get_input_offset(), 5u);
        expect_end(file);
    }
    // Closing the file closed a duplicate: standard input is still open.
    EXPECT_NE(::fcntl(STDIN_FILENO, F_GETFD), -1);
}

TEST_F(File_test, DashIsStandardOutputInWriteAndAppendMode) {
    for (const IO::mode_t mode : {IO::write, IO::append}) {
        {
            // Declared before the File, so it is destroyed after it: the File is done with the
            // descriptor before the real standard output returns. O_TRUNC empties the file for the
            // second mode, which must therefore give the same two bytes.
            Standard_stream_swap swap(STDOUT_FILENO, path("out"), O_WRONLY | O_CREAT | O_TRUNC);
            IO::File file("-", mode);
            const unsigned char bytes[] = {0xAB, 0xCD};
            file.write(bytes, 2);
            file.close_checked();
            EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
        }
        EXPECT_EQ(test::read_file(path("out")), "\xAB\xCD") << IO::mode_name(mode);
    }
    // Only the exact name "-" means a standard stream, so a file that is really called "-" can be
    // reached as "./-".
    EXPECT_FALSE(IO::is_standard_stream("./-"));
    EXPECT_FALSE(IO::is_standard_stream("--"));
    EXPECT_FALSE(IO::is_standard_stream(""));
}

TEST(File, StandardOutputIsPlainOnly) {
    // The explicit third argument asks for compression that the name "-" could not ask for, and
    // the constructor refuses it as misuse.
    expect_throw_text<IO::exception>(
        [] { IO::File file("-", IO::write, IO::Back_end::bzip2); },
        logic_error("IO::File::File()",
                    "Attempt to open standard output with a compressed back end"));
}

// skip() moves over the bytes read() would deliver, whatever the storage:
// fewer left than asked is an error, none left at all the end of the data.
TEST(File_skip, MovesOverBytesLikeARead) {
    const Bytes data = test::counting(70010);
    const struct {
        IO::Back_end back_end;
        Bytes stored;
    } cases[] = {{IO::Back_end::plain, data},
                 {IO::Back_end::gzip, test::gzip(data)},
                 {IO::Back_end::bzip2, test::bzip2(data)}};
    for (const auto& c : cases) {
        const auto file = test::memory_file(c.stored, c.back_end);
        file->skip(0);
        // Leaves 8 of the 70010 bytes. The next one has the value 70002 % 256 = 114, so a skip
        // that is off by one shows in the three bytes read below.
        file->skip(70002);
        unsigned char buffer[3];
        file->read(buffer, 3);
        EXPECT_EQ(Bytes(buffer, buffer + 3), test::counting(3, 70002 % 256));
        try {
            // Five bytes are left after the read, fewer than asked but not none, so this is an
            // error and not the end. They are used up all the same, as expect_end shows
            // afterwards.
            file->skip(1000);
            ADD_FAILURE() << "no error";
        } catch (const IO::exception& error) {
            EXPECT_EQ(error.is_error, 1);
        }
        expect_end(*file);

        const auto exact = test::memory_file(c.stored, c.back_end);
        // Skipping exactly to the end succeeds; the end is reported only when one more byte is
        // asked for.
        exact->skip(data.size());
        test::expect_io_exception([&] { exact->skip(1); }, 0, file_completed);
    }
}

// A plain regular file is skipped by seeking: the offset follows, and what
// comes after is read from the new place.
TEST_F(File_test, SkipSeeksOverAPlainFile) {
    test::write_file(path("data"), test::counting(3000000));
    IO::File file(path("data"), IO::read);
    unsigned char buffer[2];
    // Reading first lets the file fill its buffer beyond these two bytes, so the skip must start
    // from the place the caller has reached and not from where the descriptor stands.
    file.read(buffer, 2);
    file.skip(2500000);
    EXPECT_EQ(file.get_input_offset(), 2500002u);
    file.read(buffer, 2);
    EXPECT_EQ(Bytes(buffer, buffer + 2), test::counting(2, 2500002 % 256));
    test::expect_io_exception(
        [&] { file.skip(600000); }, 1,
        read_error("Cannot read the amount of data requested. Read 499996B out of 600000B "
                   "requested"));
    expect_end(file);
}

// A range of a file reads with pread(2): the descriptor's own offset stays.
TEST_F(File_test, RangeSourceReadsItsBytesOnly) {
    test::write_file(path("data"), test::counting(100));
    const int descriptor = ::open(path("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    // The numbers are the first offset and the one past the last, not an offset and a length: 10
    // to 30 delivers 20 bytes, and then the data ends although the file goes on to 100.
    IO::File file(std::make_unique<IO::Range_source>(descriptor, 10, 30), IO::Back_end::plain,
                  "range");
    unsigned char buffer[20];
    file.read(buffer, 20);
    EXPECT_EQ(Bytes(buffer, buffer + 20), test::counting(20, 10));
    expect_end(file);
    EXPECT_EQ(::lseek(descriptor, 0, SEEK_CUR), 0);
    ::close(descriptor);
}

}  // namespace

namespace {

// Detection reads ahead and hands every byte to the back end again, also
// from a pipe whose writer sends the magic in pieces, and whatever the
// format; a wrong choice or a lost byte shows in the records. Skippable
// frames, which zstd and lz4 share, are looked past however long, and
// their bytes are read again too.
class File_detect : public test::Temp_dir_test {};

// A skippable frame of `size` bytes of contents.
std::string skippable(std::uint32_t size, unsigned char magic_low = 0x50) {
    // Both formats store the frame's number and its size low byte first. The lowest byte may be
    // anything from 0x50 to 0x5F, which is why it is a parameter.
    std::string frame = {static_cast<char>(magic_low), 0x2A, 0x4D, 0x18};
    // A size of 200000, which is 0x30D40, is stored as 40 0D 03 00. It counts the contents only,
    // so the whole frame is 8 bytes longer.
    for (unsigned i = 0; i < 4; ++i) frame += static_cast<char>(size >> (8 * i));
    for (std::uint32_t i = 0; i < size; ++i) frame += static_cast<char>(i * 7);
    return frame;
}

TEST_F(File_detect, FirstBytesChooseTheBackEndAndAreReadAgain) {
    const Bytes records = test::records({test::counting(300), {}, test::counting(7, 3)});
    const struct {
        const char* name;
        std::string before;  // skippable frames put before the stored bytes
    } cases[] = {
        {"x.rec", ""},
        {"x.gz", ""},
        {"x.bz2", ""},
        {"x.zst", ""},
        {"x.xz", ""},
        {"x.lz4", ""},
        {"x.lz4", skippable(100)},
        {"x.zst", skippable(100)},
        // Past a pipe's buffer, then several.
        {"x.lz4", skippable(200000, 0x5F)},
        {"x.zst", skippable(200000)},
        {"x.lz4", skippable(3) + skippable(70, 0x5A) + skippable(0) + skippable(70000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(c.before.size()));
        const std::string stored_path = path(c.name);
        test::write_through(stored_path, records);
        const std::string stored = c.before + test::read_file(stored_path);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::thread writer([&] {
            // One byte, then the rest: detection must wait for enough.
            std::size_t at = 0;
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, stored.size()}) {
                const std::size_t n = std::min(piece, stored.size() - at);
                EXPECT_EQ(::write(ends[1], stored.data() + at, n), static_cast<ssize_t>(n));
                at += n;
                ::usleep(20000);
            }
            ::close(ends[1]);
        });
        try {
            IO::File file("/dev/fd/" + std::to_string(ends[0]),
                          IO::Back_end_choice{IO::Back_end::plain, true});
            Bytes read(records.size());
            file.read(read.data(), static_cast<unsigned int>(read.size()));
            EXPECT_EQ(read, records);
            unsigned char more;
            test::expect_io_exception([&] { file.read(&more, 1); }, 0, "File completed");
        } catch (const IO::exception& error) {
            ADD_FAILURE() << error.what();
            // The writer gets to its end.
            char drained[4096];
            while (::read(ends[0], drained, sizeof drained) > 0) {
            }
        }
        writer.join();
        ::close(ends[0]);
    }
}

}  // namespace

namespace {

class File_threads : public test::Temp_dir_test {};

// One thread is the caller's: no back end starts another, while more
// start threads where the format decodes on them; for zstd the caller's
// thread, which prints, is one of them, and two start none.
TEST_F(File_threads, OneThreadIsTheCallersAlone) {
    const Bytes records = test::records({test::counting(5000), test::counting(70000, 9)});
    const struct {
        const char* name;
        unsigned parallel;  // the fewest threads it decodes on threads of its own with, 0 never
    } cases[] = {{"x.rec", 0}, {"x.gz", 0}, {"x.bz2", 2}, {"x.zst", 3}, {"x.xz", 2}, {"x.lz4", 0}};
    const std::size_t before = test::thread_count();
    ASSERT_GT(before, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_through(path(c.name), records);
        const std::string stored = test::read_file(path(c.name));
        const Bytes bytes(stored.begin(), stored.end());
        for (const unsigned threads : {1u, 2u, 3u}) {
            const auto file = test::memory_file(bytes, IO::back_end_for(c.name));
            file->set_threads(threads);
            Bytes read(records.size());
            file->read(read.data(), 10);
            const std::size_t during = test::thread_count();
            file->read(read.data() + 10, static_cast<unsigned int>(read.size() - 10));
            EXPECT_EQ(read, records);
            expect_end(*file);
            if (c.parallel == 0 || threads < c.parallel) {
                EXPECT_EQ(during, before) << threads << " threads";
            } else {
                EXPECT_GT(during, before) << threads << " threads";
            }
        }
    }
}

}  // namespace
