/*
 * Builds the decoder that matches a back end, over the caller's source; only the gzip decoder is
 * also given the name.
 */
#include "io/make_decoder.h"

#include "io/bzip2/decoder.h"
#include "io/gzip/decoder.h"
#include "io/lz4/decoder.h"
#include "io/plain_decoder.h"
#include "io/xz/decoder.h"
#include "io/zstd/decoder.h"

namespace IO {

std::unique_ptr<Decoder> make_decoder(Back_end back_end, Byte_source& source,
                                      const std::string& name) {
    switch (back_end) {
        case Back_end::gzip:
            return std::make_unique<gzip::Decoder>(source, name);
        case Back_end::bzip2:
            return std::make_unique<bzip2::Decoder>(source);
        case Back_end::zstd:
            return std::make_unique<zstd::Decoder>(source);
        case Back_end::xz:
            return std::make_unique<xz::Decoder>(source);
        case Back_end::lz4:
            return std::make_unique<lz4::Decoder>(source);
        // Leaves the switch for the return below it, which also serves a value outside the
        // enumeration. Without a default, compilers can warn of an enumerator left out.
        case Back_end::plain:
            break;
    }
    return std::make_unique<Plain_decoder>(source);
}

}  // namespace IO
