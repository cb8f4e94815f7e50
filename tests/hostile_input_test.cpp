// Whatever the bytes, the tool ends with status 0 and the exact output, or
// with one message line and status 2 after the lines of complete records.
#include <gtest/gtest.h>

#include <algorithm>

#include "io/file.h"
#include "support.h"

namespace {

using test::Bytes;

const std::string binary = RECDUMP_BINARY;

// Each case of a sweep is a process; under the sanitizers, where a process
// costs tens of times more, the compressed sweeps take every n-th case (the
// release build runs them all).
#ifdef RECDUMP_SANITIZED
constexpr std::size_t sweep_step = 5;
#else
constexpr std::size_t sweep_step = 1;
#endif

class Hostile_input : public test::Temp_dir_test {
protected:
    void SetUp() override {
        Temp_dir_test::SetUp();
        // MessagePack payloads, so that both modes have lines to print.
        const std::vector<Bytes> payloads = {test::from_hex("82 A1 61 01 A1 62 92 C3 A1 78"),
                                             {},
                                             test::from_hex("93 01 92 02 03 04"),
                                             test::from_hex("A3 61 22 62"),
                                             test::from_hex("CD 01 2C"),
                                             test::from_hex("81 A1 6B 91 81 A1 7A C0")};
        // The empty payload cannot be rendered: JSON runs use the others.
        plain = test::records(payloads);
        std::vector<Bytes> json_payloads = payloads;
        json_payloads.erase(json_payloads.begin() + 1);
        json_plain = test::records(json_payloads);
        std::size_t at = 0;
        for (const Bytes& payload : payloads) boundaries.push_back(at += 4 + payload.size());
    }

    test::Run_result dump(const std::string& file, bool json) {
        std::vector<std::string> args = {"recdump", file};
        if (json) args.push_back("-j");
        return test::run(binary, args);
    }

    // Compresses `bytes` through the file layer into a file of this name.
    std::string compressed(const std::string& name, const Bytes& bytes) {
        test::write_through(path(name), bytes);
        return test::read_file(path(name));
    }

    static bool is_line_prefix(const std::string& out, const std::string& full) {
        return out.size() <= full.size() && full.compare(0, out.size(), out) == 0 &&
               (out.empty() || out.back() == '\n');
    }

    static bool one_line(const std::string& err) {
        return !err.empty() && err.find('\n') == err.size() - 1;
    }

    Bytes plain, json_plain;
    std::vector<std::size_t> boundaries;  // end offsets of the records
};

TEST_F(Hostile_input, EveryPrefixOfAPlainFileEndsCleanOnlyAtRecordBoundaries) {
    test::write_file(path("full.rec"), plain);
    const std::string full = dump(path("full.rec"), false).out;
    for (std::size_t size = 0; size <= plain.size(); ++size) {
        test::write_file(path("prefix.rec"),
                         Bytes(plain.begin(), plain.begin() + static_cast<long>(size)));
        const auto result = dump(path("prefix.rec"), false);
        const bool boundary =
            size == 0 || std::find(boundaries.begin(), boundaries.end(), size) != boundaries.end();
        EXPECT_EQ(result.status, boundary ? 0 : 2) << size;
        EXPECT_EQ(result.err.empty(), boundary) << size;
        if (!boundary) {
            EXPECT_TRUE(one_line(result.err)) << size;
        }
        EXPECT_TRUE(is_line_prefix(result.out, full)) << size;
    }
}

TEST_F(Hostile_input, EveryPrefixOfACompressedFileIsAnError) {
    for (const char* name : {"data.gz", "data.bz2"}) {
        for (const bool json : {false, true}) {
            const std::string whole = compressed(name, json ? json_plain : plain);
            const std::string full = dump(path(name), json).out;
            const std::string cut = path(std::string("cut-") + name);
            for (std::size_t size = json ? 1 : 0; size < whole.size(); size += sweep_step) {
                test::write_file(cut, whole.substr(0, size));
                const auto result = dump(cut, json);
                EXPECT_EQ(result.status, 2) << name << " " << size;
                EXPECT_TRUE(one_line(result.err)) << name << " " << size << ": " << result.err;
                EXPECT_TRUE(is_line_prefix(result.out, full)) << name << " " << size;
            }
        }
    }
}

TEST_F(Hostile_input, BitFlipsInACompressedFileNeverPassAsWrongOutput) {
    std::size_t first = 0;
    for (const char* name : {"data.gz", "data.bz2"}) {
        const std::string whole = compressed(name, plain);
        const std::string full = dump(path(name), false).out;
        const std::string flipped_path = path(std::string("flip-") + name);
        for (std::size_t bit = first++ % sweep_step; bit < whole.size() * 8; bit += sweep_step) {
            std::string flipped = whole;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            test::write_file(flipped_path, flipped);
            const auto result = dump(flipped_path, false);
            ASSERT_TRUE(result.status == 0 || result.status == 2) << name << " bit " << bit;
            if (result.status == 0) {
                EXPECT_EQ(result.out, full) << name << " bit " << bit;
                EXPECT_EQ(result.err, "") << name << " bit " << bit;
            } else {
                EXPECT_TRUE(one_line(result.err)) << name << " bit " << bit << ": " << result.err;
            }
        }
    }
}

// The payload buffer is allocated as announced, but only the bytes that are
// really there are ever touched.
TEST_F(Hostile_input, AnnouncingFourGigabytesCostsOnlyWhatIsPresent) {
#ifdef RECDUMP_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator touches what it hands out";
#endif
    test::write_file(path("huge.rec"), test::from_hex("FF FF FF FF 01 02 03"));
    for (const bool json : {false, true}) {
        const auto result = dump(path("huge.rec"), json);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err,
                  "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount "
                  "of data requested. Read 3B out of 4294967295B requested]\n");
        EXPECT_LT(result.max_rss_kb, 64 * 1024) << "peak resident memory in KiB";
    }
}

}  // namespace
