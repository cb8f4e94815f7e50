#include "index/record_index.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "io/xz/decoder.h"

namespace Index {

namespace {

const unsigned char magic[8] = {0x89, 'R', 'D', 'X', '\r', '\n', 0x1A, '\n'};
constexpr std::uint32_t version = 2;
constexpr std::size_t header_size = 80;
constexpr std::size_t checkpoint_size = 56;
constexpr std::size_t window_size = std::size_t{32} << 10;
constexpr std::size_t lz4_window_size = std::size_t{64} << 10;
constexpr std::size_t state_limit = 255;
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

std::uint64_t stream_start(const IO::Resume_point& resume) {
    return resume.stored - resume.member_size;
}

// A checkpoint at a block of an xz stream lists the blocks after the
// stream's checkpoint before it (`last`, when in the same stream) or its
// header, and they fill the stream's bytes up to it; a stream starts after
// the checkpoint before it.
bool listed_consistently(const Checkpoint& point, const Checkpoint* last) {
    const IO::Resume_point& resume = point.resume;
    constexpr std::uint64_t header = 12;
    if (resume.member_size < header || resume.member_size > resume.stored || resume.level < 0 ||
        resume.level > 15 || resume.crc != 0)
        return false;
    const bool same = last != nullptr && last->resume.inside &&
                      stream_start(last->resume) == stream_start(resume);
    if (last != nullptr && !same && stream_start(resume) < last->resume.stored) return false;
    if (same && last->resume.level != resume.level) return false;
    const std::uint64_t before = same ? last->resume.member_size : header;
    const std::optional<std::uint64_t> listed = IO::xz::listed_size(point.packed_window);
    return listed && *listed > 0 && resume.member_size >= before &&
           *listed == resume.member_size - before;
}

// Every checkpoint lies inside the data and after the one before, and
// resumes as its format can.
bool consistent(const Record_index& index) {
    const Checkpoint* last = nullptr;
    for (const Checkpoint& point : index.checkpoints) {
        const IO::Resume_point& resume = point.resume;
        const bool lz4 = index.back_end == IO::Back_end::lz4;
        if (!resume.state.empty() && !(resume.inside && lz4)) return false;
        if (resume.stored > index.identity.size || resume.decoded > point.offset ||
            point.offset >= index.decoded_bytes || point.index >= index.records ||
            point.index > point.offset / 4 || point.index == 0 || resume.bits > 7)
            return false;
        if (!resume.inside) {
            if (resume.bits != 0 || resume.level != 0 || !point.packed_window.empty()) return false;
        } else if (index.back_end == IO::Back_end::gzip) {
            if (resume.stored == 0 || resume.member_size == 0 ||
                resume.member_size > resume.decoded || resume.level != 0)
                return false;
        } else if (index.back_end == IO::Back_end::bzip2) {
            if (resume.stored == 0 || resume.level < 1 || resume.level > 9 ||
                resume.member_size != 0 || !point.packed_window.empty())
                return false;
        } else if (index.back_end == IO::Back_end::xz) {
            if (!listed_consistently(point, last)) return false;
        } else if (lz4) {
            if (resume.stored == 0 || resume.member_size == 0 ||
                resume.member_size > resume.decoded || resume.level != 0 || resume.bits != 0 ||
                resume.state.empty() || resume.state.size() > state_limit)
                return false;
        } else {
            return false;
        }
        if (last != nullptr &&
            (resume.stored <= last->resume.stored || resume.decoded <= last->resume.decoded ||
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
        put(out, point.resume.stored, 8);
        put(out, point.resume.decoded, 8);
        put(out, point.index, 8);
        put(out, point.offset, 8);
        put(out, point.resume.inside ? 1 : 0, 1);
        put(out, point.resume.bits, 1);
        put(out, static_cast<std::uint64_t>(point.resume.level), 1);
        put(out, point.resume.state.size(), 1);
        put(out, point.resume.crc, 4);
        put(out, point.resume.member_size, 8);
        put(out, point.packed_window.size(), 8);
        out += point.resume.state;
        out += point.packed_window;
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
        count > (body - header_size) / checkpoint_size)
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
        if (body - at < checkpoint_size) return {std::nullopt, "damaged"};
        point.resume.stored = get(bytes, at, 8);
        point.resume.decoded = get(bytes, at + 8, 8);
        point.index = get(bytes, at + 16, 8);
        point.offset = get(bytes, at + 24, 8);
        const std::uint64_t inside = get(bytes, at + 32, 1);
        point.resume.inside = inside == 1;
        point.resume.bits = static_cast<unsigned>(get(bytes, at + 33, 1));
        point.resume.level = static_cast<int>(get(bytes, at + 34, 1));
        point.resume.crc = static_cast<std::uint32_t>(get(bytes, at + 36, 4));
        point.resume.member_size = get(bytes, at + 40, 8);
        const std::size_t state = static_cast<std::size_t>(get(bytes, at + 35, 1));
        const std::uint64_t packed = get(bytes, at + 48, 8);
        at += checkpoint_size;
        if (inside > 1 || state > body - at || packed > body - at - state)
            return {std::nullopt, "damaged"};
        point.resume.state.assign(bytes, at, state);
        at += state;
        point.packed_window.assign(bytes, at, static_cast<std::size_t>(packed));
        at += static_cast<std::size_t>(packed);
    }
    if (at != body) return {std::nullopt, "damaged"};
    if (!consistent(index)) return {std::nullopt, "damaged"};
    return {std::move(index), {}};
}

std::optional<Records::Start_place> start_for(const Record_index& index, std::uint64_t record) {
    const auto after = std::upper_bound(
        index.checkpoints.begin(), index.checkpoints.end(), record,
        [](std::uint64_t wanted, const Checkpoint& point) { return wanted < point.index; });
    if (after == index.checkpoints.begin()) return std::nullopt;
    const Checkpoint& best = *(after - 1);
    Records::Start_place place{best.index, best.offset, best.resume};
    if (best.resume.inside && index.back_end == IO::Back_end::xz) {
        // The stream's blocks before it, as its checkpoints up to it list them.
        auto first = after - 1;
        while (first != index.checkpoints.begin() && (first - 1)->resume.inside &&
               stream_start((first - 1)->resume) == stream_start(best.resume))
            --first;
        for (auto point = first; point != after; ++point)
            place.resume.window += point->packed_window;
        return place;
    }
    const bool lz4 = index.back_end == IO::Back_end::lz4;
    // lz4 keeps a window for linked blocks only.
    if (!best.resume.inside || (index.back_end != IO::Back_end::gzip && !lz4) ||
        (lz4 && best.packed_window.empty()))
        return place;
    // The window is the member's last 32 KiB (a frame's last 64 KiB) before
    // the checkpoint.
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(lz4 ? lz4_window_size : window_size, best.resume.member_size));
    place.resume.window.assign(size, '\0');
    uLongf unpacked = static_cast<uLongf>(size);
    if (::uncompress(reinterpret_cast<Bytef*>(&place.resume.window[0]), &unpacked,
                     reinterpret_cast<const Bytef*>(best.packed_window.data()),
                     static_cast<uLong>(best.packed_window.size())) != Z_OK ||
        unpacked != size)
        return std::nullopt;
    return place;
}

std::string pack_window(const std::string& window) {
    uLongf size = ::compressBound(static_cast<uLong>(window.size()));
    std::string packed(static_cast<std::size_t>(size), '\0');
    if (::compress2(reinterpret_cast<Bytef*>(&packed[0]), &size,
                    reinterpret_cast<const Bytef*>(window.data()),
                    static_cast<uLong>(window.size()), 3) != Z_OK)
        throw std::bad_alloc();
    packed.resize(static_cast<std::size_t>(size));
    return packed;
}

std::vector<IO::Resume_point> packed_points(const Record_index& index) {
    std::vector<IO::Resume_point> points;
    if (index.back_end != IO::Back_end::gzip) return points;
    points.reserve(index.checkpoints.size());
    for (const Checkpoint& point : index.checkpoints) {
        points.push_back(point.resume);
        points.back().window = point.packed_window;
    }
    return points;
}

}  // namespace Index
