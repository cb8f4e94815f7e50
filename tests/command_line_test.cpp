// Both tools' command lines, end to end: where the path may stand whatever
// the environment, and names too short to carry a compression suffix.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "recdump/thread_count.h"
#include "support.h"
#include "system/cores.h"

namespace {

const std::string recdump = RECDUMP_BINARY;
const std::string recpack = RECPACK_BINARY;

test::Run_result run_with_input(const std::string& program, const std::vector<std::string>& args,
                                const std::string& input) {
    test::Run_options options;
    options.has_stdin = true;
    options.stdin_data = input;
    return test::run(program, args, options);
}

// Runs the rest of a scope in `dir`, then goes back.
class Working_directory {
public:
    explicit Working_directory(const std::string& dir) : saved(getcwd(nullptr, 0)) {
        if (saved == nullptr || chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
    }
    ~Working_directory() {
        if (saved != nullptr && chdir(saved) != 0) ADD_FAILURE() << "cannot go back";
        std::free(saved);
    }

private:
    char* saved;
};

// glibc's getopt stops at the first operand when POSIXLY_CORRECT is set;
// an option after the path must still count.
class Posixly_correct : public test::Temp_dir_test {
protected:
    void SetUp() override {
        Temp_dir_test::SetUp();
        setenv("POSIXLY_CORRECT", "1", 1);
    }
    void TearDown() override {
        unsetenv("POSIXLY_CORRECT");
        Temp_dir_test::TearDown();
    }
};

TEST_F(Posixly_correct, OptionsMayFollowThePath) {
    const std::string file = path("j.rec");
    test::write_file(file, test::records({test::from_hex("92 01 02")}));
    const auto dumped = test::run(recdump, {"recdump", file, "-j"});
    EXPECT_EQ(dumped.out, "[1,2]\n");
    EXPECT_EQ(dumped.status, 0);

    const std::string packed = path("p.rec");
    ASSERT_EQ(run_with_input(recpack, {"recpack", packed}, "01\n").status, 0);
    const auto appended = run_with_input(recpack, {"recpack", packed, "-a"}, "02\n");
    EXPECT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(test::run(recdump, {"recdump", packed}).out, "01\n02\n");
}

TEST_F(Posixly_correct, DoubleDashEndsTheOptions) {
    const std::string file = path("-j");
    test::write_file(file, test::records({test::from_hex("05")}));
    const Working_directory here(dir);
    const auto result = test::run(recdump, {"recdump", "--", "-j"});
    EXPECT_EQ(result.out, "05\n");
    EXPECT_EQ(result.status, 0);
}

// A name of three characters is plain whatever it ends with: what recpack
// writes under such a name, recdump must read back under the same name.
class Short_names : public test::Temp_dir_test {};

TEST_F(Short_names, AreWrittenAndReadPlain) {
    const Working_directory here(dir);
    for (const std::string name : {"bz2", ".gz"}) {
        const auto packed = run_with_input(recpack, {"recpack", name}, "0102\n");
        EXPECT_EQ(packed.status, 0) << packed.err;
        EXPECT_EQ(test::read_file(name), std::string("\0\0\0\2\1\2", 6)) << name;
        const auto dumped = test::run(recdump, {"recdump", name});
        EXPECT_EQ(dumped.out, "0102\n") << name;
        EXPECT_EQ(dumped.err, "");
        EXPECT_EQ(dumped.status, 0);
    }
}

// Without -T, as many threads as cores the process may run on: a run
// confined to one core (taskset, a container's CPU set) decodes on one.
TEST(Thread_count, DefaultIsTheCoresTheProcessMayRunOn) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned confined = System::online_cores();
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(confined, 1u);
    EXPECT_EQ(System::online_cores(), static_cast<unsigned>(CPU_COUNT(&saved)));
}

}  // namespace
