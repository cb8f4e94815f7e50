// The commit steps of write_record_file under injected failures: fsync and
// close replaced through IO::system_calls, so EIO comes when asked.
#include "writing/write_record_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "recpack_fixture.h"
#include "writing/system_calls.h"

namespace {

using test::kinds;

int failing_close(int descriptor) {
    ::close(descriptor);
    errno = EIO;
    return -1;
}

int failing_fsync(int) {
    errno = EIO;
    return -1;
}

int failing_flock(int, int) {
    errno = ENOLCK;
    return -1;
}

int failing_ftruncate(int, off_t) {
    errno = EIO;
    return -1;
}

// Puts the real calls back whatever the test does.
class Write_record_file : public test::Recpack_test {
protected:
    void TearDown() override {
        IO::system_calls = saved;
        test::Recpack_test::TearDown();
    }

    void fill(const std::string& file, IO::mode_t mode, const test::Bytes& record) {
        IO::write_record_file(file, mode, [&](IO::File& out) {
            const test::Bytes bytes = test::record(record);
            out.write(bytes.data(), static_cast<unsigned>(bytes.size()));
        });
    }

    const IO::System_calls saved = IO::system_calls;
};

TEST_F(Write_record_file, AFailingSyncOrCloseFailsTheRunAndKeepsTheFile) {
    struct Fault {
        const char* name;
        IO::System_calls calls;
        const char* step;
    };
    const Fault faults[] = {
        {"fsync", {failing_fsync, ::close, ::flock, ::ftruncate}, "Cannot sync ["},
        {"close", {::fsync, failing_close, ::flock, ::ftruncate}, "Cannot close ["},
    };
    for (const char* kind : kinds) {
        for (const Fault& fault : faults) {
            for (const IO::mode_t mode : {IO::write, IO::append}) {
                IO::system_calls = saved;
                fill(path(kind), IO::write, {1});
                const std::string before = test::read_file(path(kind));
                IO::system_calls = fault.calls;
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
                IO::system_calls = saved;
                EXPECT_EQ(test::read_file(path(kind)), before) << kind << fault.name << mode;
                EXPECT_EQ(dump(path(kind)), "01\n");
                EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2"}).empty());
            }
        }
    }
}

// A file the failing append created is gone again.
TEST_F(Write_record_file, AFailedAppendRemovesTheFileItCreated) {
    IO::system_calls = {failing_fsync, ::close, ::flock, ::ftruncate};
    EXPECT_THROW(fill(path("new.gz"), IO::append, {3}), IO::exception);
    IO::system_calls = saved;
    EXPECT_FALSE(std::filesystem::exists(path("new.gz")));
}

// What `fill` throws leaves as thrown, after the file is put back.
TEST_F(Write_record_file, AFailureOfTheFillerPassesThrough) {
    for (const IO::mode_t mode : {IO::write, IO::append}) {
        fill(path("out.gz"), IO::write, {1});
        const std::string before = test::read_file(path("out.gz"));
        EXPECT_THROW(IO::write_record_file(path("out.gz"), mode,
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
    IO::system_calls = {::fsync, ::close, failing_flock, ::ftruncate};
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
    IO::system_calls = saved;
    EXPECT_TRUE(other_files({}).empty());
}

// A rollback that fails too is part of the message: the file keeps a tail.
TEST_F(Write_record_file, AFailedCutBackReachesTheMessage) {
    fill(path("out.rec"), IO::write, {1});
    IO::system_calls = {failing_fsync, ::close, ::flock, failing_ftruncate};
    test::expect_io_exception(
        [&] { fill(path("out.rec"), IO::append, {2}); }, 1,
        "[IO::Appender::commit()] - Error: [IO error] - Description: [Cannot sync [" +
            path("out.rec") +
            "], error 5 (Input/output error); cannot cut it back to 5 bytes, error 5 "
            "(Input/output error)]");
    IO::system_calls = saved;
}

}  // namespace
