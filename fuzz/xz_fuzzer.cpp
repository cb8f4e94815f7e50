// The xz reader over arbitrary bytes (the first two set the request and
// read sizes) against the library's own decode of the whole input.
#include "decoder_check.h"
#include "format_reference.h"
#include "io/xz/decoder.h"

namespace {

std::unique_ptr<IO::Decoder> make(IO::Byte_source& source) {
    return std::make_unique<IO::xz::Decoder>(source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_decoder(data, size, make, test::xz_one_shot);
    return 0;
}
