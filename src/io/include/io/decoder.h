#pragma once

#include <cstddef>
#include <cstdint>

#include "io/gap.h"

namespace IO {

// A compressed back end in read mode: turns the stored bytes of a
// Byte_source into the record stream. One instance per file, used by one
// thread at a time.
class Decoder {
public:
    virtual ~Decoder() = default;

    // Returns `length` when all of it was delivered, 0 when the data had
    // ended cleanly before the first byte. Anything else (data ending inside
    // the request, damage, a failed check) throws System::exception in the
    // three-string form, and every later call returns 0; data ending cleanly
    // inside the request throws it as IO::data_end() makes it. Bytes are delivered
    // only once the format's check over them passed, wherever the format has
    // a check over a unit the decoder can hold.
    virtual std::size_t read(unsigned char* buffer, std::size_t length) = 0;

    // The next `length` bytes in place, where the decoder holds them all
    // ready and contiguous, taken as read() would take them; valid until the
    // next call. Null, with nothing taken, otherwise (and in salvage mode):
    // read() then delivers them.
    virtual const unsigned char* view(std::size_t length) noexcept {
        (void)length;
        return nullptr;
    }

    // Every byte view() could hand out now, in place and not taken: `size`
    // of them (0, with null, where view() would hand out none).
    virtual const unsigned char* peek(std::size_t& size) noexcept {
        size = 0;
        return nullptr;
    }

    // Stored bytes consumed so far; any thread may ask. Once read() returned
    // 0, where the data ended: any bytes after that were passed over, and the
    // append end check refuses a file that has them.
    virtual std::uint64_t get_input_offset() const noexcept = 0;

    // How many threads may decode (0 for none beside the caller's); formats
    // that decode on one thread ignore it. Called before the first read.
    virtual void set_threads(unsigned count) noexcept { (void)count; }

    // Salvage mode, asked before the first read: damage no longer ends the
    // reading. The decoder passes over the damaged stretch to the next unit
    // that decodes and passes its check, and read() returns fewer bytes than
    // asked wherever the delivered stream breaks or ends; it throws only for
    // failures of the source itself (a read error) and of memory. Returns
    // false when the format cannot resume; the reading then stays strict.
    virtual bool set_salvage() noexcept { return false; }

    // Salvage mode, after read() returned fewer bytes than asked: true with
    // `gap` filled when stored bytes were passed over and decoded bytes may
    // follow them (the next read() goes on after the gap); false when the
    // data ended. Adjacent damaged stretches come as one gap.
    virtual bool take_gap(Gap& gap) {
        (void)gap;
        return false;
    }
};

}  // namespace IO
