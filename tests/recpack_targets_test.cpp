// recpack on the targets a user may name: symbolic links, FIFOs, devices,
// directories, long names, files with a mode, an owner or other links, and
// places an unprivileged user may write only in part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "recpack_fixture.h"

namespace {

using test::kinds;

// Numeric ids, so no lookup in the user database is needed.
const uid_t nobody = 65534;
const gid_t nogroup = 65534;

class Recpack_targets : public test::Recpack_test {
protected:
    // Counterpart of pack that starts recpack under the ids above. Switching user takes root, so
    // callers check geteuid first.
    test::Run_result pack_as_nobody(const std::string& file, const std::string& input,
                                    bool append) {
        test::Child_options options;
        options.input = input;
        options.user = nobody;
        options.group = nogroup;
        std::vector<std::string> args = {"recpack", file};
        if (append) args.push_back("-a");
        test::Child child(test::recpack, args, options);
        return child.wait();
    }
};

// Builds the complete error text for an exact comparison, so extra output or a missing newline
// fails as well. An operation "X" with description "Y" gives "[X] - Error: [IO error] -
// Description: [Y]" and a newline.
std::string error_line(const std::string& operation, const std::string& description) {
    return "[" + operation + "] - Error: [IO error] - Description: [" + description + "]\n";
}

// Goes through one link and through a chain of two: sub/chain-out.rec leads to link-out.rec, which
// leads to out.rec. Both modes must reach the final file and leave the links as links.
TEST_F(Recpack_targets, SymbolicLinksAreWrittenThrough) {
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    for (const char* kind : kinds) {
        const std::string data = kind;
        const std::string link = std::string("link-") + kind;
        const std::string chain = std::string("sub/chain-") + kind;
        ASSERT_EQ(::symlink(data.c_str(), path(link).c_str()), 0);
        // A relative link target is resolved from the directory holding the link, so the chain
        // inside sub needs "../" to reach the first link.
        ASSERT_EQ(::symlink(("../" + link).c_str(), path(chain).c_str()), 0);

        // A dangling link names the file to create.
        for (const bool append : {true, false}) {
            // Leaves the link dangling for each mode. In the first round there is no file yet, and
            // remove then just returns false.
            std::filesystem::remove(path(data));
            ASSERT_EQ(pack(path(link), "01\n", append).status, 0) << kind << append;
            EXPECT_EQ(dump(path(data)), "01\n") << kind;
        }
        // Without the append flag this replaces the "01" left by the loop above, so the dump below
        // starts at "02".
        ASSERT_EQ(pack(path(chain), "02\n").status, 0) << kind;
        ASSERT_EQ(pack(path(chain), "03\n", true).status, 0) << kind;
        ASSERT_EQ(pack(path(link), "04\n", true).status, 0) << kind;
        EXPECT_EQ(dump(path(data)), "02\n03\n04\n") << kind;
        // A rename onto the link's own name would have turned it into a regular file.
        EXPECT_TRUE(std::filesystem::is_symlink(path(link))) << kind;
        EXPECT_TRUE(std::filesystem::is_symlink(path(chain))) << kind;
    }
    EXPECT_TRUE(other_files({"sub", "out.rec", "out.gz", "out.bz2", "link-out.rec", "link-out.gz",
                             "link-out.bz2"})
                    .empty());
    // other_files does not descend into sub, so its entries are counted here: one chain link for
    // each kind, and no temporary file left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("sub")),
                            std::filesystem::directory_iterator()),
              3);
}

// The read end of the FIFO at `fifo`, open before the writer comes (so the
// writer never waits) and read once it is gone: what it sent, which must fit
// in the pipe's buffer. A FIFO replaced by a file gives nothing.
class Fifo_reader {
public:
    // With O_NONBLOCK, opening the read end returns at once even though no writer exists.
    // recpack's own open then finds a reader waiting.
    explicit Fifo_reader(const std::string& fifo)
        : descriptor(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Fifo_reader() { ::close(descriptor); }
    std::string take() {
        std::string received;
        char buffer[4096];
        // Call this only after the writer has exited: read then drains the buffer and returns 0.
        // An error, -1, ends the loop too.
        for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(got));
        return received;
    }

private:
    int descriptor;
};

