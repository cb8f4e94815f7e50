#include "io/plain_decoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "io/exception.h"

namespace IO {

Plain_decoder::Plain_decoder(Byte_source& source)
    : source(source), buffer(new unsigned char[buffer_size]) {}

std::size_t Plain_decoder::read(unsigned char* to, std::size_t length) {
    if (finished || length == 0) return 0;
    std::size_t got = 0;
    int error = 0;
    while (got < length) {
        if (start == end) {
            // Large requests go straight to the caller's buffer.
            const bool direct = length - got >= buffer_size;
            std::size_t n = 0;
            try {
                n = direct ? source.read(to + got, length - got)
                           : source.read(buffer.get(), buffer_size);
            } catch (const Read_failure& failure) {
                error = failure.error_number;
                break;
            }
            if (n == 0) break;
            if (direct) {
                got += n;
                continue;
            }
            start = 0;
            end = n;
        }
        const std::size_t n = std::min(length - got, end - start);
        std::memcpy(to + got, buffer.get() + start, n);
        start += n;
        got += n;
    }
    delivered.fetch_add(got, std::memory_order_relaxed);
    if (got == length) return length;
    finished = true;
    if (error == 0 && (got == 0 || salvage)) return got;
    std::string description = short_read_text(got, length);
    if (error == 0) throw data_end("IO::File::read()", description);
    description += ", error " + std::to_string(error) + " (" + std::strerror(error) + ")";
    throw IO::exception("IO::File::read()", "IO error", description, 1);
}

std::uint64_t Plain_decoder::skip(std::uint64_t count) {
    if (finished) return 0;
    const auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(count, end - start));
    start += buffered;
    std::uint64_t done = buffered;
    if (done < count) {
        try {
            done += source.skip(count - done);
        } catch (const Read_failure& failure) {
            finished = true;
            delivered.fetch_add(done, std::memory_order_relaxed);
            const int error = failure.error_number;
            throw IO::exception("IO::File::read()", "IO error",
                                short_read_text(done, count) + ", error " + std::to_string(error) +
                                    " (" + std::strerror(error) + ")",
                                1);
        }
    }
    delivered.fetch_add(done, std::memory_order_relaxed);
    if (done < count) finished = true;
    return done;
}

}  // namespace IO
