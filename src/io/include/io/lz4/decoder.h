#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/lz4/xxh32.h"
#include "io/unit_decoder.h"

namespace IO {
namespace lz4 {

// Reads an lz4 file in the frame format: every frame in order as one
// stream, skippable frames skipped, nothing else after the last frame (the
// legacy format is refused). Each block is handed to liblz4 whole with its
// block checksum, and a frame's output is held until the frame ended (its
// content checksum, when it has one, verified) up to
// Unit_decoder::hold_limit bytes; past that the frame's blocks are
// delivered as they decode, each after its block checksum passed when it has
// one. Failures name "IO::lz4::File::read()" and "Error lz4: <liblz4's error
// name> (<its error code>)"; data cut short (an empty file too) is
// "unexpected end of file (12)" (12 is liblz4's frameHeader_incomplete code).
// `source` must outlive the decoder.
//
// In salvage mode, in a frame with block checksums each block is a unit:
// delivered once its checksum passed, and after a damaged one decoding goes
// on at the next block its size field leads to, else at the next place
// from the damaged block's second byte where a block that passes its
// checksum or a frame starts (the frame's content checksum and size cannot
// be checked then). Without block checksums decoding resumes at the next
// frame (or skippable frame) found from the damaged frame's second byte.
// A marked file (see unit_mark.h) holds each frame whole, as without block
// checksums, and resumes only at the next mark; a mark met by the search
// above makes the file marked.
//
// While an index is built (a unit listener), each block start inside a
// frame is a resume point (Resume_point::state), and resume_inside() goes
// on there: the frame's content checksum (XXH32) and content size are then
// checked by the decoder itself rather than by liblz4, over the whole frame
// and with liblz4's texts and codes, and its output is held and delivered
// at the same places as by a reading from the frame's start.
class Decoder final : public Unit_decoder {
public:
    explicit Decoder(Byte_source& source);
    ~Decoder() override;

    bool resume_inside(const Resume_point& point) override;

private:
    bool advance() override;
    void resume() override;
    bool start_frame();
    // A unit mark begins at the input's position.
    bool is_mark();
    // Hands a frame header to liblz4 and takes in its settings.
    void read_header(const unsigned char* bytes, std::size_t size);
    // The same, returning liblz4's result rather than failing.
    std::size_t take_header(const unsigned char* bytes, std::size_t size);
    // Salvage mode: decodes on from a block inside the frame.
    void enter_block();
    // Hands the next `size` stored bytes to liblz4; returns its hint (0 once
    // a frame ended).
    std::size_t decode(std::size_t size);
    // Hands liblz4, set up afresh, the frame's header (header_bytes) without
    // its content size and checksum, which the decoder then checks itself
    // (own_checks); `window`, when not empty, precedes the first block.
    // False when liblz4 refuses it.
    bool take_checks(const std::string& window);
    // The end of a frame whose checks are the decoder's: fails as liblz4
    // would, else consumes the end mark and the checksum.
    void check_frame_end(std::size_t size);
    // Tells the listener the block that starts here.
    void tell_block();

    struct Context;
    std::unique_ptr<Context> context;
    bool started = false;
    bool in_frame = false;
    bool block_checksums = false;
    bool content_checksum = false;
    std::size_t block_limit = 0;
    bool linked = false;  // blocks may refer to the ones before them
    // Salvage mode and own_checks: the frame's header as stored, for a
    // fresh context.
    unsigned char header_bytes[19] = {};
    std::size_t header_size = 0;
    std::uint64_t block_at = 0;    // where the last block started
    std::size_t block_extent = 0;  // its stored size, 0 when not plausible
    bool resumed_inside = false;   // the frame was entered after damage
    bool chained = false;          // the block was reached by skipping one
    std::uint64_t next_try = 0;    // where the search for a unit goes on
    // The frame's content checksum and size are checked here: while an index
    // is built, and in a frame resumed inside.
    bool own_checks = false;
    std::uint64_t frame_decoded = 0;    // by the frame so far
    std::uint64_t content_size = 0;     // as its header says; 0: not given
    Xxh32 content_hash;                 // of its decoded bytes, with a checksum
    std::string dictionary;             // a resumed linked frame's window
    std::uint64_t resumed_decoded = 0;  // frame_decoded where it was resumed
};

}  // namespace lz4
}  // namespace IO
