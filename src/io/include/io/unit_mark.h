#pragma once

#include <cstddef>
#include <cstdint>

// What compressed writers put before a unit that begins with a record, so
// that a reader resuming after damage knows where records begin. Each mark
// is data every standard tool of its format passes over, producing nothing.
// A file is marked once its reader has met a mark; a reader salvaging a
// marked file resumes only at marks.
namespace IO {
namespace unit_mark {

// zstd and lz4: a skippable frame (magic 0x184D2A5B) holding an 8-byte tag.
constexpr unsigned char skippable[] = {0x5B, 0x2A, 0x4D, 0x18, 0x08, 0x00, 0x00, 0x00,
                                       'R',  'E',  'C',  'U',  'N',  'I',  'T',  '1'};

// bzip2: an empty stream, as bzip2 -9 writes one for no data.
constexpr unsigned char bzip2[] = {'B',  'Z',  'h',  '9',  0x17, 0x72, 0x45,
                                   0x38, 0x50, 0x90, 0x00, 0x00, 0x00, 0x00};

// xz: an empty stream with a CRC64 check, as xz writes one for no data.
constexpr unsigned char xz[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x04, 0xE6, 0xD6, 0xB4,
                                0x46, 0x00, 0x00, 0x00, 0x00, 0x1C, 0xDF, 0x44, 0x21, 0x1F, 0xB6,
                                0xF3, 0x7D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 0x59, 0x5A};

// The rule every compressed writer cuts its units by, given the bytes the
// open unit holds and the size of the record about to begin: the record
// starts a new unit once the open one holds `unit` bytes, and when it is
// larger than a unit itself (a unit then holds it alone).
constexpr bool starts_unit(std::uint64_t held, std::uint64_t size, std::uint64_t unit) noexcept {
    return held > 0 && (held >= unit || size > unit);
}

}  // namespace unit_mark
}  // namespace IO
