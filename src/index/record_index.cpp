#include "index/record_index.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace Index {

namespace {

const unsigned char magic[8] = {0x89, 'R', 'D', 'X', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t version = 1;
constexpr std::size_t header_size = 80;
constexpr std::size_t checkpoint_size = 32;
constexpr std::size_t checksum_size = 4;

void put(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get(const std::string& in, std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
    return value;
}

std::uint32_t crc_of(const std::string& bytes, std::size_t size) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(size)));
}

// Every checkpoint lies inside the data and after the one before.
bool consistent(const Record_index& index) {
    const Checkpoint* last = nullptr;
    for (const Checkpoint& point : index.checkpoints) {
        if (point.stored > index.identity.size || point.decoded > point.offset ||
            point.offset >= index.decoded_bytes || point.index >= index.records ||
            point.index > point.offset / 4 || point.index == 0)
            return false;
        if (last != nullptr && (point.stored <= last->stored || point.decoded <= last->decoded ||
                                point.index <= last->index || point.offset <= last->offset))
            return false;
        last = &point;
    }
    return true;
}

}  // namespace

std::string index_path(const std::string& path) {
    return path + ".rdx";
}

std::string encode(const Record_index& index) {
    std::string out(reinterpret_cast<const char*>(magic), sizeof magic);
    put(out, version, 4);
    put(out, static_cast<std::uint64_t>(index.back_end), 4);
    put(out, index.identity.size, 8);
    put(out, static_cast<std::uint64_t>(index.identity.mtime_seconds), 8);
    put(out, index.identity.mtime_nanoseconds, 4);
    put(out, index.identity.head_crc, 4);
    put(out, index.identity.tail_crc, 4);
    put(out, 0, 4);
    put(out, index.spacing, 8);
    put(out, index.records, 8);
    put(out, index.decoded_bytes, 8);
    put(out, index.checkpoints.size(), 8);
    for (const Checkpoint& point : index.checkpoints) {
        put(out, point.stored, 8);
        put(out, point.decoded, 8);
        put(out, point.index, 8);
        put(out, point.offset, 8);
    }
    put(out, crc_of(out, out.size()), 4);
    return out;
}

Decoded decode(const std::string& bytes) {
    if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
        return {std::nullopt, "not an index"};
    if (bytes.size() < header_size + checksum_size) return {std::nullopt, "damaged"};
    const std::size_t body = bytes.size() - checksum_size;
    if (get(bytes, body, 4) != crc_of(bytes, body)) return {std::nullopt, "damaged"};
    if (get(bytes, 8, 4) != version) return {std::nullopt, "written by another version"};
    const std::uint64_t back_end = get(bytes, 12, 4);
    const std::uint64_t count = get(bytes, 72, 8);
    if (back_end > static_cast<std::uint64_t>(IO::Back_end::lz4) ||
        count != (body - header_size) / checkpoint_size ||
        (body - header_size) % checkpoint_size != 0)
        return {std::nullopt, "damaged"};
    Record_index index;
    index.back_end = static_cast<IO::Back_end>(back_end);
    index.identity.size = get(bytes, 16, 8);
    index.identity.mtime_seconds = static_cast<std::int64_t>(get(bytes, 24, 8));
    index.identity.mtime_nanoseconds = static_cast<std::uint32_t>(get(bytes, 32, 4));
    index.identity.head_crc = static_cast<std::uint32_t>(get(bytes, 36, 4));
    index.identity.tail_crc = static_cast<std::uint32_t>(get(bytes, 40, 4));
    index.spacing = get(bytes, 48, 8);
    index.records = get(bytes, 56, 8);
    index.decoded_bytes = get(bytes, 64, 8);
    index.checkpoints.resize(static_cast<std::size_t>(count));
    std::size_t at = header_size;
    for (Checkpoint& point : index.checkpoints) {
        point.stored = get(bytes, at, 8);
        point.decoded = get(bytes, at + 8, 8);
        point.index = get(bytes, at + 16, 8);
        point.offset = get(bytes, at + 24, 8);
        at += checkpoint_size;
    }
    if (!consistent(index)) return {std::nullopt, "damaged"};
    return {std::move(index), {}};
}

std::optional<Records::Start_place> start_for(const Record_index& index, std::uint64_t record) {
    const auto after = std::upper_bound(
        index.checkpoints.begin(), index.checkpoints.end(), record,
        [](std::uint64_t wanted, const Checkpoint& point) { return wanted < point.index; });
    if (after == index.checkpoints.begin()) return std::nullopt;
    const Checkpoint* best = &*(after - 1);
    return Records::Start_place{best->index, best->offset,
                                IO::Resume_point{best->stored, best->decoded}};
}

}  // namespace Index
