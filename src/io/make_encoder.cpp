#include "io/make_encoder.h"

#include "io/bzip2/encoder.h"
#include "io/gzip/encoder.h"
#include "io/lz4/encoder.h"
#include "io/xz/encoder.h"
#include "io/zstd/encoder.h"

namespace IO {

std::unique_ptr<Encoder> make_encoder(Back_end back_end, const std::string& path, mode_t mode) {
    switch (back_end) {
        case Back_end::gzip:
            return std::make_unique<gzip::Encoder>(path, mode);
        case Back_end::bzip2:
            return std::make_unique<bzip2::Encoder>(path, mode);
        case Back_end::zstd:
            return std::make_unique<zstd::Encoder>(path, mode);
        case Back_end::xz:
            return std::make_unique<xz::Encoder>(path, mode);
        case Back_end::lz4:
            return std::make_unique<lz4::Encoder>(path, mode);
        case Back_end::plain:
            break;
    }
    return nullptr;
}

}  // namespace IO
