// The byte walk that says whether a payload is one MessagePack value agrees
// with msgpack-c's unpacker on every kind of value, cut or extended, on
// nesting at the limit, and on random bytes.
#include "msgpack/value_extent.h"

#include <gtest/gtest.h>
#include <msgpack.h>

#include <random>
#include <string>
#include <vector>

#include "msgpack/unpacker.h"
#include "support.h"

namespace {

using test::Bytes;

// What msgpack-c says: the bytes are exactly one complete value.
bool unpacker_takes_whole(const Bytes& bytes) {
    Msgpack::Unpacker holder;
    if (holder.try_unpack(bytes.data(), static_cast<unsigned>(bytes.size())) == nullptr)
        return false;
    return holder.get_consumed() == bytes.size();
}

bool one_value(const Bytes& bytes) {
    return Msgpack::is_one_value(bytes.data(), bytes.size());
}

// Random values of every type and size class, packed by msgpack-c.
class Value_maker {
public:
    explicit Value_maker(unsigned seed) : random(seed) {
        msgpack_packer_init(&packer, &out, write);
    }

    Bytes make() {
        out.clear();
        value(0);
        return out;
    }

private:
    static int write(void* data, const char* bytes, std::size_t size) {
        auto& to = *static_cast<Bytes*>(data);
        to.insert(to.end(), bytes, bytes + size);
        return 0;
    }
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    }
    // A size near a boundary of the encodings.
    std::size_t size() {
        static const std::size_t sizes[] = {0, 1, 15, 16, 31, 32, 255, 256, 65535, 65536};
        return pick(4) == 0 ? sizes[pick(10)] : pick(20);
    }
    void value(unsigned depth) {
        const std::size_t kind = depth >= 6 ? pick(9) : pick(11);
        const std::string bytes(size(), 'x');
        switch (kind) {
            case 0:
                msgpack_pack_nil(&packer);
                break;
            case 1:
                msgpack_pack_true(&packer);
                break;
            case 2:
                msgpack_pack_int64(&packer, static_cast<std::int64_t>(random()) - (1LL << 31));
                break;
            case 3:
                msgpack_pack_uint64(&packer, (std::uint64_t{random()} << 32) >> pick(64));
                break;
            case 4:
                msgpack_pack_float(&packer, 1.5f);
                break;
            case 5:
                msgpack_pack_double(&packer, 2.5);
                break;
            case 6:
                msgpack_pack_str(&packer, bytes.size());
                msgpack_pack_str_body(&packer, bytes.data(), bytes.size());
                break;
            case 7:
                msgpack_pack_bin(&packer, bytes.size());
                msgpack_pack_bin_body(&packer, bytes.data(), bytes.size());
                break;
            case 8:
                // fixext sizes (1, 2, 4, 8, 16) and the others
                msgpack_pack_ext(&packer, bytes.size(), 7);
                msgpack_pack_ext_body(&packer, bytes.data(), bytes.size());
                break;
            case 9: {
                const std::size_t n = pick(4) == 0 ? size() % 40 : pick(4);
                msgpack_pack_array(&packer, n);
                for (std::size_t i = 0; i < n; ++i) value(depth + 1);
                break;
            }
            default: {
                const std::size_t n = pick(4);
                msgpack_pack_map(&packer, n);
                for (std::size_t i = 0; i < 2 * n; ++i) value(depth + 1);
                break;
            }
        }
    }

    std::mt19937 random;
    Bytes out;
    msgpack_packer packer;
};

