#pragma once

#include <memory>

#include "io/unit_decoder.h"

namespace IO {
namespace xz {

// Reads an xz file: every stream in order as one stream of bytes, stream
// padding accepted between and after them, nothing else after the last.
// Each block's output is held until its check passed (and its sizes matched
// its header) up to Unit_decoder::hold_limit bytes; a larger block is
// delivered as it decodes. The index and footer of each stream are checked
// against its blocks before a later stream is read or the data ends.
// Failures name "IO::xz::File::read()" and "Error xz: <text> (<lzma_ret>)";
// data cut short (an empty file too) is "unexpected end of input (10)".
// `source` must outlive the decoder.
class Decoder final : public Unit_decoder {
public:
    explicit Decoder(Byte_source& source);
    ~Decoder() override;

private:
    bool advance() override;
    void start_stream();
    void start_block();
    void decode_block();
    void decode_index();
    void end_stream();
    bool skip_padding();
    [[noreturn]] void fail_lzma(int code) const;

    enum class State { stream_header, block_or_index, block, index, stream_footer, padding };
    struct Context;
    std::unique_ptr<Context> context;
    State state = State::stream_header;
};

}  // namespace xz
}  // namespace IO