// A FIFO holds no earlier contents, so replacing and appending must both send the same complete
// stream through it.
TEST_F(Recpack_targets, FifosAndDevicesAreWrittenInPlace) {
    for (const char* kind : kinds) {
        const std::string fifo = std::string("fifo-") + kind;
        ASSERT_EQ(::mkfifo(path(fifo).c_str(), 0600), 0);
        for (const bool append : {false, true}) {
            // Must be opened before pack runs, as pack returns only once recpack has finished. A
            // fresh reader for each mode keeps the rounds apart.
            Fifo_reader reader(path(fifo));
            const auto result = pack(path(fifo), "0A0B\n\n", append);
            EXPECT_EQ(result.status, 0) << result.err;
            // Copies the received bytes to a regular file named for the kind, which recdump can
            // then open like any other record file.
            test::write_file(path(kind), reader.take());
            // The blank second line must come back as well, so an empty record survives the trip.
            EXPECT_EQ(dump(path(kind)), "0A0B\n\n") << kind << append;
            EXPECT_TRUE(S_ISFIFO(test::status_of(path(fifo)).st_mode));
        }
    }
    EXPECT_TRUE(
        other_files({"fifo-out.rec", "fifo-out.gz", "fifo-out.bz2", "out.rec", "out.gz", "out.bz2"})
            .empty());
}

// Device nodes of the test's own: a recpack that replaced its target must
// not be able to replace the machine's /dev/null or /dev/full.
TEST_F(Recpack_targets, DevicesAreWrittenInPlace) {
    // On Linux, device 1:3 discards what is written and 1:7 fails each write with ENOSPC. Making
    // device nodes takes privilege, so the test is skipped where mknod is refused.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        ::mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make device nodes here: " << std::strerror(errno);
    for (const bool append : {false, true}) {
        EXPECT_EQ(pack(path("null"), "01\n", append).status, 0);
        const auto full = pack(path("full"), "01\n", append);
        // The write error has to reach the exit status; data that did not fit must not pass for
        // success.
        EXPECT_EQ(full.status, 2);
        EXPECT_NE(full.err.find("error 28 (No space left on device)"), std::string::npos)
            << full.err;
        // Checked after the failed write as well, since error cleanup must not remove or replace
        // the node.
        for (const char* device : {"null", "full"})
            EXPECT_TRUE(S_ISCHR(test::status_of(path(device)).st_mode)) << device << append;
    }
    EXPECT_TRUE(other_files({"null", "full"}).empty());
}

// The operation named in the message tells the two paths apart: replacing fails in Staged_file,
// appending in Appender. Each must give the system's own cause.
TEST_F(Recpack_targets, DirectoriesAndMissingPlacesAreRefusedWithTheirCause) {
    ASSERT_EQ(::mkdir(path("d.gz").c_str(), 0755), 0);
    EXPECT_EQ(pack(path("d.gz"), "01\n").err,
              error_line("IO::Staged_file::Staged_file()",
                         "Cannot write [" + path("d.gz") + "], error 21 (Is a directory)"));
    EXPECT_EQ(pack(path("d.gz"), "01\n", true).err,
              error_line("IO::Appender::Appender()",
                         "Cannot write [" + path("d.gz") + "], error 21 (Is a directory)"));
    // The parent directories do not exist. Replacing fails when creating its temporary file,
    // appending when creating the target itself.
    const std::string nowhere = path("no/such/dir/x.rec");
    EXPECT_EQ(pack(nowhere, "01\n").err,
              error_line("IO::Staged_file::Staged_file()",
                         "Cannot create a temporary file beside [" + nowhere +
                             "], error 2 (No such file or directory)"));
    EXPECT_EQ(pack(nowhere, "01\n", true).err,
              error_line("IO::Appender::Appender()",
                         "Cannot create [" + nowhere + "], error 2 (No such file or directory)"));
    // A link that points to itself, so resolving it ends in ELOOP, error 40 on Linux.
    ASSERT_EQ(::symlink("loop", path("loop").c_str()), 0);
    const auto loop = pack(path("loop"), "01\n");
    EXPECT_EQ(loop.status, 2);
    EXPECT_NE(loop.err.find("error 40 (Too many levels of symbolic links)"), std::string::npos)
        << loop.err;
    // Refused runs leave nothing behind, and the missing "no" directory was not created on the
    // way.
    EXPECT_TRUE(other_files({"d.gz", "loop"}).empty());
}

