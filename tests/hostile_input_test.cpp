// Whatever the bytes, the tool ends with status 0 and the exact output, or
// with one message line and status 2 after the lines of complete records;
// with --salvage, with status 0 and lines of original records only.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "io/file.h"
#include "recdump/dump_run.h"
#include "support.h"
#include "system/exception.h"

namespace {

using test::Bytes;

// The built tool, for the cases that need a real process: its exit status, its standard error or
// its peak memory.
const std::string binary = RECDUMP_BINARY;

// Standard output goes to a memory file while a record loop runs in this
// process: the sweeps run thousands of cases, each as recdump would.
class Captured_output {
public:
    // Closed on exec, so the tool started by other tests does not inherit it.
    Captured_output() : file(::memfd_create("recdump-out", MFD_CLOEXEC)) {}
    ~Captured_output() { ::close(file); }
    Captured_output(const Captured_output&) = delete;
    Captured_output& operator=(const Captured_output&) = delete;

    // What `run` printed on standard output.
    template <class Run>
    std::string during(Run&& run) {
        // Text still buffered from before would otherwise end up in the memory file.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        // One file serves all runs. Without the truncation a short output would keep the tail of a
        // longer one, and without the rewind the next run would write behind the old end and leave
        // a hole of zeros.
        EXPECT_EQ(::ftruncate(file, 0), 0);
        EXPECT_EQ(::lseek(file, 0, SEEK_SET), 0);
        ::dup2(file, STDOUT_FILENO);
        try {
            run();
        } catch (...) {
            // Standard output has to be put back before the exception leaves, or all later test
            // output would vanish into the memory file.
            restore(saved);
            throw;
        }
        restore(saved);
        // Seeking to the end gives the size; pread then reads from 0 wherever the offset stands.
        std::string out(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(file, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
        return out;
    }

private:
    static void restore(int saved) {
        // Both buffers are emptied while standard output is still the memory file; after the dup2
        // their content would go to the real one.
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

    int file;
};

// How a run of the record loop ended: status 0 or 2, as recdump would exit,
// with the failure's message and what salvage wrote to standard error.
struct Loop_result {
    std::string out;
    int status;
    std::string message;
    std::string notes;
};

// What the record loop reads besides the line format: the reader's mode and
// the records skipped first.
struct Walk {
    Salvage salvage = Salvage::off;
    std::uint64_t skip = 0;
};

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
        // Each record is four bytes of length and then the payload, so the ends are 14, 18, 28,
        // 36, 43 and 55. These belong to `plain`, not to `json_plain`, and 0 is not among them.
        for (const Bytes& payload : payloads) boundaries.push_back(at += 4 + payload.size());
    }

    // The record loop over `stored` (compressed as `name` says), in this process.
    Loop_result dump_bytes(const std::string& stored, const std::string& name, bool json,
                           const Walk& walk = {}) {
        Loop_result result{"", 0, "", ""};
        const test::Bytes bytes(stored.begin(), stored.end());
        std::ostringstream notes;
        std::streambuf* const err = std::cerr.rdbuf(notes.rdbuf());
        result.out = output.during([&] {
            try {
                const auto file = test::memory_file(bytes, IO::back_end_for(name), name);
                Dump_options options;
                options.format = json ? Line_format::json : Line_format::hex;
                options.salvage = walk.salvage;
                options.selection.skip = walk.skip;
                Dump_run run(options, nullptr);
                run.read(*file, name);
                run.finish();
            } catch (const System::exception& error) {
                result.status = 2;
                result.message = error.what();
            }
        });
        std::cerr.rdbuf(err);
        result.notes = notes.str();
        return result;
    }

    // Every line of `out` is a line of `full`, in the same order.
    static bool is_line_subsequence(const std::string& out, const std::string& full) {
        std::istringstream lines(out);
        std::size_t at = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t found = ("\n" + full).find("\n" + line + "\n", at);
            if (found == std::string::npos) return false;
            at = found + line.size() + 1;
        }
        return out.empty() || out.back() == '\n';
    }

