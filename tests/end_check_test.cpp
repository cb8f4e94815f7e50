// Writing::check_end: whether a record file ends cleanly, for each back end, with
// tails cut, padded and damaged.
#include "writing/end_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "io/file.h"
#include "recpack_fixture.h"

namespace {

using test::Bytes;

class End_check : public test::Temp_dir_test {
protected:
    Writing::End_check check(const std::string& name, IO::Back_end back_end) {
        const int descriptor = ::open(path(name).c_str(), O_RDONLY);
        EXPECT_GE(descriptor, 0);
        const Writing::End_check result = Writing::check_end(
            descriptor, test::read_file(path(name)).size(), back_end, path(name));
        ::close(descriptor);
        return result;
    }

    // Compressed data as the back end writes it: each part a member or stream.
    Bytes compressed(const char* name, const std::vector<Bytes>& parts) {
        for (std::size_t i = 0; i < parts.size(); ++i)
            test::write_through(path(name), parts[i], i == 0 ? IO::write : IO::append);
        const std::string text = test::read_file(path(name));
        return Bytes(text.begin(), text.end());
    }

    static Bytes joined(Bytes bytes, const Bytes& tail) {
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    }
};

struct Case {
    const char* label;
    Bytes data;
    bool clean;
    std::uint64_t records_end;
    std::string problem;  // a prefix of it for the readers' messages
    std::string detail;   // what the reader's message says, when it is one
};

void expect_case(const Writing::End_check& found, const Case& c) {
    EXPECT_EQ(found.clean, c.clean) << c.label << ": " << found.problem;
    EXPECT_EQ(found.records_end, c.records_end) << c.label;
    EXPECT_EQ(found.problem.substr(0, c.problem.size()), c.problem) << c.label;
    EXPECT_NE(found.problem.find(c.detail), std::string::npos) << c.label << ": " << found.problem;
    if (c.clean) {
        EXPECT_EQ(found.problem, "") << c.label;
    }
}

TEST_F(End_check, PlainLengthsWalkToTheEnd) {
    const Bytes two = test::records({{1, 2, 3}, {}});  // 11 bytes
    const Bytes big = test::records({test::noise(700000, 2), {9}});
    const Case cases[] = {
        {"empty", {}, true, 0, "", ""},
        {"whole", two, true, 11, "", ""},
        {"records jumped over", big, true, big.size(), "", ""},
        {"2 bytes of a length", joined(two, {0, 0}), false, 11,
         "it ends 2B into the length field at offset 11", ""},
        {"payload short", joined(two, {0, 0, 0, 5, 1, 2}), false, 11,
         "the record at offset 11 announces 5B but 2B follow", ""},
        {"huge length", joined(two, {0xFF, 0xFF, 0xFF, 0xFF}), false, 11,
         "the record at offset 11 announces 4294967295B but 0B follow", ""},
        {"zero padding", joined(two, Bytes(7, 0)), false, 15,
         "it ends 3B into the length field at offset 15", ""},
        {"big record cut", Bytes(big.begin(), big.end() - 6), false, 0,
         "the record at offset 0 announces 700000B but 699999B follow", ""},
    };
    for (const Case& c : cases) {
        test::write_file(path("x.rec"), c.data);
        expect_case(check("x.rec", IO::Back_end::plain), c);
    }
}

// The same for gzip and bzip2, read as recdump reads them: what the reader
// refuses is told in its own message, and bytes it passes over after the end
// of its data (were a reader to ignore trailing bytes) are refused too.
TEST_F(End_check, CompressedDataDecodesToTheEndAndNothingFollows) {
    struct Kind {
        const char* name;
        IO::Back_end back_end;
        std::string reader;    // how the reader's messages begin
        bool reads_trailing;   // bytes after the last stream are read as another
        bool checks_blocks;    // bzip2 checks each block before delivering it; zlib
                               // checks a member's CRC only at its end
        const char* cut;       // the reader's word for data cut short
        const char* damage;    // and for damaged data
        const char* trailing;  // and for bytes after the last stream
    };
    const std::string description =
        " - Error: [IO error] - Description: [Cannot read the amount of data requested. Read ";
    const Kind kinds[] = {
        {"x.gz", IO::Back_end::gzip, "[IO::gzip::File::read()]" + description, true, false,
         "unexpected end of file (-5)]", "incorrect data check (-3)]",
         "bytes after the last member that are not a member (-3)]"},
        {"x.bz2", IO::Back_end::bzip2, "[IO::bzip2::File::read()]" + description, true, true,
         "Error bz2: -7: BZ_UNEXPECTED_EOF]", "Error bz2: -4: BZ_DATA_ERROR]",
         "Error bz2: -5: BZ_DATA_ERROR_MAGIC]"},
    };
    const Bytes first = test::records({{1, 2, 3}, {}});  // 11 bytes decompressed
    // Larger than the readers' buffers, in units of differing sizes.
    const Bytes large = test::records({test::noise(600000, 3), test::noise(5, 4)});
    for (const Kind& kind : kinds) {
        const Bytes one = compressed(kind.name, {first});
        const Bytes many = compressed(kind.name, {first, large, first, {}, large});
        const std::uint64_t many_end = 11 + large.size() + 11 + large.size();
        const Bytes torn_records = compressed(kind.name, {first, {0, 0, 0, 9, 1}});
        // Torn further from where the decoded data ends than a read asks for.
        const Bytes torn_large =
            compressed(kind.name, {first, Bytes(large.begin(), large.end() - 10)});
        Bytes damaged = many;
        damaged[one.size() + 200] ^= 0x55;
        const std::string at = std::to_string(one.size());
        const auto trailing = [&](std::size_t count) {
            return kind.reads_trailing
                       ? kind.reader
                       : std::to_string(count) + "B after the compressed data that ends at byte " +
                             at + " are not part of it";
        };
        const Case cases[] = {
            {"empty", {}, true, 0, "", ""},
            {"one unit", one, true, 11, "", ""},
            {"many units", many, true, many_end, "", ""},
            {"zero padding", joined(one, Bytes(512, 0)), false, 11, trailing(512), kind.trailing},
            {"garbage", joined(one, {'j', 'u', 'n', 'k', '!', '!', '!', '!', '!', '!', '!', '!'}),
             false, 11, trailing(12), kind.trailing},
            {"cut short", Bytes(one.begin(), one.end() - 3), false, 11, kind.reader, kind.cut},
            {"second unit cut short", Bytes(many.begin(), many.end() - 1000), false,
             11 + large.size() + 11, kind.reader, kind.cut},
            {"records torn inside", torn_records, false, 11,
             "the record at offset 11 announces 9B but 1B follow", ""},
            {"large record torn inside", torn_large, false, 11,
             "the record at offset 11 announces 600000B but 599999B follow", ""},
            // zlib finds the damage at the member's end: the records before
            // the member's last one came, unchecked.
            {"damaged", damaged, false, kind.checks_blocks ? 11 : 11 + large.size() - 9,
             kind.reader, kind.damage},
            {"not compressed", first, false, 0, kind.reader, ""},
        };
        for (const Case& c : cases) {
            test::write_file(path(kind.name), c.data);
            expect_case(check(kind.name, kind.back_end), c);
        }
    }
}

// zstd, xz and lz4 are checked by reading them through their readers: every
// check passes and the records end whole, or the reader's message says why,
// with the records of the units delivered before it.
TEST_F(End_check, NewFormatsReadToTheEndThroughTheirReaders) {
    const Bytes first = test::records({{1, 2, 3}, {}});  // 11 bytes decompressed
    const Bytes large = test::records({test::noise(600000, 3), test::noise(5, 4)});
    const struct {
        const char* name;
        const char* format;
    } kinds[] = {{"x.zst", "zstd"}, {"x.xz", "xz"}, {"x.lz4", "lz4"}};
    for (const auto& kind : kinds) {
        const char* name = kind.name;
        SCOPED_TRACE(name);
        const IO::Back_end back_end = IO::back_end_for(name);
        const Bytes one = compressed(name, {first});
        const Bytes many = compressed(name, {first, large, first, {}, large});
        const std::uint64_t many_end = 11 + large.size() + 11 + large.size();
        const Bytes torn_records = compressed(name, {first, {0, 0, 0, 9, 1}});
        const Bytes torn_large = compressed(name, {first, Bytes(large.begin(), large.end() - 10)});
        const std::string reader = std::string("[IO::") + kind.format + "::File::read()]";
        const Case cases[] = {
            {"empty", {}, true, 0, "", ""},
            {"one unit", one, true, 11, "", ""},
            {"many units", many, true, many_end, "", ""},
            {"garbage", joined(one, {'j', 'u', 'n', 'k', '!', '!', '!', '!'}), false, 11, reader,
             ""},
            {"cut inside the unit",
             Bytes(one.begin(), one.begin() + static_cast<long>(one.size() / 2)), false, 0, reader,
             ""},
            {"last unit cut short", Bytes(many.begin(), many.end() - 1000), false,
             11 + large.size() + 11, reader, ""},
            {"records torn inside", torn_records, false, 11,
             "the record at offset 11 announces 9B but 1B follow", ""},
            {"large record torn inside", torn_large, false, 11,
             "the record at offset 11 announces 600000B but 599999B follow", ""},
            {"not compressed", first, false, 0, reader, ""},
        };
        for (const Case& c : cases) {
            test::write_file(path(name), c.data);
            expect_case(check(name, back_end), c);
        }
    }
}

TEST_F(End_check, ReadErrorsAreThrown) {
    test::write_file(path("x.rec"), test::records({{1}}));
    const int descriptor = ::open(path("x.rec").c_str(), O_WRONLY);
    ASSERT_GE(descriptor, 0);
    test::expect_io_exception(
        [&] { Writing::check_end(descriptor, 5, IO::Back_end::plain, "x.rec"); }, 1,
        "[IO::check_end()] - Error: [IO error] - Description: [Cannot read "
        "[x.rec], error 9 (Bad file descriptor)]");
    ::close(descriptor);
}

}  // namespace
