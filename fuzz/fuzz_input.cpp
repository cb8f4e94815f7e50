/*
 * Reads the data through IO::File until an exception ends it, then holds the bytes and the kind of
 * ending against a one-shot decode. The size of the request that ended the reading is carried
 * along, as it bounds how much valid data may be left undelivered.
 */
#include "fuzz_input.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "io/exception.h"
#include "io/file.h"
#include "io/memory_source.h"

Read_result read_all(const std::uint8_t* data, std::size_t size, IO::Back_end back_end,
                     const std::uint8_t* sizes, std::size_t count) {
    Read_result result{{}, false, 0};
    std::vector<unsigned char> buffer(1 << 16);
    try {
        IO::File file(std::make_unique<IO::Memory_source>(data, size), back_end, "fuzz input");
        for (std::size_t i = 0;; ++i) {
            // Request sizes from the input: small ones cross every boundary.
            const unsigned length = count == 0 ? 4096u : 1u + sizes[i % count] * 97u;
            // Set before the read, which may throw and leave the loop; bytes of a request that
            // throws are not added.
            result.last_request = length;
            file.read(buffer.data(), length);
            result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + length);
        }
    } catch (const IO::exception& error) {
        if (error.is_error != 0 && error.what()[0] != '[') std::abort();  // messages are framed
        // A zero is_error marks the plain end of the data.
        result.clean = error.is_error == 0;
    }
    return result;
}

void check_against_one_shot(const std::uint8_t* data, std::size_t size, IO::Back_end back_end,
                            bool (*decode)(const std::uint8_t*, std::size_t,
                                           std::vector<unsigned char>&)) {
    // An empty input gives a count of 0, and read_all then uses requests of 4096.
    const std::size_t count = size < 4 ? size : 4;
    const Read_result read = read_all(data + count, size - count, back_end, data, count);
    std::vector<unsigned char> expected;
    const bool valid = decode(data + count, size - count, expected);
    if (!valid) {
        // Before a checksum exposes damage, what comes out depends on how
        // the decoder is called: only the failure itself must agree.
        if (read.clean) std::abort();
        return;
    }
    // This also keeps the subtraction below from wrapping.
    if (read.bytes.size() > expected.size() ||
        !std::equal(read.bytes.begin(), read.bytes.end(), expected.begin()))
        std::abort();
    if (read.clean && read.bytes.size() != expected.size()) std::abort();
    // With 100 bytes and requests of 98, 2 are left and the failure is right; with 98 or more
    // left, the request could have been served.
    if (!read.clean && expected.size() - read.bytes.size() >= read.last_request) std::abort();
}
