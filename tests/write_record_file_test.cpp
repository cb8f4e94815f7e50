// The commit steps of write_record_file under injected failures: fsync and
// close replaced through Writing::system_calls, so EIO or a signal comes when asked.
#include "writing/write_record_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "recpack_fixture.h"
#include "writing/system_calls.h"

namespace {

using test::kinds;

// Really closes the descriptor first, so the simulated failure leaks none into later tests; errno
// is set afterwards because the real close may change it.
int failing_close(int descriptor) {
    ::close(descriptor);
    errno = EIO;
    return -1;
}

// Syncs nothing and leaves the descriptor open, so the caller still has to close it and undo its
// work.
int failing_fsync(int) {
    errno = EIO;
    return -1;
}

int failing_flock(int, int) {
    errno = ENOLCK;
    return -1;
}

// Leaves the file at its full length, so bytes already appended stay behind.
int failing_ftruncate(int, off_t) {
    errno = EIO;
    return -1;
}

// fsync that first sends the process SIGTERM, when it syncs a directory
// (or, for the other, a file).
int signal_then_sync(int descriptor, bool directory) {
    struct stat status;
    // The kill comes before the real sync: a signal that is not blocked ends or interrupts the run
    // here, while a blocked one stays pending and the sync goes ahead. If fstat fails, no signal
    // is sent.
    if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode) == directory)
        ::kill(::getpid(), SIGTERM);
    return ::fsync(descriptor);
}

// The table's fsync entry takes a plain function with one argument, so the choice of directory or
// file is fixed in a wrapper instead of a capturing lambda.
int signal_at_directory_sync(int descriptor) {
    return signal_then_sync(descriptor, true);
}

int signal_at_file_sync(int descriptor) {
    return signal_then_sync(descriptor, false);
}

// Puts the real calls back whatever the test does.
class Write_record_file : public test::Recpack_test {
protected:
    void TearDown() override {
        Writing::system_calls = saved;
        test::Recpack_test::TearDown();
    }

    void fill(const std::string& file, IO::mode_t mode, const test::Bytes& record,
              Writing::After_commit after = Writing::After_commit::signals_handled) {
        Writing::write_record_file(
            file, mode,
            [&](IO::File& out) {
                const test::Bytes bytes = test::record(record);
                out.write(bytes.data(), static_cast<unsigned>(bytes.size()));
            },
            after);
    }

    const Writing::System_calls saved = Writing::system_calls;
};

TEST_F(Write_record_file, AFailingSyncOrCloseFailsTheRunAndKeepsTheFile) {
    struct Fault {
        const char* name;
        Writing::System_calls calls;
        const char* step;
    };
    const Fault faults[] = {
        {"fsync", {failing_fsync, ::close, ::flock, ::ftruncate}, "Cannot sync ["},
        {"close", {::fsync, failing_close, ::flock, ::ftruncate}, "Cannot close ["},
    };
    for (const char* kind : kinds) {
        for (const Fault& fault : faults) {
            for (const IO::mode_t mode : {IO::write, IO::append}) {
                Writing::system_calls = saved;
                fill(path(kind), IO::write, {1});
                const std::string before = test::read_file(path(kind));
                Writing::system_calls = fault.calls;
                const bool append = mode == IO::append;
                const std::string operation =
                    append ? "IO::Appender::commit()" : "IO::Staged_file::commit()";
                try {
                    fill(path(kind), mode, {2});
                    ADD_FAILURE() << kind << " " << fault.name << " " << mode << ": no failure";
                } catch (const IO::exception& error) {
                    const std::string text = error.what();
                    EXPECT_EQ(text.rfind("[" + operation +
                                             "] - Error: [IO error] - Description: [" + fault.step,
                                         0),
                              0u)
                        << text;
                    EXPECT_NE(text.find("], error 5 (Input/output error)]"), std::string::npos)
                        << text;
                }
                Writing::system_calls = saved;
                EXPECT_EQ(test::read_file(path(kind)), before) << kind << fault.name << mode;
                EXPECT_EQ(dump(path(kind)), "01\n");
                EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2"}).empty());
            }
        }
    }
}

