// recdump --jsonl and recpack --jsonl against Python's msgpack and json
// modules on random values (jsonl_python_check.py); skipped where Python has
// no msgpack module.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

namespace {

const std::string python = "/usr/bin/python3";

class Jsonl_python : public test::Temp_dir_test {};

TEST_F(Jsonl_python, AgreesWithPythonOnRandomValues) {
    if (std::system((python + " -c 'import msgpack' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "python3-msgpack is not installed";
    for (const char* seed : {"1", "2"}) {
        const auto result = test::run(python, {"python3", TESTS_DIR "/jsonl_python_check.py",
                                               RECDUMP_BINARY, RECPACK_BINARY, dir, "1500", seed});
        EXPECT_EQ(result.status, 0) << "seed " << seed << "\n" << result.out << result.err;
        EXPECT_EQ(result.out, "1500 values, 0 differences\n");
    }
}

}  // namespace
