// The gzip reader over arbitrary bytes (the first bytes set the request
// sizes) against zlib's inflate over the whole input in one go: the reader
// inflates with ISA-L, so this also checks the two agree.
#include <zlib.h>

#include <cstdlib>

#include "fuzz_input.h"
#include "io/gzip/decoder.h"
#include "io/memory_source.h"

namespace {

// Members back to back: after a member's end, the next begins only where the
// gzip magic follows, and anything else after it is damage. Data without a
// gzip header at the start is not gzip here.
bool inflate_members(const std::uint8_t* data, std::size_t size, std::vector<unsigned char>& out) {
    if (size < 2 || data[0] != 0x1f || data[1] != 0x8b) return false;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    unsigned char chunk[1 << 14];
    bool valid = true;
    for (;;) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        const int status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        if (status == Z_STREAM_END) {
            if (stream.avail_in == 0) break;
            if (stream.avail_in < 2 || stream.next_in[0] != 0x1f || stream.next_in[1] != 0x8b) {
                valid = false;
                break;
            }
            inflateReset(&stream);
            continue;
        }
        if (status != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0)) {
            valid = false;
            break;
        }
    }
    inflateEnd(&stream);
    return valid;
}

// Salvage over the same bytes ends, with gaps in order inside the data, and
// data that is valid as a whole comes out whole, with no gap.
void check_salvage(const std::uint8_t* data, std::size_t size) {
    IO::Memory_source source(data, size);
    IO::gzip::Decoder decoder(source, "fuzz");
    if (!decoder.set_salvage(false)) std::abort();
    std::vector<unsigned char> out;
    std::uint64_t last = 0;
    bool gaps = false;
    unsigned char buffer[4096];
    for (;;) {
        const std::size_t got = decoder.read(buffer, sizeof buffer);
        out.insert(out.end(), buffer, buffer + got);
        if (got == sizeof buffer) continue;
        IO::Gap gap;
        if (!decoder.take_gap(gap)) break;
        if (gap.from < last || gap.to < gap.from || gap.to > size || gap.reason.empty())
            std::abort();
        last = gap.to;
        gaps = true;
    }
    std::vector<unsigned char> expected;
    if (inflate_members(data, size, expected) && (gaps || out != expected)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_against_one_shot(data, size, IO::Back_end::gzip, inflate_members);
    const std::size_t sizes = size < 4 ? size : 4;  // as check_against_one_shot splits them
    check_salvage(data + sizes, size - sizes);
    return 0;
}