// A file the failing append created is gone again.
TEST_F(Write_record_file, AFailedAppendRemovesTheFileItCreated) {
    Writing::system_calls = {failing_fsync, ::close, ::flock, ::ftruncate};
    EXPECT_THROW(fill(path("new.gz"), IO::append, {3}), IO::exception);
    Writing::system_calls = saved;
    EXPECT_FALSE(std::filesystem::exists(path("new.gz")));
}

// What `fill` throws leaves as thrown, after the file is put back.
TEST_F(Write_record_file, AFailureOfTheFillerPassesThrough) {
    for (const IO::mode_t mode : {IO::write, IO::append}) {
        fill(path("out.gz"), IO::write, {1});
        const std::string before = test::read_file(path("out.gz"));
        EXPECT_THROW(Writing::write_record_file(path("out.gz"), mode,
                                                [](IO::File& out) {
                                                    const unsigned char bytes[] = {0, 0, 0, 1, 7};
                                                    out.write(bytes, 5);
                                                    throw std::runtime_error("stop");
                                                }),
                     std::runtime_error);
        EXPECT_EQ(test::read_file(path("out.gz")), before);
        EXPECT_TRUE(other_files({"out.gz"}).empty());
    }
}

// The temporary file made before a failure of the constructor goes too.
TEST_F(Write_record_file, AStagedFileThatCannotBeLockedLeavesNoTemporaryFile) {
    Writing::system_calls = {::fsync, ::close, failing_flock, ::ftruncate};
    try {
        fill(path("out.rec"), IO::write, {1});
        ADD_FAILURE() << "no failure";
    } catch (const IO::exception& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("[IO::Staged_file::Staged_file()] - Error: [IO error] - "
                             "Description: [Cannot lock [" +
                                 dir + "/.recpack-",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("], error 37 (No locks available)]"), std::string::npos) << text;
    }
    Writing::system_calls = saved;
    EXPECT_TRUE(other_files({}).empty());
}

// A rollback that fails too is part of the message: the file keeps a tail.
TEST_F(Write_record_file, AFailedCutBackReachesTheMessage) {
    fill(path("out.rec"), IO::write, {1});
    Writing::system_calls = {failing_fsync, ::close, ::flock, failing_ftruncate};
    test::expect_io_exception(
        [&] { fill(path("out.rec"), IO::append, {2}); }, 1,
        "[IO::Appender::commit()] - Error: [IO error] - Description: [Cannot sync [" +
            path("out.rec") +
            "], error 5 (Input/output error); cannot cut it back to 5 bytes, error 5 "
            "(Input/output error)]");
    Writing::system_calls = saved;
}

// SIGTERM while a run commits, with the signals held after the commit as
// recpack holds them: before the commit point the run is undone and the
// process dies by the signal; after it (the directory's sync follows a
// replacing rename) the run ends as the success it is, status 0.
TEST_F(Write_record_file, ASignalAfterTheCommitNoLongerEndsTheRun) {
    struct Row {
        const char* name;
        IO::mode_t mode;
        bool existing;
        int (*fsync)(int);
        bool committed;
    };
    const Row rows[] = {
        {"out.gz", IO::write, true, signal_at_file_sync, false},
        {"out.gz", IO::write, true, signal_at_directory_sync, true},
        {"new.rec", IO::write, false, signal_at_directory_sync, true},
        {"out.gz", IO::append, true, signal_at_file_sync, false},
        {"new.rec", IO::append, false, signal_at_directory_sync, false},
    };
    for (const Row& row : rows) {
        const std::string file = path(row.name);
        std::filesystem::remove(file);
        if (row.existing) fill(file, IO::write, {1});
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Writing::system_calls.fsync = row.fsync;
            try {
                fill(file, row.mode, {2}, Writing::After_commit::signals_held);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string label = std::string(row.name) + (row.mode == IO::append ? " -a" : "") +
                                  (row.fsync == signal_at_file_sync ? ", file" : ", directory");
        if (row.committed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label << ": " << status;
            EXPECT_EQ(dump(file), "02\n") << label;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
                << label << ": " << status;
            if (row.existing)
                EXPECT_EQ(dump(file), "01\n") << label;
            else
                EXPECT_FALSE(std::filesystem::exists(file)) << label;
        }
        EXPECT_TRUE(other_files({"out.gz", "new.rec"}).empty()) << label;
    }
}

}  // namespace
