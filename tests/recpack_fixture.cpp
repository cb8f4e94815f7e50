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

struct stat status_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

}  // namespace test
