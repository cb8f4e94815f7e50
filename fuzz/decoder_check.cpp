/*
 * Gets the library's verdict and bytes first, then runs the decoder over the same data and
 * compares how it ended, its message and its bytes, aborting on a mismatch so that the fuzzer
 * records the input.
 */
#include "decoder_check.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include "format_reference.h"

void check_decoder(const std::uint8_t* data, std::size_t size,
                   std::unique_ptr<IO::Decoder> (*make)(IO::Byte_source&),
                   bool (*decode)(const std::uint8_t*, std::size_t, std::vector<unsigned char>&)) {
    if (size < 2) return;
    // Small requests and reads cross every boundary of units and headers.
    const std::size_t request = 1u + data[0] * 61u;
    // From 1 to 65536 bytes for a read; a request is 1 to 15556.
    const std::size_t step = 1u + data[1] * 257u;
    data += 2;
    size -= 2;
    std::vector<unsigned char> expected;
    const bool valid = decode(data, size, expected);

    test::Memory_source source(data, size, step);
    const std::unique_ptr<IO::Decoder> decoder = make(source);
    const test::Decoded got = test::decode_all(*decoder, request);
    // Valid data whose end falls inside a request fails that request.
    const bool ends_inside = valid && expected.size() % request != 0;
    if (got.clean != (valid && !ends_inside)) std::abort();
    if (!got.clean && got.message.rfind("[IO::", 0) != 0) std::abort();
    if (ends_inside && got.message.find("because EOF reached") == std::string::npos) std::abort();
    // Only whole requests count: with 150 bytes and requests of 62, 124 are delivered and the
    // third request fails.
    if (valid && got.bytes.size() != expected.size() / request * request) std::abort();
    // The size is compared first, so std::equal stays inside expected.
    if (got.bytes.size() > expected.size() ||
        !std::equal(got.bytes.begin(), got.bytes.end(), expected.begin()))
        std::abort();
}
