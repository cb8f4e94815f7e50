#include "io/bzip2/splitter.h"

#include <array>
#include <utility>

#include "io/bzip2/format.h"

namespace IO {
namespace bzip2 {

namespace {

constexpr std::uint64_t mask48 = (std::uint64_t{1} << magic_bits) - 1;

// The two bytes before the newest one lie wholly inside any magic that ends
// in the newest byte. This table marks the values they can take, so that a
// byte costs one lookup and only a hit (about 1 in 4000) is checked fully.
constexpr std::array<std::uint64_t, 1024> make_pair_table() {
    std::array<std::uint64_t, 1024> table{};
    for (const std::uint64_t magic : {block_magic, end_magic}) {
        for (unsigned unused = 0; unused < 8; ++unused) {
            const auto pair = static_cast<unsigned>(((magic << unused) >> 8) & 0xffff);
            table[pair / 64] |= std::uint64_t{1} << (pair % 64);
        }
    }
    return table;
}

constexpr std::array<std::uint64_t, 1024> pair_table = make_pair_table();

// Bytes before the open segment are dropped once they are this many.
constexpr std::size_t compact_after = std::size_t{1} << 20;

}  // namespace

Splitter::Splitter(Emit emit) : emit(std::move(emit)) {}

void Splitter::feed(const unsigned char* data, std::size_t size) {
    pending.insert(pending.end(), data, data + size);
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint64_t byte = total + i;
        window = (window << 8) | data[i];
        if (byte == header_at + 3) {
            const unsigned char header[] = {
                static_cast<unsigned char>(window >> 24), static_cast<unsigned char>(window >> 16),
                static_cast<unsigned char>(window >> 8), static_cast<unsigned char>(window)};
            if (const int found = header_level(header)) level = found;
        }
        const auto pair = static_cast<unsigned>((window >> 8) & 0xffff);
        if ((pair_table[pair / 64] >> (pair % 64)) & 1) find_magics(byte);
        const std::uint64_t scanned = (byte + 1) * 8;
        // Cut where no magic found later can begin before the cut.
        if (scanned - open_start > max_segment_bits)
            cut(scanned - (magic_bits - 1), Segment::Kind::other, false);
    }
    total += size;
    const std::uint64_t keep = open_start / 8;
    if (keep - pending_start >= compact_after) {
        pending.erase(pending.begin(),
                      pending.begin() + static_cast<std::ptrdiff_t>(keep - pending_start));
        pending_start = keep;
    }
}

// Checks the 8 bit offsets at which a magic can end in `byte`, in file order.
void Splitter::find_magics(std::uint64_t byte) {
    const std::uint64_t scanned = (byte + 1) * 8;
    for (unsigned unused = 8; unused-- > 0;) {
        if (scanned < magic_bits + unused) continue;
        const std::uint64_t value = (window >> unused) & mask48;
        const bool is_block = value == block_magic;
        if (!is_block && value != end_magic) continue;
        const std::uint64_t at = scanned - unused - magic_bits;
        const Segment::Kind kind = is_block ? Segment::Kind::block : Segment::Kind::end;
        if (at == open_start) {
            open_kind = kind;
        } else {
            cut(at, kind, true);
        }
        if (is_block) {
            open_level = level;
        } else {
            // The end magic and the combined CRC, then padding to a byte.
            header_at = (at + magic_bits + crc_bits + 7) / 8;
        }
    }
}

Segment Splitter::peek() const {
    return take(total * 8);
}

Segment Splitter::take(std::uint64_t end) const {
    Segment segment;
    segment.kind = open_kind;
    segment.start = open_start;
    segment.end = end;
    segment.level = open_kind == Segment::Kind::block ? open_level : 0;
    const auto from =
        pending.begin() + static_cast<std::ptrdiff_t>(segment.first_byte() - pending_start);
    const auto to =
        pending.begin() + static_cast<std::ptrdiff_t>(segment.end_byte() - pending_start);
    segment.bytes.assign(from, to);
    return segment;
}

void Splitter::cut(std::uint64_t at, Segment::Kind next, bool at_magic) {
    Segment segment = take(at);
    segment.at_magic = at_magic;
    open_start = at;
    open_kind = next;
    emit(std::move(segment));
}

void Splitter::finish(int read_error) {
    Segment segment = take(total * 8);
    segment.last = true;
    segment.read_error = read_error;
    emit(std::move(segment));
}

}  // namespace bzip2
}  // namespace IO
