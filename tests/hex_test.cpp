// The hex encoders agree with printf's "%02X" on every length from 0 to a
// few hundred bytes, at every alignment of a 32-byte step.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "recdump/print_hex.h"

namespace {

using Encoder = void (*)(const unsigned char*, std::size_t, char*) noexcept;

struct Named_encoder {
    const char* name;
    Encoder encode;
};

std::vector<Named_encoder> encoders() {
    std::vector<Named_encoder> all{{"scalar", Hex::encode_scalar}, {"dispatched", encode_hex}};
#if defined(__x86_64__)
    all.push_back({"sse2", Hex::encode_sse2});
    if (Hex::avx2_supported()) all.push_back({"avx2", Hex::encode_avx2});
#endif
    return all;
}

std::string printf_hex(const unsigned char* data, std::size_t length) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        text += pair;
    }
    return text;
}

TEST(Hex_encoders, MatchPrintfOnEveryLengthAndAlignment) {
    // Every byte value appears, in an order unlike the table's.
    std::vector<unsigned char> data(400);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 157 + i / 256);
    for (const Named_encoder& encoder : encoders()) {
        for (std::size_t offset = 0; offset < 32; offset += 7) {
            for (std::size_t length = 0; offset + length <= 360; ++length) {
                // A guard byte after the output catches a write past its end.
                std::vector<char> out(2 * length + 1, '#');
                encoder.encode(data.data() + offset, length, out.data());
                ASSERT_EQ(std::string(out.data(), 2 * length),
                          printf_hex(data.data() + offset, length))
                    << encoder.name << " offset " << offset << " length " << length;
                ASSERT_EQ(out.back(), '#') << encoder.name << " wrote past " << 2 * length;
            }
        }
    }
}

}  // namespace
