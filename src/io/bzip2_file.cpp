#include "io/bzip2_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "system/exception.h"

namespace IO {
namespace bzip2 {

namespace {

const char* code_name(int code) {
    switch (code) {
        case BZ_SEQUENCE_ERROR:
            return "BZ_SEQUENCE_ERROR";
        case BZ_PARAM_ERROR:
            return "BZ_PARAM_ERROR";
        case BZ_MEM_ERROR:
            return "BZ_MEM_ERROR";
        case BZ_DATA_ERROR:
            return "BZ_DATA_ERROR";
        case BZ_DATA_ERROR_MAGIC:
            return "BZ_DATA_ERROR_MAGIC";
        case BZ_IO_ERROR:
            return "BZ_IO_ERROR";
        case BZ_UNEXPECTED_EOF:
            return "BZ_UNEXPECTED_EOF";
        case BZ_OUTBUFF_FULL:
            return "BZ_OUTBUFF_FULL";
        case BZ_CONFIG_ERROR:
            return "BZ_CONFIG_ERROR";
        default:
            return "Unknown";
    }
}

std::string coded(int code) {
    return std::to_string(code) + ": " + code_name(code);
}

constexpr int block_size = 9;
constexpr int work_factor = 30;
// BZ2_bzWrite takes a signed int length.
constexpr unsigned int max_write_chunk = 1u << 30;

}  // namespace

File::File(const std::string& path, mode_t mode)
    : path(path), file(nullptr), bzfile(nullptr), mode(mode), closed(false), finished(false) {
    const char* how = mode == IO::read ? "r" : mode == IO::append ? "a" : "w";
    errno = 0;
    file = std::fopen(path.c_str(), how);
    if (file == nullptr) {
        const int error = errno;
        throw System::exception("IO::bzip2::File::File()", "IO error",
                                "Cannot open [" + path + "] in " + mode_name(mode) + ", error " +
                                    std::to_string(error) + " (" + std::strerror(error) + ")");
    }
    int status = BZ_OK;
    if (mode != IO::read) {
        bzfile = BZ2_bzWriteOpen(&status, file, block_size, 0, work_factor);
        if (status != BZ_OK || bzfile == nullptr) {
            if (bzfile != nullptr) BZ2_bzWriteClose(&status, bzfile, 0, nullptr, nullptr);
            std::fclose(file);
            throw System::exception(
                "IO::bzip2::File::File()", "IO error",
                "Cannot BZ2_bzWriteOpen [" + path + "], error " + std::to_string(status));
        }
        return;
    }
    bzfile = BZ2_bzReadOpen(&status, file, 0, 0, nullptr, 0);
    if (status != BZ_OK || bzfile == nullptr) {
        if (bzfile != nullptr) BZ2_bzReadClose(&status, bzfile);
        std::fclose(file);
        throw System::exception(
            "IO::bzip2::File::File()", "IO error",
            "Cannot BZ2_bzReadOpen [" + path + "], error " + std::to_string(status));
    }
}

File::~File() {
    close();
}

void File::fail_read(const std::string& description) {
    throw System::exception("IO::bzip2::File::read()", "IO error", description);
}

// Opens the read handle of the stream that follows, handing it the `carried`
// bytes already taken from the file. Returns false when there is no further
// stream: nothing carried and nothing left in the file.
bool File::open_next_stream(int carried) {
    if (carried == 0) {
        // libbz2 takes input 5000 bytes at a time, so a stream whose end falls
        // on that boundary leaves nothing carried although more may follow.
        const int next = std::fgetc(file);
        if (next == EOF) {
            if (std::ferror(file) == 0) return false;
            finished = true;
            fail_read("Cannot read the next stream. Error bz2: " + coded(BZ_IO_ERROR));
        }
        std::ungetc(next, file);
    }
    int status = BZ_OK;
    bzfile = BZ2_bzReadOpen(&status, file, 0, 0, carried > 0 ? unused : nullptr, carried);
    if (status != BZ_OK || bzfile == nullptr) {
        if (bzfile != nullptr) BZ2_bzReadClose(&status, bzfile);
        bzfile = nullptr;
        std::fclose(file);
        closed = true;
        throw System::exception("IO::bzip2::File::File()", "IO error",
                                "Cannot BZ2_bzReadOpen [" + path + "], error " + coded(status));
    }
    return true;
}

unsigned int File::read(unsigned char* buffer, unsigned int length) {
    if (finished) {
        close();
        return 0;
    }
    if (closed || length == 0) return 0;

    unsigned int got = 0;
    for (;;) {
        const int ask =
            static_cast<int>(std::min(length - got, static_cast<unsigned int>(BZ_MAX_UNUSED)));
        int status = BZ_OK;
        const int n = BZ2_bzRead(&status, bzfile, buffer + got, ask);
        if (n > 0) got += static_cast<unsigned int>(n);

        if (status == BZ_OK) {
            if (got == length) return got;
            continue;
        }
        if (status != BZ_STREAM_END) {
            finished = true;
            fail_read("Cannot read the amount of data requested. Read " + std::to_string(got) +
                      "B out of " + std::to_string(length) +
                      "B requested. Error bz2: " + coded(status));
        }

        void* tail = nullptr;
        int carried = 0;
        BZ2_bzReadGetUnused(&status, bzfile, &tail, &carried);
        if (status != BZ_OK) {
            finished = true;
            fail_read("Cannot get the unused data. Error bz2: " + coded(status));
        }
        // The carried bytes live in the handle: copy them before releasing it.
        std::memcpy(unused, tail, static_cast<std::size_t>(carried));
        BZ2_bzReadClose(&status, bzfile);
        bzfile = nullptr;
        if (status != BZ_OK) {
            finished = true;
            fail_read("Cannot properly close file after BZ_STREAM_END was detected. Error bz2: " +
                      coded(status));
        }

        if (open_next_stream(carried)) {
            if (got == length) return got;
            continue;
        }
        if (got == 0 || got == length) {
            finished = true;
            return got;
        }
        std::fclose(file);
        closed = true;
        fail_read("Could not read the amount of data requested because EOF reached. Read " +
                  std::to_string(got) + "B out of " + std::to_string(length) + "B requested");
    }
}

void File::write(const unsigned char* buffer, unsigned int length) {
    unsigned int done = 0;
    do {
        const int chunk = static_cast<int>(std::min(length - done, max_write_chunk));
        int status = BZ_SEQUENCE_ERROR;
        errno = 0;
        // After close the handle is gone: refuse without touching it.
        if (!closed && bzfile != nullptr)
            BZ2_bzWrite(&status, bzfile, const_cast<unsigned char*>(buffer + done), chunk);
        else if (!closed)
            status = BZ_PARAM_ERROR;
        if (status != BZ_OK) {
            // BZ_IO_ERROR is a failed write(2): its errno is the cause.
            const int error = errno;
            const std::string cause =
                status == BZ_IO_ERROR && error != 0
                    ? ", error " + std::to_string(error) + " (" + std::strerror(error) + ")"
                    : std::string();
            throw System::exception("IO::bzip2::File::write()", "IO error",
                                    "Error while writing " + std::to_string(length) +
                                        " bytes of data. Error bz2: " + coded(status) + cause);
        }
        done += static_cast<unsigned int>(chunk);
    } while (done < length);
}

void File::seekg(unsigned int count) noexcept {
    if (finished) return;
    unsigned char scratch[BZ_MAX_UNUSED];
    unsigned int skipped = 0;
    try {
        while (skipped < count) {
            const unsigned int n =
                read(scratch, std::min(count - skipped, static_cast<unsigned int>(BZ_MAX_UNUSED)));
            if (n == 0) break;
            skipped += n;
        }
    } catch (...) {
        // A failure (or the allocation of its message) ends the skip; the
        // object keeps the state read() left.
    }
}

bool File::close() noexcept {
    if (closed) return true;
    int status = BZ_OK;
    if (bzfile != nullptr) {
        if (mode == IO::read) {
            BZ2_bzReadClose(&status, bzfile);
        } else {
            BZ2_bzWriteClose(&status, bzfile, 0, nullptr, nullptr);
            // After a failed write libbz2 returns BZ_IO_ERROR here without
            // freeing the handle; abandoning it frees it and writes nothing.
            if (status == BZ_IO_ERROR) {
                std::clearerr(file);
                int abandoned = BZ_OK;
                BZ2_bzWriteClose(&abandoned, bzfile, 1, nullptr, nullptr);
            }
        }
        bzfile = nullptr;
    }
    const bool flushed = std::fclose(file) == 0;
    closed = true;
    return status == BZ_OK && flushed;
}

}  // namespace bzip2
}  // namespace IO
