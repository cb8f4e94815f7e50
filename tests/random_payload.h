#pragma once

#include <random>

#include "support.h"

namespace test {

// Random MessagePack payloads for agreement tests between renderers: every
// format at every width (ints of any format holding any value, str, bin and
// ext with 8/16/32-bit sizes, fixext, timestamps of 4, 8 and 12 bytes valid
// or not, float32 and float64 from random bits or short decimals), maps with
// keys of any kind, containers among them, and half the values on a spine of
// 8 to 36 nested containers, around the renderers' and the unpacker's limits.
// Some payloads are damaged: cut short, with bytes after the value, or with
// the byte that is never valid (C1) inside.
class Random_payload {
public:
    explicit Random_payload(unsigned seed) : engine(seed) {}

    Bytes make();

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(engine); }
    void value(unsigned depth, bool on_spine);
    void scalar();
    void header(unsigned char fix, unsigned fix_limit, unsigned char wide, std::uint32_t size);
    void big_endian(std::uint64_t value, unsigned bytes);
    Bytes text(unsigned pieces);

    std::mt19937_64 engine;
    unsigned spine = 0;
    Bytes out;
};

}  // namespace test
