// Any bytes as a stored index: decode() refuses them with a reason, or what
// it read encodes back to exactly these bytes, every checkpoint's window
// unpacking to what its place says or the place refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "index/record_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const Index::Decoded decoded = Index::decode(bytes);
    if (!decoded.index) {
        if (decoded.problem.empty()) {
            std::fprintf(stderr, "refused without a reason\n");
            std::abort();
        }
        return 0;
    }
    if (Index::encode(*decoded.index) != bytes) {
        std::fprintf(stderr, "read back differently\n");
        std::abort();
    }
    for (const Index::Checkpoint& point : decoded.index->checkpoints) {
        const auto place = Index::start_for(*decoded.index, point.index);
        if (place && place->index != point.index) {
            std::fprintf(stderr, "another checkpoint's place\n");
            std::abort();
        }
    }
    return 0;
}
