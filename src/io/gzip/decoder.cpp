#include "io/gzip/decoder.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "system/exception.h"

namespace IO {
namespace gzip {

namespace {

constexpr std::size_t input_size = std::size_t{128} << 10;

bool has_magic(const z_stream& stream) noexcept {
    return stream.avail_in >= 2 && stream.next_in[0] == 0x1f && stream.next_in[1] == 0x8b;
}

}  // namespace

Decoder::Decoder(Byte_source& source, const std::string& name)
    : source(source), name(name), input(new unsigned char[input_size]) {}

Decoder::~Decoder() {
    if (open) inflateEnd(&stream);
}

void Decoder::fail(std::size_t got, std::size_t length, const std::string& text, int code) {
    finished = true;
    throw System::exception("IO::gzip::File::read()", "IO error",
                            "Cannot read the amount of data requested. Read " +
                                std::to_string(got) + "B out of " + std::to_string(length) +
                                "B requested. Error gz: " + text + " (" + std::to_string(code) +
                                ")");
}

void Decoder::count() noexcept {
    consumed.store(source.get_offset() - stream.avail_in, std::memory_order_relaxed);
}

bool Decoder::fill() {
    // Bytes inflate left go to the front, so that two can be looked at.
    if (stream.avail_in > 0 && stream.next_in != input.get())
        std::memmove(input.get(), stream.next_in, stream.avail_in);
    stream.next_in = input.get();
    const std::size_t got =
        source.read(input.get() + stream.avail_in, input_size - stream.avail_in);
    stream.avail_in += static_cast<uInt>(got);
    return got > 0;
}

bool Decoder::next_member() {
    while (stream.avail_in < 2 && fill()) {
    }
    if (!has_magic(stream)) {
        // Trailing bytes that are no member: ignored, and not counted as
        // consumed, so that a caller can see they are there.
        count();
        stream.avail_in = 0;
        return false;
    }
    inflateReset(&stream);
    return true;
}

std::size_t Decoder::read(unsigned char* buffer, std::size_t length) {
    if (finished || length == 0) return 0;
    std::size_t got = 0;
    try {
        if (!started) {
            started = true;
            stream.next_in = input.get();
            while (stream.avail_in < 2 && fill()) {
            }
            count();
            if (!has_magic(stream)) fail(0, length, name + ": not in gzip format", Z_DATA_ERROR);
            if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
                fail(0, length, "out of memory", Z_MEM_ERROR);
            open = true;
        }
        while (got < length) {
            if (member_ended) {
                member_ended = false;
                if (!next_member()) {
                    finished = true;
                    if (got == 0) return 0;
                    fail(got, length, "", Z_OK);
                }
            }
            if (stream.avail_in == 0 && !fill()) {
                count();
                fail(got, length, name + ": unexpected end of file", Z_BUF_ERROR);
            }
            stream.next_out = buffer + got;
            stream.avail_out = static_cast<uInt>(std::min<std::size_t>(length - got, UINT_MAX));
            const uInt before = stream.avail_out;
            const int status = inflate(&stream, Z_NO_FLUSH);
            got += before - stream.avail_out;
            if (status == Z_STREAM_END) {
                member_ended = true;
            } else if (status == Z_DATA_ERROR) {
                count();
                fail(0, length,
                     name + ": " + (stream.msg != nullptr ? stream.msg : "compressed data error"),
                     Z_DATA_ERROR);
            } else if (status == Z_MEM_ERROR) {
                fail(0, length, "out of memory", Z_MEM_ERROR);
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                fail(0, length, name + ": internal error: inflate stream corrupt", Z_STREAM_ERROR);
            }
        }
    } catch (const Read_failure& failure) {
        fail(0, length, name + ": " + std::strerror(failure.error_number), Z_ERRNO);
    }
    count();
    return length;
}

}  // namespace gzip
}  // namespace IO
