#pragma once

#include <cstddef>

// Writes `length` payload bytes as one line of uppercase hex digit pairs to
// stdout's buffered stdio stream; no flush. Throws System::exception when
// standard output cannot be written.
void print_hex(const unsigned char* data, unsigned int length);

// Encodes `length` bytes as 2 * `length` uppercase hex digits into `out`,
// with the widest encoder this CPU runs.
void encode_hex(const unsigned char* data, std::size_t length, char* out) noexcept;

// The encoders behind encode_hex(), for tests: each gives the same digits.
// The SSE2 and AVX2 ones exist only on x86-64; the AVX2 one may be called
// only where hex_avx2_supported() says so.
namespace Hex {
void encode_scalar(const unsigned char* data, std::size_t length, char* out) noexcept;
#if defined(__x86_64__)
void encode_sse2(const unsigned char* data, std::size_t length, char* out) noexcept;
void encode_avx2(const unsigned char* data, std::size_t length, char* out) noexcept;
bool avx2_supported() noexcept;
#endif
}  // namespace Hex
