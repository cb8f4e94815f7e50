/*
 * Reads bytes from a descriptor up to a fixed limit, counting them in an offset that read() and
 * skip() both advance. Regular files are skipped by seeking, others through Byte_source::skip().
 */
#include "io/descriptor_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "io/interrupt_check.h"

namespace IO {

namespace {

bool is_regular(int descriptor) noexcept {
    struct stat status;
    return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

Descriptor_source::Descriptor_source(Descriptor descriptor, std::uint64_t limit) noexcept
    : descriptor(std::move(descriptor)),
      limit(limit),
      regular(is_regular(this->descriptor.get())) {}

std::size_t Descriptor_source::read(unsigned char* buffer, std::size_t max) {
    // At the limit this gives 0, which looks the same as end of file.
    max = static_cast<std::size_t>(std::min<std::uint64_t>(max, limit - offset));
    if (max == 0) return 0;
    for (;;) {
        const ssize_t got = ::read(descriptor.get(), buffer, max);
        if (got >= 0) {
            offset += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR || is_interrupted()) throw Read_failure(errno);
    }
}

std::uint64_t Descriptor_source::skip(std::uint64_t count) {
    count = std::min(count, limit - offset);
    if (!regular) return Byte_source::skip(count);
    struct stat status;
    const off_t at = ::lseek(descriptor.get(), 0, SEEK_CUR);
    if (at < 0 || ::fstat(descriptor.get(), &status) != 0) return Byte_source::skip(count);
    // lseek would go past the end without complaint, so the step is cut to what the file holds:
    // count 100 with 50 bytes left moves 50 and returns 50.
    const auto left = static_cast<std::uint64_t>(std::max<off_t>(status.st_size - at, 0));
    const std::uint64_t step = std::min(count, left);
    if (::lseek(descriptor.get(), static_cast<off_t>(step), SEEK_CUR) < 0)
        throw Read_failure(errno);
    offset += step;
    return step;
}

int Descriptor_source::get_descriptor() const noexcept {
    // Regular files give -1, as Replay_source does while it still has peeked bytes.
    return regular ? -1 : descriptor.get();
}

}  // namespace IO