TEST_F(Recpack_targets, NamesOfTheLongestLengthWork) {
    for (const char* suffix : {".rec", ".gz", "bz2"}) {
        // Pads the name to exactly 255 bytes, the usual limit for one name on Linux: ".rec" takes
        // 251 letters before it. A temporary name made by lengthening the target's name would be
        // too long here.
        const std::string name = std::string(255 - std::strlen(suffix), 'n') + suffix;
        const auto replaced = pack(path(name), "01\n");
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        const auto appended = pack(path(name), "02\n", true);
        EXPECT_EQ(appended.status, 0) << appended.err;
        EXPECT_EQ(dump(path(name)), "01\n02\n") << suffix;
        EXPECT_TRUE(other_files({name}).empty());
        std::filesystem::remove(path(name));
    }
}

// Replacing makes a new file, so the old one's mode and ownership have to be carried over to it.
// Mode 0444 also covers a target without write permission, and 02750 one with the set-group-ID
// bit.
TEST_F(Recpack_targets, ReplaceKeepsModeOwnerAndGroup) {
    struct Kept {
        unsigned mode;
        bool as_nobody;
    };
    const bool root = ::geteuid() == 0;
    for (const Kept kept :
         {Kept{0640, false}, Kept{0444, false}, Kept{0604, true}, Kept{02750, true}}) {
        // Giving a file to another user takes root; otherwise only the first two cases run.
        if (kept.as_nobody && !root) continue;
        for (const char* kind : kinds) {
            ASSERT_EQ(pack(path(kind), "01\n").status, 0);
            if (kept.as_nobody) {
                // Comes before chmod because changing the owner can clear the set-group-ID bit
                // that 02750 needs.
                ASSERT_EQ(::chown(path(kind).c_str(), nobody, nogroup), 0);
            }
            ASSERT_EQ(::chmod(path(kind).c_str(), kept.mode), 0);
            const struct stat before = test::status_of(path(kind));
            ASSERT_EQ(pack(path(kind), "02\n").status, 0);
            const struct stat after = test::status_of(path(kind));
            // The mask 07777 includes the special bits; with 0777 the loss of set-group-ID in
            // 02750 would go unnoticed.
            EXPECT_EQ(after.st_mode & 07777, kept.mode) << kind;
            EXPECT_EQ(after.st_uid, before.st_uid) << kind;
            EXPECT_EQ(after.st_gid, before.st_gid) << kind;
            // A different inode number shows that a new file took the name, instead of the old one
            // being rewritten in place.
            EXPECT_NE(after.st_ino, before.st_ino) << kind << ": not replaced";
            EXPECT_EQ(dump(path(kind)), "02\n") << kind;
        }
    }
    const unsigned made = test::status_of(path("out.rec")).st_mode & 0777;
    // With no old file there is no mode to keep, so the umask decides.
    std::filesystem::remove(path("out.rec"));
    const mode_t mask = ::umask(027);
    ASSERT_EQ(pack(path("out.rec"), "03\n").status, 0);
    ::umask(mask);
    // 0666 with the bits of 027 cleared leaves 0640.
    EXPECT_EQ(test::status_of(path("out.rec")).st_mode & 0777, 0640u) << made;
}

