/*
 * Converts hex text to records while it is being read, in chunks of 64 KiB that may cut a line, or
 * even a pair of digits, anywhere. Each chunk is split at newlines into segments; the digits of a
 * segment go in pairs into a block-wise buffer, and a newline or the end of the input writes that
 * buffer out as one record. The line number, the column and a pending first digit carry over
 * between chunks. A line is written only once it is complete and valid, so a refused line leaves
 * no part of itself in the output.
 */
#include "recpack/pack_records.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recpack/input_hint.h"
#include "system/exception.h"

namespace {

// Maps a byte to its digit value, or to -1 for anything else: '7' gives 7, 'b' and 'B' give 11.
// The negative mark lets one test on the OR of two values check a whole pair.
struct Digit_table {
    signed char value[256];
    constexpr Digit_table() : value() {
        for (int c = 0; c < 256; ++c) value[c] = -1;
        for (int c = 0; c < 10; ++c) value['0' + c] = static_cast<signed char>(c);
        for (int c = 0; c < 6; ++c) {
            value['A' + c] = static_cast<signed char>(10 + c);
            value['a' + c] = static_cast<signed char>(10 + c);
        }
    }
};

constexpr Digit_table digits;

constexpr std::size_t input_chunk = std::size_t{64} << 10;

[[noreturn]] void bad_line(unsigned long long number, const std::string& why,
                           const std::string& hint = {}) {
    // The inner exception is built only for its formatted text, so that the hint follows the
    // complete message instead of landing inside the description.
    throw System::exception(System::exception("pack_records()", "Input error",
                                              "Line " + std::to_string(number) + " " + why)
                                .what() +
                            hint);
}

// One record, length field first, in blocks of 1 MiB: growing it never
// copies, and it takes the payload's size plus at most one block.
class Record_buffer {
public:
    static constexpr std::size_t block_size = std::size_t{1} << 20;

    Record_buffer() { start(); }

    void push(unsigned char byte) {
        if (cursor == limit) next_block();
        *cursor++ = byte;
    }

    // Where the next bytes go, and how many fit there (at least one).
    unsigned char* room(std::size_t& available) {
        // A new block is taken only when a byte is about to be stored, so a record that exactly
        // fills its block leaves no empty one behind.
        if (cursor == limit) next_block();
        available = static_cast<std::size_t>(limit - cursor);
        return cursor;
    }
    // `count` must not exceed what room() last reported; nothing is checked here.
    void advance(std::size_t count) noexcept { cursor += count; }

    std::uint64_t payload_size() const noexcept {
        // Every block before the current one is full, and the length field at the start of the
        // first is not payload. With two blocks in use and 10 bytes in the second, this is 1048576
        // + 10 - length_size.
        return static_cast<std::uint64_t>(used_blocks - 1) * block_size +
               static_cast<std::uint64_t>(cursor - blocks[used_blocks - 1].get()) -
               Records::length_size;
    }

    // Writes the record, then starts the next one, releasing the blocks
    // beyond the first. The line was refused as soon as it held more than a
    // record can, so its length always fits.
    void write_to(IO::File& out) {
        // The length is known only now; it goes into the space that start() left free at the front
        // of the first block.
        Records::encode_length(payload_size(), blocks[0].get());
        out.begin_record(Records::length_size + payload_size());
        for (std::size_t i = 0; i + 1 < used_blocks; ++i)
            out.write(blocks[i].get(), static_cast<unsigned int>(block_size));
        unsigned char* last = blocks[used_blocks - 1].get();
        // For an empty record this writes the length field alone.
        out.write(last, static_cast<unsigned int>(cursor - last));
        blocks.resize(1);
        start();
    }

private:
    void start() {
        if (blocks.empty()) blocks.emplace_back(new unsigned char[block_size]);
        used_blocks = 1;
        cursor = blocks[0].get() + Records::length_size;
        limit = blocks[0].get() + block_size;
    }

    void next_block() {
        if (used_blocks == blocks.size()) blocks.emplace_back(new unsigned char[block_size]);
        cursor = blocks[used_blocks++].get();
        limit = cursor + block_size;
    }

