/*
 * Runs recpack and recdump for the tests and supplies helpers to make input and inspect results.
 * Packing hands its input over on standard input and returns the whole result, so callers judge
 * failures themselves. Dumping records a test failure on a nonzero exit but still returns whatever
 * was printed, so the caller's comparison runs too. The remaining helpers report leftover names,
 * format bytes, generate repeatable data and stat a path.
 */
#include "recpack_fixture.h"

#include <filesystem>

namespace test {

const std::string recdump = RECDUMP_BINARY;
const std::string recpack = RECPACK_BINARY;

const char* const kinds[3] = {"out.rec", "out.gz", "out.bz2"};

Run_result Recpack_test::pack(const std::string& file, const std::string& input, bool append) {
    Run_options options;
    options.has_stdin = true;
    options.stdin_data = input;
    std::vector<std::string> args = {"recpack", file};
    if (append) args.push_back("-a");
    return run(recpack, args, options);
}

Run_result Recpack_test::dump_result(const std::string& file) {
    return run(recdump, {"recdump", file});
}

std::string Recpack_test::dump(const std::string& file) {
    const auto result = dump_result(file);
    EXPECT_EQ(result.status, 0) << file << ": " << result.err;
    return result.out;
}

std::vector<std::string> Recpack_test::other_files(const std::vector<std::string>& known) {
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (std::find(known.begin(), known.end(), name) == known.end()) others.push_back(name);
    }
    return others;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High four bits first, so byte 0x0A gives "0A", zero included.
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

Bytes noise(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    // Adding 1 makes seed 0 start from state 1, since the shift and xor steps below would keep a
    // zero state at zero.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (unsigned char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

}  // namespace test