TEST(Value_extent, RandomValuesWholeCutAndExtended) {
    Value_maker maker(1);
    for (int i = 0; i < 3000; ++i) {
        const Bytes value = maker.make();
        ASSERT_TRUE(one_value(value)) << i;
        const auto extent = Msgpack::measure_value(value.data(), value.size());
        EXPECT_EQ(extent.size, value.size());
        // Every cut ends inside the value; the unpacker agrees.
        for (std::size_t cut = 0; cut < value.size(); cut += 1 + cut / 8) {
            const auto part = Msgpack::measure_value(value.data(), cut);
            ASSERT_EQ(part.status, Msgpack::Value_extent::incomplete) << i << " cut at " << cut;
            ASSERT_FALSE(unpacker_takes_whole(
                Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(cut))));
        }
        // A byte after the value is not part of it.
        Bytes longer = value;
        longer.push_back(0x01);
        EXPECT_FALSE(one_value(longer));
        EXPECT_EQ(Msgpack::measure_value(longer.data(), longer.size()).size, value.size());
    }
}

// msgpack-c reserves a container's whole announced count before it reads an
// element: wherever a byte could open an array or map of 16 or 32 bits, the
// count's bytes but its lowest are made zero, so that the oracle never asks for
// more than a few kilobytes (under AddressSanitizer each gigabyte took a second).
// Counts beyond the bytes are in the table of what is not one value.
void cap_counts(Bytes& bytes) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const unsigned char type = bytes[at];
        std::size_t width = 0;
        if (type == 0xdc || type == 0xde) width = 2;  // array 16, map 16
        if (type == 0xdd || type == 0xdf) width = 4;  // array 32, map 32
        for (std::size_t k = 1; k < width && at + k < bytes.size(); ++k) bytes[at + k] = 0;
    }
}

TEST(Value_extent, RandomBytesAsTheUnpackerJudgesThem) {
    std::mt19937 random(2);
    int whole = 0;
    for (int i = 0; i < 200000; ++i) {
        Bytes bytes(1 + random() % 12);
        for (auto& byte : bytes) {
            // Small sizes and counts, so that some values end inside the bytes.
            byte = static_cast<unsigned char>(random() % 3 == 0 ? random() % 4 : random());
        }
        cap_counts(bytes);
        const bool expected = unpacker_takes_whole(bytes);
        ASSERT_EQ(one_value(bytes), expected) << i;
        whole += expected;
    }
    EXPECT_GT(whole, 1000);
}

TEST(Value_extent, NestingUpToTheUnpackersLimit) {
    // Arrays of one element inside one another, the innermost holding
    // `inner` (an empty array is a container too).
    for (const unsigned inner : {0x01u, 0x90u, 0x80u}) {
        for (unsigned depth = 28; depth <= 36; ++depth) {
            Bytes bytes(depth, 0x91);
            bytes.push_back(static_cast<unsigned char>(inner));
            EXPECT_EQ(one_value(bytes), unpacker_takes_whole(bytes))
                << "depth " << depth << " inner " << inner;
        }
    }
}

TEST(Value_extent, WhatIsNotOneValue) {
    struct Case {
        const char* hex;
        Msgpack::Value_extent::Status status;
    };
    const Case cases[] = {
        {"", Msgpack::Value_extent::incomplete},
        {"C1", Msgpack::Value_extent::invalid},
        {"92 01 C1", Msgpack::Value_extent::invalid},
        {"DD FF FF FF FF 01", Msgpack::Value_extent::incomplete},  // count beyond the bytes
        // Counts whose higher bytes matter, which the random bytes leave zero.
        {"DC 01 00 C0", Msgpack::Value_extent::incomplete},
        {"DE 01 00 C0 C0", Msgpack::Value_extent::incomplete},
        {"DF 00 01 00 00 C0 C0", Msgpack::Value_extent::incomplete},
        {"DB FF FF FF FF 61", Msgpack::Value_extent::incomplete},  // str32 cut
        {"C9 00 00 00 01", Msgpack::Value_extent::incomplete},     // ext32 without its type
        {"81 01", Msgpack::Value_extent::incomplete},              // map without its value
    };
    for (const Case& one : cases) {
        const Bytes bytes = test::from_hex(one.hex);
        EXPECT_EQ(Msgpack::measure_value(bytes.data(), bytes.size()).status, one.status) << one.hex;
        EXPECT_EQ(unpacker_takes_whole(bytes), false) << one.hex;
    }
}

}  // namespace