    // Growing the vector moves only the pointers, so `cursor` and `limit` stay valid and filled
    // blocks stay where they are.
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    std::size_t used_blocks = 0;
    unsigned char* cursor = nullptr;
    unsigned char* limit = nullptr;
};

}  // namespace

unsigned long long pack_records(Input& in, IO::File& out, std::uint64_t max_length) {
    std::unique_ptr<char[]> chunk(new char[input_chunk]);
    Record_buffer record;
    unsigned long long line = 1;
    std::uint64_t column = 0;  // bytes of the current line already seen
    // Survives from one read to the next. It must be -1 when a line begins, or the digit would
    // pair with one from the next line.
    int high = -1;             // the first digit of a pair, or -1
    unsigned long long written = 0;

    const auto end_line = [&] {
        // Checked before the write, so "abc", which leaves 12 pending here, gives no record.
        if (high >= 0) bad_line(line, "has an odd number of hex digits");
        record.write_to(out);
        ++written;
        ++line;
        column = 0;
    };
    const auto not_hex = [&](const unsigned char* segment, const unsigned char* c,
                             const unsigned char* stop) {
        static const char hex[] = "0123456789ABCDEF";
        // Line 1 read from its start may show what the input really is.
        const std::string hint =
            line == 1 && column == 0
                ? hex_input_hint(segment, static_cast<std::size_t>(stop - segment))
                : std::string();
        // Columns count from 1 over the whole line: with 65536 bytes seen in earlier reads, a bad
        // byte at index 4 of this segment is reported at column 65541. A 'g' is shown as 0x67.
        bad_line(line,
                 "holds a character that is not a hex digit at column " +
                     std::to_string(column + static_cast<std::uint64_t>(c - segment) + 1) + " (0x" +
                     hex[*c >> 4] + hex[*c & 15] + ")",
                 hint);
    };

    for (;;) {
        const std::size_t got = in.read(chunk.get(), input_chunk);
        if (got == 0) break;
        const auto* at = reinterpret_cast<const unsigned char*>(chunk.get());
        const unsigned char* const end = at + got;
        while (at < end) {
            const auto* newline = static_cast<const unsigned char*>(
                std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const unsigned char* const stop = newline != nullptr ? newline : end;
            const unsigned char* c = at;
            // A pair split between two reads.
            if (high >= 0 && c < stop) {
                const int low = digits.value[*c];
                if (low < 0) not_hex(at, c, stop);
                record.push(static_cast<unsigned char>(high << 4 | low));
                high = -1;
                ++c;
            }
            while (stop - c >= 2) {
                std::size_t available = 0;
                unsigned char* const to = record.room(available);
                // Limited by the block's free space too; the outer loop then continues in the next
                // block. Five bytes left make two pairs and a single digit.
                const std::size_t pairs =
                    std::min(available, static_cast<std::size_t>(stop - c) / 2);
                for (std::size_t i = 0; i < pairs; ++i) {
                    const int first = digits.value[c[2 * i]];
                    const int second = digits.value[c[2 * i + 1]];
                    // A negative value in either place makes the OR negative. The first of the two
                    // is blamed if it is bad, so the leftmost fault is named.
                    if ((first | second) < 0) {
                        record.advance(i);
                        not_hex(at, c + 2 * i + (first < 0 ? 0 : 1), stop);
                    }
                    to[i] = static_cast<unsigned char>(first << 4 | second);
                }
                record.advance(pairs);
                c += 2 * pairs;
            }
            if (c < stop) {
                // Also catches the carriage return of a CRLF line: "ab\r" is refused at column 3.
                high = digits.value[*c];
                if (high < 0) not_hex(at, c, stop);
            }
            // Moved on only after the whole segment is converted, because not_hex() adds the
            // offset within the segment itself.
            column += static_cast<std::uint64_t>(stop - at);
            // Tested after each segment, not just at the line's end, so an endless line is stopped
            // after at most one chunk beyond the limit.
            if (record.payload_size() > max_length)
                bad_line(line, "holds more than " + std::to_string(max_length) + " bytes");
            if (newline == nullptr) break;
            end_line();
            at = newline + 1;
        }
    }
    // A last line without a newline still counts: "ab\ncd" gives two records, while "ab\n" gives
    // one, because nothing follows its newline.
    if (column > 0) end_line();
    return written;
}
