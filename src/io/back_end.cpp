#include "io/back_end.h"

#include <algorithm>
#include <cstring>

namespace IO {

Back_end back_end_for(const std::string& path) noexcept {
    if (path.size() <= 3) return Back_end::plain;
    if (path.compare(path.size() - 3, 3, "bz2") == 0) return Back_end::bzip2;
    if (path.compare(path.size() - 3, 3, ".gz") == 0) return Back_end::gzip;
    return Back_end::plain;
}

const Compression* detect_compression(const unsigned char* bytes, std::size_t size) noexcept {
    struct Magic {
        Compression compression;
        unsigned char bytes[6];
        std::size_t size;
    };
    static const Magic magics[] = {
        {{"gzip", "gz"}, {0x1F, 0x8B, 0x08}, 3},
        {{"bzip2", "bz2"}, {'B', 'Z', 'h'}, 3},
        {{"zstd", "zst"}, {0x28, 0xB5, 0x2F, 0xFD}, 4},
        {{"xz", "xz"}, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}, 6},
        {{"lz4", "lz4"}, {0x04, 0x22, 0x4D, 0x18}, 4},
    };
    if (size < 3) return nullptr;
    for (const Magic& magic : magics)
        if (std::memcmp(bytes, magic.bytes, std::min(size, magic.size)) == 0)
            return &magic.compression;
    return nullptr;
}

}  // namespace IO
