// The one owner of fatal signals: each registration's action runs for its
// own signals, the signal still ends the process, an ignored signal stays
// ignored, and clearing one registration never clears another. Each case
// runs in a forked child, which the signal ends.
#include "system/fatal_signals.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "support.h"
#include "writing/interrupt_cleanup.h"

namespace {

struct Outcome {
    int status;        // exit status, or 128 + the signal that ended the child
    std::string tags;  // what the child's actions wrote, in order
};

// The end of the pipe that actions write their tag to, in the child.
int tag_pipe = -1;

template <char tag>
void write_tag(void*) noexcept {
    const char byte = tag;
    static_cast<void>(::write(tag_pipe, &byte, 1));
}

// Runs `body` in a child with every signal at its default action.
Outcome in_child(const std::function<void()>& body) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        tag_pipe = ends[1];
        // SIGXFSZ and others dump core by default: not here.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE})
            std::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        body();
        ::_exit(0);
    }
    ::close(ends[1]);
    Outcome outcome{-1, ""};
    char buffer[64];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        outcome.tags.append(buffer, static_cast<std::size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

struct Signal_case {
    int signal;
    const char* tags;
};

// The progress line's set and the interrupt cleanup's, as the tools use them.
TEST(Fatal_signals, EachActionRunsForItsOwnSignalsThenTheSignalEndsTheProcess) {
    const Signal_case cases[] = {
        {SIGINT, "pc"}, {SIGTERM, "pc"}, {SIGHUP, "c"}, {SIGXFSZ, "c"}, {SIGPIPE, "p"},
    };
    for (const Signal_case& c : cases) {
        const Outcome outcome = in_child([&] {
            System::Fatal_signal_action line{SIGINT, SIGTERM, SIGPIPE};
            System::Fatal_signal_action cleanup{SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
            line.set(write_tag<'p'>, nullptr);
            cleanup.set(write_tag<'c'>, nullptr);
            ::raise(c.signal);
        });
        EXPECT_EQ(outcome.status, 128 + c.signal) << c.signal;
        EXPECT_EQ(outcome.tags, c.tags) << c.signal;
    }
}

TEST(Fatal_signals, ClearingOneActionLeavesTheOthers) {
    const Outcome cleared = in_child([] {
        System::Fatal_signal_action older{SIGTERM};
        System::Fatal_signal_action newer{SIGTERM};
        older.set(write_tag<'o'>, nullptr);
        newer.set(write_tag<'n'>, nullptr);
        older.clear();
        ::raise(SIGTERM);
    });
    EXPECT_EQ(cleared.status, 128 + SIGTERM);
    EXPECT_EQ(cleared.tags, "n");

    const Outcome gone = in_child([] {
        System::Fatal_signal_action newer{SIGTERM};
        { System::Fatal_signal_action older{SIGTERM}; }
        newer.set(write_tag<'n'>, nullptr);
        {
            System::Fatal_signal_action later{SIGTERM};
            later.set(write_tag<'l'>, nullptr);
        }
        ::raise(SIGTERM);
    });
    EXPECT_EQ(gone.status, 128 + SIGTERM);
    EXPECT_EQ(gone.tags, "n");
}

TEST(Fatal_signals, AnIgnoredSignalStaysIgnored) {
    const Outcome outcome = in_child([] {
        std::signal(SIGTERM, SIG_IGN);
        System::Fatal_signal_action action{SIGTERM, SIGINT};
        action.set(write_tag<'a'>, nullptr);
        ::raise(SIGTERM);
        write_tag<'x'>(nullptr);
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.tags, "x");
}

TEST(Fatal_signals, AHoldDefersTheSignalUntilItEnds) {
    const Outcome outcome = in_child([] {
        System::Fatal_signal_action action{SIGTERM};
        action.set(write_tag<'a'>, nullptr);
        {
            const System::Fatal_signal_hold hold;
            ::raise(SIGTERM);
            write_tag<'h'>(nullptr);
        }
        write_tag<'x'>(nullptr);
    });
    EXPECT_EQ(outcome.status, 128 + SIGTERM);
    EXPECT_EQ(outcome.tags, "ha");
}

class Interrupt_cleanup : public test::Temp_dir_test {};

// Disarming an older cleanup once cleared a newer one's action too.
TEST_F(Interrupt_cleanup, DisarmingAnOlderCleanupLeavesANewerOneArmed) {
    const std::string older_file = path("older"), newer_file = path("newer");
    test::write_file(older_file, std::string("o"));
    test::write_file(newer_file, std::string("n"));
    const Outcome outcome = in_child([&] {
        Writing::Interrupt_cleanup older;
        older.remove_file(older_file.c_str());
        Writing::Interrupt_cleanup newer;
        newer.remove_file(newer_file.c_str());
        older.disarm();
        ::raise(SIGHUP);
    });
    EXPECT_EQ(outcome.status, 128 + SIGHUP);
    EXPECT_EQ(::access(older_file.c_str(), F_OK), 0);
    EXPECT_NE(::access(newer_file.c_str(), F_OK), 0);
}

}  // namespace
