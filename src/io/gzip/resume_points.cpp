#include "io/gzip/resume_points.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace IO {
namespace gzip {

namespace {

constexpr std::size_t window_size = std::size_t{32} << 10;
constexpr std::size_t input_size = std::size_t{256} << 10;
constexpr std::size_t output_size = std::size_t{256} << 10;

struct Inflater {
    z_stream stream{};
    Inflater() {
        // 16 + 15: a gzip member, its CRC32 kept running in stream.adler.
        if (inflateInit2(&stream, 16 + 15) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

void find_resume_points(Byte_source& source, std::uint64_t spacing,
                        const std::function<void(Resume_point&&)>& take, const Resume_point* from) {
    Inflater inflater;
    z_stream& stream = inflater.stream;
    std::unique_ptr<unsigned char[]> in(new unsigned char[input_size]);
    // The output keeps the last window's worth before where it is written.
    std::unique_ptr<unsigned char[]> out(new unsigned char[window_size + output_size]);
    std::size_t out_at = 0;
    std::uint64_t read_before = 0;  // stored bytes before `in`
    std::uint64_t decoded = 0;
    std::uint64_t member_size = 0;
    std::uint64_t next = spacing;
    bool member_start = true;
    std::size_t in_size = 0;
    // Inside a member resumed from `from`: raw deflate, primed with its bits
    // and window; the CRC is kept here, and the trailer passed by hand.
    bool raw = false;
    std::uint32_t crc = 0;
    std::size_t trailer_left = 0;
    if (from != nullptr && from->inside) {
        if (inflateReset2(&stream, -15) != Z_OK) return;
        raw = true;
        member_start = false;
        member_size = from->member_size;
        crc = from->crc;
        if (from->bits > 0) {
            unsigned char first = 0;
            if (source.read(&first, 1) != 1) return;
            read_before = 1;
            if (inflatePrime(&stream, static_cast<int>(from->bits), first >> (8 - from->bits)) !=
                Z_OK)
                return;
        }
        std::memcpy(out.get(), from->window.data(), from->window.size());
        out_at = from->window.size();
        if (!from->window.empty() &&
            inflateSetDictionary(&stream, out.get(), static_cast<uInt>(from->window.size())) !=
                Z_OK)
            return;
    }
    for (;;) {
        if (stream.avail_in == 0) {
            read_before += in_size;
            in_size = source.read(in.get(), input_size);
            if (in_size == 0) return;
            stream.next_in = in.get();
            stream.avail_in = static_cast<uInt>(in_size);
        }
        if (trailer_left > 0) {
            const std::size_t passed = std::min<std::size_t>(trailer_left, stream.avail_in);
            stream.next_in += passed;
            stream.avail_in -= static_cast<uInt>(passed);
            trailer_left -= passed;
            continue;
        }
        const std::uint64_t consumed =
            read_before + static_cast<std::uint64_t>(stream.next_in - in.get());
        if (member_start) {
            member_start = false;
            if (decoded >= next) {
                Resume_point point;
                point.stored = consumed;
                point.decoded = decoded;
                take(std::move(point));
                next = decoded + spacing;
            }
        }
        if (out_at == window_size + output_size) {
            std::memmove(out.get(), out.get() + out_at - window_size, window_size);
            out_at = window_size;
        }
        stream.next_out = out.get() + out_at;
        stream.avail_out = static_cast<uInt>(window_size + output_size - out_at);
        const uInt room = stream.avail_out;
        const int status = inflate(&stream, Z_BLOCK);
        const std::size_t produced = room - stream.avail_out;
        if (raw)
            crc = static_cast<std::uint32_t>(
                crc32(crc, out.get() + out_at, static_cast<uInt>(produced)));
        out_at += produced;
        decoded += produced;
        member_size += produced;
        if (status == Z_STREAM_END) {
            // A resumed member's trailer is passed by hand; then members
            // come whole again.
            if (raw) trailer_left = 8;
            raw = false;
            if (inflateReset2(&stream, 16 + 15) != Z_OK) return;
            member_size = 0;
            member_start = true;
            continue;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) return;
        if (status == Z_BUF_ERROR && stream.avail_in != 0) return;
        // At a block's end, not the last block's, inside a member.
        const bool block_end = (stream.data_type & 128) != 0 && (stream.data_type & 64) == 0;
        if (!block_end || member_size == 0 || decoded < next) continue;
        Resume_point point;
        point.stored = read_before + static_cast<std::uint64_t>(stream.next_in - in.get());
        point.decoded = decoded;
        point.inside = true;
        point.bits = static_cast<unsigned>(stream.data_type & 7);
        const std::size_t kept =
            static_cast<std::size_t>(std::min<std::uint64_t>(window_size, member_size));
        point.window.assign(reinterpret_cast<const char*>(out.get() + out_at - kept), kept);
        point.crc = raw ? crc : static_cast<std::uint32_t>(stream.adler);
        point.member_size = member_size;
        take(std::move(point));
        next = decoded + spacing;
    }
}

}  // namespace gzip
}  // namespace IO
