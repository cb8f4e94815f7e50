#include "io/make_encoder.h"

#include "io/bzip2/encoder.h"
#include "io/gzip/encoder.h"
#include "io/lz4/encoder.h"
#include "io/xz/encoder.h"
#include "io/zstd/encoder.h"
#include "system/exception.h"

namespace IO {

std::unique_ptr<Encoder> make_encoder(Back_end back_end, const std::string& path, mode_t mode,
                                      std::optional<int> level) {
    if (level) {
        const std::optional<Level_range> range = level_range(back_end);
        if (!range || *level < range->lowest || *level > range->highest)
            throw System::exception("IO::File::File()", "Logical error",
                                    "Attempt to write " + std::string(back_end_name(back_end)) +
                                        " at compression level " + std::to_string(*level));
    }
    switch (back_end) {
        case Back_end::gzip:
            return std::make_unique<gzip::Encoder>(path, mode, gzip::Encoder::default_chunk,
                                                   gzip::Encoder::unit_input, level);
        case Back_end::bzip2:
            return std::make_unique<bzip2::Encoder>(
                path, mode,
                bzip2::Encoder::unit_input_at(level.value_or(bzip2::Encoder::default_level)),
                level);
        case Back_end::zstd:
            return std::make_unique<zstd::Encoder>(path, mode, zstd::Encoder::frame_input, level);
        case Back_end::xz:
            return std::make_unique<xz::Encoder>(path, mode, xz::Encoder::block_input, level);
        case Back_end::lz4:
            return std::make_unique<lz4::Encoder>(path, mode, lz4::Encoder::unit_input, level);
        case Back_end::plain:
            break;
    }
    return nullptr;
}

}  // namespace IO
