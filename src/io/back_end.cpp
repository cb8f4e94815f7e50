#include "io/back_end.h"

#include <cstdint>
#include <cstring>

#include "io/bzip2/format.h"
#include "io/gzip/format.h"
#include "io/lz4/format.h"
#include "io/skippable_frame.h"
#include "io/xz/format.h"
#include "io/zstd/format.h"

namespace IO {

namespace {

bool starts_with(const unsigned char* bytes, std::size_t size, const unsigned char* magic,
                 std::size_t length) noexcept {
    return size >= length && std::memcmp(bytes, magic, length) == 0;
}

// Whether `bytes` begin with the little-endian word `magic`.
bool starts_with(const unsigned char* bytes, std::size_t size, std::uint32_t magic) noexcept {
    return size >= 4 && little_endian_32(bytes) == magic;
}

// Where the skippable frames at the start of the data end: past `size` when
// the last one is cut.
std::uint64_t past_skippable_frames(const unsigned char* bytes, std::size_t size) noexcept {
    constexpr std::size_t header = skippable_frame::header_size;
    std::uint64_t at = 0;
    while (at + 4 <= size && skippable_frame::is_magic(little_endian_32(bytes + at))) {
        if (at + header > size) return at + header;
        at += header + static_cast<std::uint64_t>(little_endian_32(bytes + at + 4));
    }
    return at;
}

}  // namespace

Back_end back_end_for(const std::string& path) noexcept {
    // A bare ".gz" is plain, and `size() - 3` below cannot wrap around.
    if (path.size() <= 3) return Back_end::plain;
    const auto ends_with = [&path](const char* tail) {
        return path.compare(path.size() - 3, 3, tail) == 0;
    };
    if (ends_with("bz2")) return Back_end::bzip2;
    if (ends_with(".gz")) return Back_end::gzip;
    if (ends_with("zst")) return Back_end::zstd;
    if (ends_with(".xz")) return Back_end::xz;
    if (ends_with("lz4")) return Back_end::lz4;
    return Back_end::plain;
}

std::uint64_t detection_length(const unsigned char* bytes, std::size_t size) noexcept {
    // Six is the length of the longest magic, that of xz. A skippable frame with 10 bytes of
    // contents gives 8 + 10 + 6 = 24. The answer can grow once more bytes are shown, when another
    // skippable frame follows.
    return past_skippable_frames(bytes, size) + 6;
}

Back_end detect_back_end(const unsigned char* bytes, std::size_t size) noexcept {
    const std::uint64_t skipped = past_skippable_frames(bytes, size);
    if (skipped >= size && skipped > 0) return Back_end::zstd;
    bytes += skipped;
    size -= static_cast<std::size_t>(skipped);
    if (starts_with(bytes, size, zstd::frame_magic)) return Back_end::zstd;
    // The frame format, and the legacy one that the lz4 reader refuses by name.
    if (starts_with(bytes, size, lz4::frame_magic)) return Back_end::lz4;
    if (starts_with(bytes, size, lz4::legacy_magic)) return Back_end::lz4;
    if (skipped > 0) return Back_end::zstd;
    if (starts_with(bytes, size, xz::header_magic, sizeof xz::header_magic)) return Back_end::xz;
    if (starts_with(bytes, size, gzip::magic, sizeof gzip::magic)) return Back_end::gzip;
    if (size >= bzip2::header_size && bzip2::header_level(bytes) != 0) return Back_end::bzip2;
    return Back_end::plain;
}

const char* back_end_name(Back_end back_end) noexcept {
    switch (back_end) {
        case Back_end::gzip:
            return "gzip";
        case Back_end::bzip2:
            return "bzip2";
        case Back_end::zstd:
            return "zstd";
        case Back_end::xz:
            return "xz";
        case Back_end::lz4:
            return "lz4";
        case Back_end::plain:
            break;
    }
    return "plain";
}

const char* back_end_suffix(Back_end back_end) noexcept {
    switch (back_end) {
        case Back_end::gzip:
            return "gz";
        case Back_end::bzip2:
            return "bz2";
        case Back_end::zstd:
            return "zst";
        case Back_end::xz:
            return "xz";
        case Back_end::lz4:
            return "lz4";
        case Back_end::plain:
            break;
    }
    return "plain";
}

const char* const back_end_names = "plain, gz, bz2, zst, xz, lz4, auto";

std::optional<Back_end_choice> back_end_named(const std::string& name) noexcept {
    for (const Back_end back_end : {Back_end::plain, Back_end::gzip, Back_end::bzip2,
                                    Back_end::zstd, Back_end::xz, Back_end::lz4})
        if (name == back_end_suffix(back_end)) return Back_end_choice{back_end, false};
    if (name == "auto") return Back_end_choice{Back_end::plain, true};
    return std::nullopt;
}

std::optional<Level_range> level_range(Back_end back_end) noexcept {
    switch (back_end) {
        case Back_end::gzip:
        case Back_end::bzip2:
            return Level_range{1, 9};
        case Back_end::zstd:
            // Beyond 19 the zstd tool asks for --ultra and its memory.
            return Level_range{1, 19};
        case Back_end::xz:
            return Level_range{0, 9};
        case Back_end::lz4:
            return Level_range{1, 12};
        case Back_end::plain:
            break;
    }
    return std::nullopt;
}

std::optional<Back_end> detect_compressed(const unsigned char* bytes, std::size_t size) noexcept {
    const Back_end back_end = detect_back_end(bytes, size);
    if (back_end != Back_end::plain) return back_end;
    // An xz header cut short still names its format.
    if (size >= 4 && size < sizeof xz::header_magic &&
        starts_with(bytes, size, xz::header_magic, 4))
        return Back_end::xz;
    return std::nullopt;
}

}  // namespace IO
