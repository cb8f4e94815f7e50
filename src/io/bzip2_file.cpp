#include "io/bzip2_file.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "io/bzip2_pipeline.h"
#include "io/bzip2_reader.h"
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
    // One thread at a time touches the stream (the reading thread while it
    // lives, else the owner): spare stdio the locks glibc takes once the
    // process has a second thread.
    __fsetlocking(file, FSETLOCKING_BYCALLER);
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
    // Read from the pipeline's own buffers, not through stdio's.
    std::setvbuf(file, nullptr, _IONBF, 0);
}

File::~File() {
    close();
}

void File::fail_read(const std::string& description) {
    throw System::exception("IO::bzip2::File::read()", "IO error", description);
}

void File::start_reading() {
    try {
        pipeline = std::make_unique<Pipeline>(file, threads);
    } catch (const std::system_error&) {
        // No thread to be had (nothing was read): decode on this one.
        pipeline = std::make_unique<Pipeline>(file, 0);
    }
    reader = std::make_unique<Reader>(*pipeline);
}

unsigned int File::read(unsigned char* buffer, unsigned int length) {
    if (finished) {
        close();
        return 0;
    }
    if (closed || length == 0) return 0;
    if (!reader) start_reading();

    unsigned int got = 0;
    // Where libbz2's read of the moment would have begun: it read up to 5000
    // bytes at a time, and a stream end ended a read.
    unsigned int step = 0;
    for (;;) {
        got += static_cast<unsigned int>(reader->take(buffer + got, length - got));
        if (got == length) return got;
        step += (got - step) / BZ_MAX_UNUSED * BZ_MAX_UNUSED;
        const Reader::Event event = reader->advance();
        input.store(reader->consumed(), std::memory_order_relaxed);
        switch (event) {
            case Reader::Event::bytes:
                break;
            case Reader::Event::stream_end:
                step = got;
                break;
            case Reader::Event::end:
                if (got == 0) {
                    finished = true;
                    return 0;
                }
                close();
                fail_read("Could not read the amount of data requested because EOF reached. Read " +
                          std::to_string(got) + "B out of " + std::to_string(length) +
                          "B requested");
            case Reader::Event::failed:
                finished = true;
                if (reader->failed_between_streams())
                    fail_read("Cannot read the next stream. Error bz2: " + coded(reader->code()));
                fail_read("Cannot read the amount of data requested. Read " + std::to_string(step) +
                          "B out of " + std::to_string(length) +
                          "B requested. Error bz2: " + coded(reader->code()));
        }
    }
}

void File::write(const unsigned char* buffer, unsigned int length) {
    unsigned int done = 0;
    do {
        const int chunk = static_cast<int>(std::min(length - done, max_write_chunk));
        int status = BZ_SEQUENCE_ERROR;
        errno = 0;
        // A file read, or closed, has no write handle: refused as libbz2
        // refuses a read handle.
        if (!closed && mode != IO::read && bzfile != nullptr)
            BZ2_bzWrite(&status, bzfile, const_cast<unsigned char*>(buffer + done), chunk);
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
    // The threads stop before the file they read is closed.
    reader.reset();
    pipeline.reset();
    int status = BZ_OK;
    if (bzfile != nullptr) {
        BZ2_bzWriteClose(&status, bzfile, 0, nullptr, nullptr);
        // After a failed write libbz2 returns BZ_IO_ERROR here without
        // freeing the handle; abandoning it frees it and writes nothing.
        if (status == BZ_IO_ERROR) {
            std::clearerr(file);
            int abandoned = BZ_OK;
            BZ2_bzWriteClose(&abandoned, bzfile, 1, nullptr, nullptr);
        }
        bzfile = nullptr;
    }
    const bool flushed = std::fclose(file) == 0;
    closed = true;
    return status == BZ_OK && flushed;
}

}  // namespace bzip2
}  // namespace IO