    // For text taken from what(), which has no line end; one_line is for standard error, which has
    // one.
    static bool one_message(const Loop_result& result) {
        return !result.message.empty() && result.message.find('\n') == std::string::npos;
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

    // Whole lines only: if `full` is "a\nb\n", then "a\n" and the empty string pass, but "a\nb"
    // does not.
    static bool is_line_prefix(const std::string& out, const std::string& full) {
        return out.size() <= full.size() && full.compare(0, out.size(), out) == 0 &&
               (out.empty() || out.back() == '\n');
    }

    // The first newline must also be the last character, so an unfinished line fails as well as a
    // second one.
    static bool one_line(const std::string& err) {
        return !err.empty() && err.find('\n') == err.size() - 1;
    }

    Bytes plain, json_plain;
    std::vector<std::size_t> boundaries;  // end offsets of the records
    Captured_output output;
};

TEST_F(Hostile_input, EveryPrefixOfAPlainFileEndsCleanOnlyAtRecordBoundaries) {
    test::write_file(path("full.rec"), plain);
    const std::string full = dump(path("full.rec"), false).out;
    for (std::size_t size = 0; size <= plain.size(); ++size) {
        test::write_file(path("prefix.rec"),
                         Bytes(plain.begin(), plain.begin() + static_cast<long>(size)));
        const auto result = dump(path("prefix.rec"), false);
        // Size 18 ends after the second record and is clean; 19 is one byte into the next length
        // and must fail.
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

// The compressed sweeps run in shards. Under the sanitizers, where the gzip,
// bzip2 and record loop fuzz targets check the same readers, every seventh
// case.
class Hostile_input_sweep : public Hostile_input, public ::testing::WithParamInterface<unsigned> {
protected:
    const test::Sweep_shard shard{GetParam(), 4, test::sanitized_stride};
    std::size_t case_number = 0;
};

TEST_P(Hostile_input_sweep, EveryPrefixOfACompressedFileIsAnError) {
    for (const char* name : {"data.gz", "data.bz2"}) {
        for (const bool json : {false, true}) {
            const std::string whole = compressed(name, json ? json_plain : plain);
            const std::string full = dump(path(name), json).out;
            ASSERT_EQ(dump_bytes(whole, name, json).out, full);
            for (std::size_t size = json ? 1 : 0; size < whole.size(); ++size) {
                if (!shard.takes(case_number++)) continue;
                const auto result = dump_bytes(whole.substr(0, size), name, json);
                EXPECT_EQ(result.status, 2) << name << " " << size;
                EXPECT_TRUE(one_message(result)) << name << " " << size << ": " << result.message;
                EXPECT_TRUE(is_line_prefix(result.out, full)) << name << " " << size;
            }
        }
    }
}

TEST_P(Hostile_input_sweep, BitFlipsInACompressedFileNeverPassAsWrongOutput) {
    for (const char* name : {"data.gz", "data.bz2"}) {
        const std::string whole = compressed(name, plain);
        const std::string full = dump(path(name), false).out;
        for (std::size_t bit = 0; bit < whole.size() * 8; ++bit) {
            if (!shard.takes(case_number++)) continue;
            std::string flipped = whole;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            const auto result = dump_bytes(flipped, name, false);
            if (result.status == 0) {
                EXPECT_EQ(result.out, full) << name << " bit " << bit;
            } else {
                EXPECT_TRUE(one_message(result))
                    << name << " bit " << bit << ": " << result.message;
            }
        }
    }
}

// The same prefixes and flips along the paths of --skip and --salvage: a
// skip fails as reading does; salvage never fails over damaged data, says
// what it skipped, and prints only lines of original records.
TEST_P(Hostile_input_sweep, SkippingAndSalvagingDamagedCompressedFiles) {
    const Walk skipping{Salvage::off, 2};
    const Walk salvaging{Salvage::values, 0};
    for (const char* name : {"data.gz", "data.bz2"}) {
        // Salvage checks that payloads are values: the records without the empty one.
        const std::string whole = compressed(name, json_plain);
        const std::string full = dump_bytes(whole, name, false).out;
        const std::string skipped = dump_bytes(whole, name, false, skipping).out;
        ASSERT_EQ(dump_bytes(whole, name, false, salvaging).out, full);
        ASSERT_NE(skipped, full);
        for (std::size_t size = 0; size < whole.size(); ++size) {
            if (!shard.takes(case_number++)) continue;
            const std::string prefix = whole.substr(0, size);
            const auto skip = dump_bytes(prefix, name, false, skipping);
            EXPECT_EQ(skip.status, 2) << name << " " << size;
            EXPECT_TRUE(one_message(skip)) << name << " " << size << ": " << skip.message;
            EXPECT_TRUE(is_line_prefix(skip.out, skipped)) << name << " " << size;
            const auto salvage = dump_bytes(prefix, name, false, salvaging);
            EXPECT_EQ(salvage.status, 0) << name << " " << size << ": " << salvage.message;
            EXPECT_NE(salvage.notes, "") << name << " " << size;
            EXPECT_TRUE(is_line_prefix(salvage.out, full)) << name << " " << size;
        }
        for (std::size_t bit = 0; bit < whole.size() * 8; ++bit) {
            if (!shard.takes(case_number++)) continue;
            std::string flipped = whole;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
            const auto salvage = dump_bytes(flipped, name, false, salvaging);
            EXPECT_EQ(salvage.status, 0) << name << " bit " << bit << ": " << salvage.message;
            EXPECT_TRUE(is_line_subsequence(salvage.out, full)) << name << " bit " << bit;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, Hostile_input_sweep, ::testing::Range(0u, 4u));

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
        EXPECT_EQ(
            result.err,
            "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount "
            "of data requested. Read 3B out of 4294967295B requested] (record 0 at offset 0)" +
                test::overrun_hint(4294967295u) + "\n");
        EXPECT_LT(result.max_rss_kb, 64 * 1024) << "peak resident memory in KiB";
    }
}

}  // namespace
