#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "io/back_end.h"
#include "io/byte_source.h"
#include "io/decoder.h"
#include "io/exception.h"
#include "io/file.h"
#include "io/memory_source.h"
#include "io/mode.h"

namespace test {

using Bytes = std::vector<unsigned char>;

// Bytes from hex digits; blanks are ignored ("00 00 00 03 01 AB FF"). Throws
// std::invalid_argument for an odd count or a character that is not hex.
Bytes from_hex(const std::string& text);

// One record: 4-byte big-endian length, then the payload.
Bytes record(const Bytes& payload);
Bytes records(const std::vector<Bytes>& payloads);

// `size` bytes counting up from `start`, wrapping at 256.
Bytes counting(std::size_t size, unsigned start = 0);

// The parts one after another.
Bytes concat(std::initializer_list<Bytes> parts);

// The characters of `s` as bytes.
Bytes text(const std::string& s);

// `size` pseudo-random bytes, the same for the same seed: about as many
// compressed as plain.
Bytes noise(std::size_t size, std::uint64_t seed);

// Records-like bytes that compress, but not to nothing; the same for the
// same seed.
Bytes sample(std::size_t size, unsigned seed = 1);

// Uppercase hex of `bytes`, no separators.
std::string hex(const Bytes& bytes);

// What a read failure ends with when the data ended inside a payload of
// `length` bytes, after the record's place.
std::string overrun_hint(std::uint64_t length);

// Writes `bytes` through IO::File in `mode` (compressed by the name) and
// closes it, checking that everything reached the file.
void write_through(const std::string& path, const Bytes& bytes, IO::mode_t mode = IO::write);

// The bytes as gzip (one member) or bzip2 (one stream, level 9) store them.
Bytes gzip(const Bytes& data);
Bytes bzip2(const Bytes& data);

// A back end's decoder over bytes in memory, which must outlive it; `name`
// stands for the path in messages.
struct Memory_decoder {
    Memory_decoder(const Bytes& bytes, IO::Back_end back_end, const std::string& name = "memory");
    // The decoder reads `source`: neither moves.
    Memory_decoder(const Memory_decoder&) = delete;
    Memory_decoder& operator=(const Memory_decoder&) = delete;
    std::size_t read(unsigned char* buffer, std::size_t length) {
        return decoder->read(buffer, length);
    }

    IO::Memory_source source;
    std::unique_ptr<IO::Decoder> decoder;
};

// IO::File in read mode over bytes in memory, which must outlive it.
std::unique_ptr<IO::File> memory_file(const Bytes& bytes, IO::Back_end back_end,
                                      const std::string& name = "memory");

// Serves the first `good` bytes of its copy of `bytes`, then fails with EIO
// as a bad sector does.
class Failing_source : public IO::Byte_source {
public:
    Failing_source(Bytes bytes, std::size_t good) : bytes(std::move(bytes)), good(good) {}
    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return at; }

private:
    Bytes bytes;
    std::size_t good;
    std::size_t at = 0;
};

// The threads of this process, as /proc/self/task lists them.
std::size_t thread_count();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
void write_file(const std::string& path, const std::string& bytes);

// A fresh directory per test, removed afterwards.
class Temp_dir_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

struct Run_result {
    std::string out;
    std::string err;
    int status;       // exit status, or 128 + signal
    long max_rss_kb;  // peak resident memory of the child
};

struct Run_options {
    std::string stdout_path;             // empty: captured
    std::uint64_t address_limit = 0;     // RLIMIT_AS in bytes, 0 for none
    std::uint64_t open_files_limit = 0;  // RLIMIT_NOFILE, 0 for none
    std::string stdin_data;              // fed on standard input
    bool has_stdin = false;
    std::string directory;  // the child's working directory; empty: ours
};

// Runs `program` with `args` (argv[0] is the program) and collects its output.
Run_result run(const std::string& program, const std::vector<std::string>& args,
               const Run_options& options = {});

// Runs a shell command; adds a failure and returns false when it does not
// exit 0. Callers that depend on its output stop: ASSERT_TRUE(shell(...)).
[[nodiscard]] bool shell(const std::string& command);

// How thin a long sweep runs under the sanitizers where a fuzz target checks
// the same code against the same oracle there: every seventh case. The
// release build takes every case.
#ifdef RECDUMP_SANITIZED
constexpr std::size_t sanitized_stride = 7;
#else
constexpr std::size_t sanitized_stride = 1;
#endif

// One shard of a long sweep, which runs as `count` tests so that ctest -j
// keeps every core busy: of the cases that `stride` leaves (0, stride,
// 2 stride, ...), shard `index` takes every count-th, from its index on.
struct Sweep_shard {
    unsigned index;
    unsigned count;
    std::size_t stride = 1;

    bool takes(std::size_t case_number) const {
        return case_number % stride == 0 && case_number / stride % count == index;
    }
};

// Checks that `call` throws E with exactly `text` as what().
template <class E, class F>
void expect_throw_text(F&& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& error) {
        EXPECT_EQ(error.what(), text);
    }
}

// Checks that `call` throws IO::exception with this is_error and exactly
// `text` as what().
template <class F>
void expect_io_exception(F&& call, int is_error, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const IO::exception& error) {
        EXPECT_EQ(error.is_error, is_error);
        EXPECT_EQ(error.what(), text);
    }
}

}  // namespace test
