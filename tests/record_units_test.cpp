// The units of recpack's compressed files begin with a record: standard
// tools decode them to exactly the records, and salvage resumes after damage
// only where a unit begins, so a record file archived in a payload never
// has its records printed as the file's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/file.h"
#include "io/unit_mark.h"
#include "records/record_format.h"
#include "recpack_fixture.h"

namespace {

using test::Bytes;

// Record payloads: {"k": i} for the file's own, {"j": n} for those of the
// record file archived in {"a": <bin>}.
Bytes numbered(char key, std::uint32_t i) {
    return {0x81,
            0xA1,
            static_cast<unsigned char>(key),
            0xCE,
            static_cast<unsigned char>(i >> 24),
            static_cast<unsigned char>(i >> 16),
            static_cast<unsigned char>(i >> 8),
            static_cast<unsigned char>(i)};
}

constexpr std::uint64_t unit = 4u << 20;

// recpack's hex input for about 6 MiB of records whose 4 MiB mark (where a
// unit of 4 MiB would end) falls inside the archived record.
const std::string& archive_input() {
    static const std::string input = [] {
        std::vector<Bytes> inner;
        for (std::uint32_t n = 0; n < 40000; ++n) inner.push_back(numbered('j', n));
        const Bytes file = test::records(inner);
        Bytes archived = {0x81, 0xA1, 'a', 0xC6};
        for (int shift = 24; shift >= 0; shift -= 8)
            archived.push_back(static_cast<unsigned char>(file.size() >> shift));
        archived.insert(archived.end(), file.begin(), file.end());

        std::ostringstream lines;
        std::uint64_t size = 0;
        std::uint32_t i = 0;
        const auto own = [&] {
            const Bytes payload = numbered('k', i++);
            lines << test::hex(payload) << '\n';
            size += Records::length_size + payload.size();
        };
        while (size < unit - archived.size() / 2) own();
        lines << test::hex(archived) << '\n';
        size += Records::length_size + archived.size();
        while (size < unit + unit / 2) own();
        return lines.str();
    }();
    return input;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Record_units : public test::Recpack_test, public ::testing::WithParamInterface<const char*> {
protected:
    std::string file() const { return path(std::string("units.") + GetParam()); }
    // The file as the format's own tool decodes it.
    std::string decoded_by_tool() {
        static const std::map<std::string, std::string> tools = {{"gz", "gzip -dc"},
                                                                 {"bz2", "bzip2 -dc"},
                                                                 {"zst", "zstd -dcq"},
                                                                 {"xz", "xz -dc"},
                                                                 {"lz4", "lz4 -dcq"}};
        EXPECT_TRUE(test::shell(tools.at(GetParam()) + " " + file() + " > " + path("decoded")));
        return test::read_file(path("decoded"));
    }
    test::Run_result dump(std::vector<std::string> args) {
        args.insert(args.begin(), "recdump");
        return test::run(test::recdump, args);
    }
};

TEST_P(Record_units, StandardToolsDecodeExactlyTheRecords) {
    const std::string more = test::hex(numbered('k', 7)) + "\n\n";
    for (const std::string& name : {file(), path("units.rec")}) {
        ASSERT_EQ(pack(name, archive_input()).status, 0);
        ASSERT_EQ(pack(name, more, true).status, 0);
    }
    EXPECT_TRUE(decoded_by_tool() == test::read_file(path("units.rec")));
    // Read strictly, at every thread count, a marked file prints its records.
    const std::string records = dump({path("units.rec")}).out;
    for (const char* threads : {"1", "3"}) {
        const auto result = dump({"-T", threads, file()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out == records) << threads;
    }
}

TEST_P(Record_units, SalvagePrintsNoRecordOfAnArchivedFile) {
    ASSERT_EQ(pack(file(), archive_input()).status, 0);
    auto written = lines_of(dump({"-J", file()}).out);
    const std::string last = written.back();
    std::sort(written.begin(), written.end());
    const std::string contents = test::read_file(file());
    const Bytes stored(contents.begin(), contents.end());

    // One flipped byte: in the first unit (where the archived record lies,
    // but for bzip2's smaller units), then further on.
#ifdef RECDUMP_SANITIZED
    const double places[] = {0.05};
#else
    const double places[] = {0.05, 0.25, 0.45, 0.65};
#endif
    for (const double place : places) {
        Bytes damaged = stored;
        damaged[static_cast<std::size_t>(static_cast<double>(damaged.size()) * place)] ^= 0x55;
        const std::string damaged_file = path(std::string("damaged.") + GetParam());
        test::write_file(damaged_file, damaged);
        std::string first_output;
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::to_string(place) + " -T " + threads);
            const auto result = dump({"--salvage", "-J", "-T", threads, damaged_file});
            EXPECT_EQ(result.status, 2) << result.err;
            const auto printed = lines_of(result.out);
            const auto invented = std::count_if(printed.begin(), printed.end(), [&](auto& line) {
                return !std::binary_search(written.begin(), written.end(), line);
            });
            EXPECT_EQ(invented, 0) << result.err;
            // The gap runs from a unit's start to the next one's: no record
            // is cut or kept back.
            EXPECT_NE(result.err.find(", 0 decompressed bytes in no record\n"), std::string::npos)
                << result.err;
            if (place == places[0]) {
                ASSERT_FALSE(printed.empty()) << result.err;
                EXPECT_EQ(printed.back(), last);
                // A unit held whole ends the line with how to have its records.
                const std::string resume = "; records resume at decompressed offset 0";
                const std::size_t at = result.err.find(resume);
                ASSERT_NE(at, std::string::npos) << result.err;
                EXPECT_NE(std::string("\n;").find(result.err[at + resume.size()]),
                          std::string::npos)
                    << result.err;
            }
            if (first_output.empty()) first_output = result.out;
            EXPECT_TRUE(result.out == first_output);
        }
    }
}

// A record larger than a unit is one of its own, between two units of
// small records; zstd compresses it as it comes, its size pledged.
TEST_P(Record_units, ALargerRecordIsAUnitOfItsOwn) {
    std::vector<Bytes> payloads = {numbered('k', 1), numbered('k', 2)};
    // Text that every format compresses quickly.
    Bytes large;
    for (std::uint32_t i = 0; large.size() <= unit; ++i) {
        const std::string text = test::hex(numbered('k', i));
        large.insert(large.end(), text.begin(), text.end());
    }
    payloads.push_back(large);
    payloads.push_back(numbered('k', 3));
    const Bytes expected = test::records(payloads);
    {
        IO::File out(file(), IO::write);
        for (const Bytes& payload : payloads) {
            const Bytes one = test::record(payload);
            out.begin_record(one.size());
            for (std::size_t at = 0; at < one.size(); at += 1u << 20) {
                const std::size_t size = std::min<std::size_t>(1u << 20, one.size() - at);
                out.write(one.data() + at, static_cast<unsigned>(size));
            }
        }
        out.close_checked();
    }
    const std::string stored = test::read_file(file());
    static const std::map<std::string, std::string> marks = {
        {"bz2", std::string(reinterpret_cast<const char*>(IO::unit_mark::bzip2),
                            sizeof IO::unit_mark::bzip2)},
        {"xz",
         std::string(reinterpret_cast<const char*>(IO::unit_mark::xz), sizeof IO::unit_mark::xz)},
        {"zst", std::string(reinterpret_cast<const char*>(IO::unit_mark::skippable),
                            sizeof IO::unit_mark::skippable)},
        {"lz4", std::string(reinterpret_cast<const char*>(IO::unit_mark::skippable),
                            sizeof IO::unit_mark::skippable)}};
    if (marks.count(GetParam()) != 0) {
        const std::string& mark = marks.at(GetParam());
        std::size_t units = 0;
        for (std::size_t at = stored.find(mark); at != std::string::npos;
             at = stored.find(mark, at + 1))
            ++units;
        EXPECT_EQ(units, 3u);
        EXPECT_EQ(stored.compare(0, mark.size(), mark), 0);
    }
    EXPECT_TRUE(decoded_by_tool() == std::string(expected.begin(), expected.end()));
    std::string lines;
    for (const Bytes& payload : payloads) lines += test::hex(payload) + "\n";
    for (const char* threads : {"1", "3"}) {
        const auto result = dump({"-T", threads, file()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out == lines) << threads;
    }
}

// An old file, one stream or frame from another writer, takes appended units;
// the end check passes over the marked data it then holds.
TEST_P(Record_units, AppendsToAFileOfAnotherWriter) {
    static const std::map<std::string, std::string> tools = {{"gz", "gzip -c"},
                                                             {"bz2", "bzip2 -c"},
                                                             {"zst", "zstd -qc"},
                                                             {"xz", "xz -c"},
                                                             {"lz4", "lz4 -qc"}};
    test::write_file(path("old.rec"), test::records({numbered('k', 1), numbered('k', 2)}));
    ASSERT_TRUE(test::shell(tools.at(GetParam()) + " " + path("old.rec") + " > " + file()));
    const std::string line = test::hex(numbered('k', 3)) + "\n";
    for (int run = 0; run < 2; ++run) {
        const auto packed = pack(file(), line, true);
        ASSERT_EQ(packed.status, 0) << packed.err;
    }
    const std::string expected =
        test::hex(numbered('k', 1)) + "\n" + test::hex(numbered('k', 2)) + "\n" + line + line;
    EXPECT_EQ(dump({file()}).out, expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, Record_units, ::testing::Values("gz", "bz2", "zst", "xz", "lz4"),
                         [](const auto& info) { return std::string(info.param); });

// A writer that announces records writes exactly their bytes.
using Announced_records = test::Temp_dir_test;

TEST_F(Announced_records, AreWrittenWhole) {
    const unsigned char bytes[8] = {0, 0, 0, 4, 1, 2, 3, 4};
    {
        IO::File file(path("announced.zst"), IO::write);
        file.begin_record(8);
        file.write(bytes, 4);
        test::expect_io_exception(
            [&] { file.begin_record(8); }, 1,
            "[IO::File::write()] - Error: [Logical error] - Description: [Attempt to begin a "
            "record where 4B of the last one are left]");
        test::expect_io_exception(
            [&] { file.write(bytes, 5); }, 1,
            "[IO::File::write()] - Error: [Logical error] - Description: [Attempt to write 5B "
            "where 4B of the record are left]");
        file.write(bytes + 4, 4);
        file.close_checked();
    }
    EXPECT_EQ(test::run(test::recdump, {"recdump", path("announced.zst")}).out, "01020304\n");
}

}  // namespace