// Replacing gives the target a new file: its other names keep the old
// contents, as after mv. Appending writes the one file all names share.
TEST_F(Recpack_targets, OtherHardLinksKeepTheOldContentsOfAReplacedFile) {
    ASSERT_EQ(pack(path("a.rec"), "01\n").status, 0);
    ASSERT_EQ(::link(path("a.rec").c_str(), path("b.rec").c_str()), 0);
    // Appending keeps the inode, so the new record shows up under b.rec too.
    ASSERT_EQ(pack(path("a.rec"), "02\n", true).status, 0);
    EXPECT_EQ(dump(path("b.rec")), "01\n02\n");
    ASSERT_EQ(pack(path("a.rec"), "03\n").status, 0);
    EXPECT_EQ(dump(path("a.rec")), "03\n");
    EXPECT_EQ(dump(path("b.rec")), "01\n02\n");
}

// Appending needs write permission on the file, while replacing needs it on the directory. The
// test sets these apart by giving nobody the files but not the folder.
TEST_F(Recpack_targets, AnUnprivilegedUserAppendsWhereTheFileAllowsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run recpack as another user";
    // A checkout in a private folder (mktemp -d) keeps other users from the binary.
    for (std::filesystem::path folder = std::filesystem::path(RECPACK_BINARY).parent_path();
         folder.has_relative_path(); folder = folder.parent_path())
        if ((test::status_of(folder.string()).st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << "other users cannot reach " << folder;
    // The directory is root's: nobody may not create files in it.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    for (const char* kind : kinds) {
        ASSERT_EQ(pack(path(kind), "01\n").status, 0);
        ASSERT_EQ(::chown(path(kind).c_str(), nobody, nogroup), 0);
        const auto appended = pack_as_nobody(path(kind), "02\n", true);
        EXPECT_EQ(appended.status, 0) << kind << ": " << appended.err;
        // Write-only: appended to unchecked, since it cannot be read.
        ASSERT_EQ(::chmod(path(kind).c_str(), 0200), 0);
        const auto write_only = pack_as_nobody(path(kind), "03\n", true);
        EXPECT_EQ(write_only.status, 0) << kind << ": " << write_only.err;
        // The dump runs as root, which can read the file in spite of mode 0200.
        EXPECT_EQ(dump(path(kind)), "01\n02\n03\n") << kind;

        const auto replaced = pack_as_nobody(path(kind), "04\n", false);
        EXPECT_EQ(replaced.status, 2);
        EXPECT_EQ(replaced.err, error_line("IO::Staged_file::Staged_file()",
                                           "Cannot create a temporary file beside [" + path(kind) +
                                               "], error 13 (Permission denied)"));
        // nobody still owns the file, but without a write bit the owner is refused as well.
        ASSERT_EQ(::chmod(path(kind).c_str(), 0444), 0);
        const auto read_only = pack_as_nobody(path(kind), "05\n", true);
        EXPECT_EQ(read_only.status, 2);
        EXPECT_EQ(read_only.err, error_line("IO::Appender::Appender()",
                                            "Cannot open [" + path(kind) +
                                                "] for appending, error 13 (Permission denied)"));
        // Neither refused run may have changed the contents: "04" and "05" are absent.
        EXPECT_EQ(dump(path(kind)), "01\n02\n03\n") << kind;
    }
    // In a directory of its own, nobody replaces its read-only file.
    ASSERT_EQ(::mkdir(path("own").c_str(), 0755), 0);
    // Owning the directory lets nobody create the temporary file and rename it over the target.
    ASSERT_EQ(::chown(path("own").c_str(), nobody, nogroup), 0);
    const std::string own = path("own/r.gz");
    ASSERT_EQ(pack_as_nobody(own, "06\n", false).status, 0);
    ASSERT_EQ(::chmod(own.c_str(), 0444), 0);
    // The old file's mode 0444 does not stand in the way, since a rename checks the directory's
    // permissions.
    const auto replaced = pack_as_nobody(own, "07\n", false);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(dump(own), "07\n");
    // The new file takes over the read-only mode, as in the test that replaces files as root.
    EXPECT_EQ(test::status_of(own).st_mode & 0777, 0444u);
    EXPECT_EQ(test::status_of(own).st_uid, nobody);
    EXPECT_TRUE(other_files({"out.rec", "out.gz", "out.bz2", "own"}).empty());
}

}  // namespace
