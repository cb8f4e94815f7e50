// End-to-end runs on files made by the real gzip, bzip2 and pbzip2 programs:
// the same records print the same lines whatever the storage.
#include <gtest/gtest.h>

#include <map>

#include "cli_cases.h"
#include "support.h"

namespace {

using test::Bytes;
using test::Cli_case;

const std::string binary = RECDUMP_BINARY;

// {"i": i, "s": "xx..."} with a string of i % 300 bytes: MessagePack for -j.
Bytes event(unsigned i) {
    // 0x82 opens a map of two pairs, 0xA1 a string of one byte and 0xCE a 32-bit unsigned integer,
    // whose bytes follow highest first: i = 1200 is stored as 00 00 04 B0. The fixed width keeps
    // this part at 10 bytes whatever i is.
    Bytes payload = {0x82,
                     0xA1,
                     'i',
                     0xCE,
                     static_cast<unsigned char>(i >> 24),
                     static_cast<unsigned char>(i >> 16),
                     static_cast<unsigned char>(i >> 8),
                     static_cast<unsigned char>(i),
                     0xA1,
                     's'};
    // Sizes run from 0 to 299 and start again, so i = 0 and i = 300 both carry an empty string.
    const unsigned size = i % 300;
    // 0xDA announces a string with a 16-bit length, highest byte first: 299 becomes 01 2B. It is
    // used for short strings too, so a payload is 13 bytes plus the string;
    // MessagesComeThroughTheFacadeUnchanged counts on these sizes.
    payload.push_back(0xDA);
    payload.push_back(static_cast<unsigned char>(size >> 8));
    payload.push_back(static_cast<unsigned char>(size));
    for (unsigned k = 0; k < size; ++k)
        payload.push_back(static_cast<unsigned char>('a' + (i + k) % 26));
    return payload;
}

class Compressed : public test::Temp_dir_test {
protected:
    void SetUp() override {
        Temp_dir_test::SetUp();
        std::vector<Bytes> first, second;
        for (unsigned i = 0; i < 2500; ++i) (i < 1200 ? first : second).push_back(event(i));
        const Bytes a = test::records(first), b = test::records(second);
        // The bytes of b placed directly after those of a have to form one record file. The cat.gz
        // and cat.bz2 cases rest on this: their two parts decode to the bytes of all.rec.
        Bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        test::write_file(path("a.rec"), a);
        test::write_file(path("b.rec"), b);
        test::write_file(path("all.rec"), all);
        // The reference is the program's own output for the uncompressed file, so the tests
        // compare storage with storage and do not check the wording of the lines. A failed run
        // here is fatal, and googletest then skips the test body.
        for (const char* mode : {"", "-j"}) {
            const auto result = dump(path("all.rec"), mode);
            ASSERT_EQ(result.status, 0);
            expected[mode] = result.out;
        }
    }

    // recdump on FILE in `mode`, on `threads` decoding threads if given.
    static Cli_case dumping(const std::string& mode, const std::string& threads = "") {
        Cli_case c{"recdump", {"FILE"}, {}, std::nullopt, std::nullopt, 0};
        if (!mode.empty()) c.args.push_back(mode);
        if (!threads.empty()) c.args.insert(c.args.end(), {"-T", threads});
        for (std::size_t i = 1; i < c.args.size(); ++i) c.name += " " + c.args[i];
        return c;
    }
    test::Run_result dump(const std::string& file, const std::string& mode,
                          const std::string& threads = "") {
        return test::run_case(binary, dumping(mode, threads), file);
    }

    // A bzip2 file gives the same lines, message and status with 2, 3 and 8
    // decoding threads as with one.
    void expect_same_with_any_threads(const std::string& name, const std::string& mode) {
        if (name.find("bz2") == std::string::npos) return;
        SCOPED_TRACE(name);
        const auto one = dump(path(name), mode, "1");
        for (const char* threads : {"2", "3", "8"}) {
            Cli_case c = dumping(mode, threads);
            c.out = one.out;
            c.err = one.err;
            c.status = one.status;
            test::expect_case(binary, c, path(name));
        }
    }

