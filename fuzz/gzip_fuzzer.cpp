// The gzip reader over arbitrary bytes; the first bytes set the request sizes.
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size < 4 ? size : 4;
    read_all(write_input(data + count, size - count, ".gz"), data, count);
    return 0;
}
