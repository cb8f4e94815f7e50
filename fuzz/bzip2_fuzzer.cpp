// The bzip2 reader over arbitrary bytes (the first bytes set the request
// sizes) against libbz2's decompressor over the whole input in one go.
#include <bzlib.h>

#include "fuzz_input.h"

namespace {

// Streams back to back to the last byte: anything after a stream's end must
// be another stream, and an empty input holds none.
bool decompress_streams(const std::uint8_t* data, std::size_t size,
                        std::vector<unsigned char>& out) {
    if (size == 0) return false;
    char chunk[1 << 14];
    std::size_t at = 0;
    while (at < size) {
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
        stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + at));
        stream.avail_in = static_cast<unsigned>(size - at);
        int status;
        do {
            stream.next_out = chunk;
            stream.avail_out = sizeof chunk;
            status = BZ2_bzDecompress(&stream);
            out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        } while (status == BZ_OK && (stream.avail_in > 0 || stream.avail_out == 0));
        at = size - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        if (status != BZ_STREAM_END) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_against_one_shot(data, size, IO::Back_end::bzip2, decompress_streams);
    return 0;
}