    bool in_dir(const std::string& command) { return test::shell("cd " + dir + " && " + command); }

    // Output for all.rec by mode, filled in by SetUp. Tests read it with operator[], which would
    // add an empty string for a mode that SetUp did not run.
    std::map<std::string, std::string> expected;
};

TEST_F(Compressed, SameLinesAsThePlainFile) {
    ASSERT_TRUE(in_dir("gzip -c all.rec > all.rec.gz && bzip2 -c all.rec > all.rec.bz2"));
    // 100 KB blocks: pbzip2 writes one bzip2 stream per block.
    ASSERT_TRUE(in_dir("pbzip2 -b1 -p2 -c < all.rec > all.tbz2"));
    ASSERT_TRUE(in_dir("gzip -c a.rec > a.gz && gzip -c b.rec > b.gz && cat a.gz b.gz > cat.gz"));
    ASSERT_TRUE(
        in_dir("bzip2 -c a.rec > a.bz2 && bzip2 -c b.rec > b.bz2 && cat a.bz2 b.bz2 > cat.bz2"));
    for (const char* name : {"all.rec.gz", "all.rec.bz2", "all.tbz2", "cat.gz", "cat.bz2"}) {
        SCOPED_TRACE(name);
        for (const char* mode : {"", "-j"}) {
            Cli_case c = dumping(mode);
            c.out = expected[mode];
            c.err = "";
            test::expect_case(binary, c, path(name));
            expect_same_with_any_threads(name, mode);
        }
    }
}

// A damaged file prints the lines of the records before the damage, then one
// message line, and exits with 2. A flipped byte inside gzip data may decode
// to wrong bytes before the checksum at the end of its member exposes it:
// there only the status and the message are certain. A bzip2 block's bytes
// count only once its CRC matched.
TEST_F(Compressed, DamagedCopiesFailAfterACleanPrefix) {
    ASSERT_TRUE(in_dir("gzip -c all.rec > all.rec.gz && bzip2 -c all.rec > all.rec.bz2"));
    ASSERT_TRUE(in_dir("pbzip2 -b1 -p2 -c < all.rec > all.tbz2"));
    struct Case {
        const char* name;
        const char* command;
        bool clean_prefix;
    } cases[] = {
        {"cut.gz", "head -c $(( $(stat -c%s all.rec.gz) / 2 )) all.rec.gz > cut.gz", true},
        {"cut.bz2", "head -c $(( $(stat -c%s all.rec.bz2) / 2 )) all.rec.bz2 > cut.bz2", true},
        {"cut.tbz2", "head -c $(( $(stat -c%s all.tbz2) - 100 )) all.tbz2 > cut.tbz2", true},
        {"tail.gz", "head -c $(( $(stat -c%s all.rec.gz) - 3 )) all.rec.gz > tail.gz", true},
        {"flip.gz",
         "cp all.rec.gz flip.gz && printf '\\x55' | dd of=flip.gz bs=1 seek=5000 conv=notrunc "
         "status=none",
         false},
        {"flip.bz2",
         "cp all.rec.bz2 flip.bz2 && printf '\\x55' | dd of=flip.bz2 bs=1 seek=5000 conv=notrunc "
         "status=none",
         true},
        {"flip.tbz2",
         "cp all.tbz2 flip.tbz2 && printf '\\x55' | dd of=flip.tbz2 bs=1 seek=40000 conv=notrunc "
         "status=none",
         true},
        {"garbage.bz2", "cp all.rec.bz2 garbage.bz2 && printf 'junk' >> garbage.bz2", true},
        {"empty.bz2", ": > empty.bz2", true},
        {"empty.gz", ": > empty.gz", true},
        {"notcompressed.bz2", "cp all.rec notcompressed.bz2", true},
        {"notcompressed.gz", "cp all.rec notcompressed.gz", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(in_dir(c.command));
        SCOPED_TRACE(c.name);
        for (const char* mode : {"", "-j"}) {
            Cli_case run = dumping(mode);
            run.status = 2;
            const auto one_line = test::err_line_with("");
            const std::string& full = expected[mode];
            run.check = [&](const test::Run_result& result) {
                one_line(result);
                if (!c.clean_prefix) return;
                EXPECT_TRUE(result.out.size() <= full.size() &&
                            full.compare(0, result.out.size(), result.out) == 0 &&
                            (result.out.empty() || result.out.back() == '\n'))
                    << "output is not a clean prefix";
            };
            test::expect_case(binary, run, path(c.name));
            expect_same_with_any_threads(c.name, mode);
        }
    }
}

// A record larger than several bzip2 blocks (and pbzip2 streams) is joined
// from all of them, whatever the number of decoding threads.
TEST_F(Compressed, RecordSpanningBlocksIsJoined) {
    test::Bytes large(700000);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    test::write_file(path("large.rec"),
                     test::records({event(1), large, event(2), test::Bytes(150000, 7), event(3)}));
    ASSERT_TRUE(
        in_dir("bzip2 -1 -c large.rec > large.bz2 && pbzip2 -b1 -p2 -c < large.rec > large.tbz2"));
    const auto plain = dump(path("large.rec"), "");
    ASSERT_EQ(plain.status, 0);
    for (const char* name : {"large.bz2", "large.tbz2"}) {
        SCOPED_TRACE(name);
        for (const char* threads : {"1", "2", "8"}) {
            Cli_case c = dumping("", threads);
            c.out = plain.out;
            test::expect_case(binary, c, path(name));
        }
    }
}

TEST_F(Compressed, MessagesComeThroughTheFacadeUnchanged) {
    ASSERT_TRUE(in_dir("head -c 60 all.rec > short.rec && bzip2 -c short.rec > short.bz2"));
    Cli_case cut = dumping("");
    cut.err =
        "[IO::bzip2::File::read()] - Error: [IO error] - Description: [Could not read the "
        "amount of data requested because EOF reached. Read 2B out of 16B requested] (record 3 "
        "at offset 54)" +
        test::overrun_hint(16) + "\n";
    cut.status = 2;
    test::expect_case(binary, cut, path("short.bz2"));
    expect_same_with_any_threads("short.bz2", "");
    Cli_case missing = dumping("");
    missing.err =
        "[IO::gzip::File::File()] - Error: [IO error] - Description: [Cannot open [FILE] in "
        "read, error 2 (No such file or directory)]\n";
    missing.status = 2;
    test::expect_case(binary, missing, path("missing.gz"));
}

}  // namespace

class Failure_hints : public test::Temp_dir_test {};

// The start of a message's description, after its operation.
std::string described(const std::string& operation, const std::string& description) {
    return "[" + operation + "] - Error: [IO error] - Description: [" + description + "]";
}

const Bytes two_records = test::records({test::from_hex("01 AB FF"), test::from_hex("02")});

// A length field that announces more than the data holds says so after the
// record's place, in every format, read by name, counted, and on standard
// input; damage does not.
TEST_F(Failure_hints, ALengthBeyondTheDataSaysSo) {
    const Bytes cut = test::concat({two_records, test::from_hex("00 00 00 09 82")});
    const std::string ended =
        "Could not read the amount of data requested because EOF reached. Read 1B out of 9B "
        "requested";
    const std::string place = " (record 2 at offset 12)" + test::overrun_hint(9) + "\n";
    const struct {
        const char* name;
        std::string err;
    } formats[] = {
        {"cut.rec", described("IO::File::read()",
                              "Cannot read the amount of data requested. "
                              "Read 1B out of 9B requested") +
                        place},
        {"cut.gz", described("IO::gzip::File::read()",
                             "Cannot read the amount of data requested. Read 1B out of 9B "
                             "requested. Error gz:  (0)") +
                       place},
        {"cut.bz2", described("IO::bzip2::File::read()", ended) + place},
        {"cut.zst", described("IO::zstd::File::read()", ended) + place},
        {"cut.xz", described("IO::xz::File::read()", ended) + place},
        {"cut.lz4", described("IO::lz4::File::read()", ended) + place},
    };
    for (const auto& format : formats) {
        SCOPED_TRACE(format.name);
        test::write_through(path(format.name), cut);
        const Bytes stored = test::text(test::read_file(path(format.name)));
        const Cli_case cases[] = {
            {"by name", {"FILE"}, {}, "01ABFF\n02\n", format.err, 2},
            {"counted", {"-c", "FILE"}, {}, "2\n", format.err, 2},
            {"standard input", {"-"}, {}, "01ABFF\n02\n", format.err, 2, stored},
        };
        for (const Cli_case& c : cases) test::expect_case(binary, c, path(format.name));
    }
    // The member of the cut record failing its check is damage, not a length.
    Bytes crc = test::gzip(cut);
    crc[crc.size() - 6] ^= 1;
    test::write_file(path("crc.gz"), crc);
    test::expect_case(binary,
                      {"damage",
                       {"FILE"},
                       {},
                       "01ABFF\n02\n",
                       described("IO::gzip::File::read()",
                                 "Cannot read the amount of data requested. Read 0B out of 9B "
                                 "requested. Error gz: FILE: incorrect data check (-3)") +
                           " (record 2 at offset 12)\n",
                       2},
                      path("crc.gz"));
}

// Data of another kind under a compressed name says what its first bytes look
// like: plain records, or another format, also past skippable frames; bytes
// too few to tell say nothing more.
TEST_F(Failure_hints, DataOfAnotherKindUnderACompressedNameSaysSo) {
    const std::string start =
        "Cannot read the amount of data requested. Read 0B out of 4B requested";
    const std::string place = " (record 0 at offset 0)";
    const auto plain_hint = [](const char* format) {
        return std::string("; the data looks like plain data, not ") + format +
               ": use -F plain or -F auto\n";
    };
    test::write_through(path("x.xz"), two_records);
    test::write_through(path("x.zst"), two_records);
    const Bytes skippable = test::from_hex("50 2A 4D 18 04 00 00 00 AA BB CC DD");
    const struct {
        const char* name;
        Bytes bytes;
        std::string err;
    } cases[] = {
        {"plain.gz", two_records,
         described("IO::gzip::File::read()", start + ". Error gz: FILE: not in gzip format (-3)") +
             place + plain_hint("gzip")},
        {"plain.bz2", two_records,
         described("IO::bzip2::File::read()", start + ". Error bz2: -5: BZ_DATA_ERROR_MAGIC") +
             place + plain_hint("bzip2")},
        {"plain.zst", two_records,
         described("IO::zstd::File::read()",
                   start + ". Error zstd: Unknown frame descriptor (10)") +
             place + plain_hint("zstd")},
        {"plain.xz", two_records,
         described("IO::xz::File::read()", start + ". Error xz: file format not recognized (7)") +
             place + plain_hint("xz")},
        {"plain.lz4", two_records,
         described("IO::lz4::File::read()", start + ". Error lz4: ERROR_frameType_unknown (13)") +
             place + plain_hint("lz4")},
        {"xz.gz", test::text(test::read_file(path("x.xz"))),
         described("IO::gzip::File::read()", start + ". Error gz: FILE: not in gzip format (-3)") +
             place + "; the data looks like xz, not gzip: use -F xz or -F auto\n"},
        {"zst.lz4", test::concat({skippable, test::text(test::read_file(path("x.zst")))}),
         described("IO::lz4::File::read()", start + ". Error lz4: ERROR_frameType_unknown (13)") +
             place + "; the data looks like zstd, not lz4: use -F zst or -F auto\n"},
        {"short.gz", test::from_hex("00 00 00"),
         described("IO::gzip::File::read()", start + ". Error gz: FILE: not in gzip format (-3)") +
             place + "\n"},
    };
    for (const auto& c : cases) {
        test::write_file(path(c.name), c.bytes);
        test::expect_case(binary, {c.name, {"FILE"}, {}, "", c.err, 2}, path(c.name));
    }
}
