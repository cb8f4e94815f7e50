#include "io/bzip2/encoder.h"

#include <stdio_ext.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/bzip2/format.h"
#include "io/exception.h"
#include "io/unit_mark.h"
#include "system/exception.h"

namespace IO {
namespace bzip2 {

namespace {

constexpr int work_factor = 30;
// BZ2_bzWrite takes a signed int length.
constexpr std::size_t max_write_chunk = std::size_t{1} << 30;

}  // namespace

Encoder::Encoder(const std::string& path, mode_t mode, std::size_t unit, std::optional<int> level)
    : file(nullptr),
      bzfile(nullptr),
      unit(std::max<std::size_t>(unit, 1)),
      block_size(level.value_or(default_level)) {
    errno = 0;
    file = std::fopen(path.c_str(), mode == IO::append ? "a" : "w");
    if (file == nullptr) {
        const int error = errno;
        throw System::exception("IO::bzip2::File::File()", "IO error",
                                open_error_text(path, mode, error));
    }
    // Only this object touches the stream.
    __fsetlocking(file, FSETLOCKING_BYCALLER);
}

Encoder::~Encoder() {
    close();
}

void Encoder::fail(std::size_t length, int status) {
    // BZ_IO_ERROR is a failed write(2): its errno is the cause.
    const int error = errno;
    // An errno counts only for a failed write, and zero adds nothing. Callers clear it before
    // calling libbz2, so that an old error is not reported as the cause.
    const std::string cause =
        status == BZ_IO_ERROR && error != 0
            ? ", error " + std::to_string(error) + " (" + std::strerror(error) + ")"
            : std::string();
    throw System::exception("IO::bzip2::File::write()", "IO error",
                            "Error while writing " + std::to_string(length) +
                                " bytes of data. Error bz2: " + code_text(status) + cause);
}

void Encoder::begin_stream() {
    int status = BZ_OK;
    errno = 0;
    bzfile = BZ2_bzWriteOpen(&status, file, block_size, 0, work_factor);
    if (status != BZ_OK || bzfile == nullptr) {
        if (bzfile != nullptr) BZ2_bzWriteClose(&status, bzfile, 1, nullptr, nullptr);
        bzfile = nullptr;
        fail(0, status);
    }
    held = 0;
}

bool Encoder::end_stream() noexcept {
    int status = BZ_OK;
    BZ2_bzWriteClose(&status, bzfile, 0, nullptr, nullptr);
    // After a failed write libbz2 returns BZ_IO_ERROR here without freeing
    // the handle; abandoning it frees it and writes nothing.
    if (status == BZ_IO_ERROR) {
        // libbz2 refuses to work on a stream whose error flag is set, even to abandon it.
        std::clearerr(file);
        int abandoned = BZ_OK;
        BZ2_bzWriteClose(&abandoned, bzfile, 1, nullptr, nullptr);
    }
    bzfile = nullptr;
    return status == BZ_OK;
}

void Encoder::begin_record(std::uint64_t size) {
    if (closed || failed) fail(0, BZ_SEQUENCE_ERROR);
    // The check comes before the record is written, so a record is not split between two units.
    if (bzfile != nullptr && unit_mark::starts_unit(held, size, unit)) {
        errno = 0;
        if (!end_stream()) {
            // Set before throwing: later writes are then refused, and close() returns false.
            failed = true;
            fail(0, BZ_IO_ERROR);
        }
    }
    if (bzfile != nullptr) return;
    errno = 0;
    // The mark goes to the file directly, outside any compressed stream. libbz2 writes through the
    // same FILE, so the order is kept.
    if (std::fwrite(unit_mark::bzip2, 1, sizeof unit_mark::bzip2, file) !=
        sizeof unit_mark::bzip2) {
        failed = true;
        fail(0, BZ_IO_ERROR);
    }
    begin_stream();
}

void Encoder::write(const unsigned char* buffer, std::size_t length) {
    if (!closed && !failed && bzfile == nullptr) begin_stream();
    held += length;
    std::size_t done = 0;
    // The body runs once even for a length of 0, so a closed or failed encoder still reports an
    // error. Larger buffers are split: 2.5 GiB goes out as 1, 1 and 0.5 GiB.
    do {
        const int chunk = static_cast<int>(std::min(length - done, max_write_chunk));
        int status = BZ_SEQUENCE_ERROR;
        errno = 0;
        if (!closed && !failed)
            BZ2_bzWrite(&status, bzfile, const_cast<unsigned char*>(buffer + done), chunk);
        if (status != BZ_OK) fail(length, status);
        done += static_cast<std::size_t>(chunk);
    } while (done < length);
}

bool Encoder::close() noexcept {
    // Later calls do nothing and return true; a failure shows in the first call's result alone.
    if (closed) return true;
    closed = true;
    bool good = !failed;
    // No data at all is still one (empty) stream.
    if (good && bzfile == nullptr) {
        try {
            begin_stream();
        } catch (...) {
            good = false;
        }
    }
    if (bzfile != nullptr && !end_stream()) good = false;
    // fclose() stands first so that it runs whatever happened before. It flushes the last buffered
    // bytes, so a full disk may show only here.
    return std::fclose(file) == 0 && good;
}

}  // namespace bzip2
}  // namespace IO
