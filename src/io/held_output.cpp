#include "io/held_output.h"

#include <algorithm>
#include <cstring>

namespace IO {

unsigned char* Held_output::space(std::size_t count) {
    if (taken == used) taken = released = used = 0;
    if (storage.size() - used < count && taken > 0) {
        std::memmove(storage.data(), storage.data() + taken, used - taken);
        released -= taken;
        used -= taken;
        taken = 0;
    }
    // Grown once to the largest unit held, then reused.
    if (storage.size() - used < count) storage.resize(std::max(used + count, storage.size() * 2));
    return storage.data() + used;
}

std::size_t Held_output::take(unsigned char* buffer, std::size_t max) noexcept {
    const std::size_t n = std::min(max, released - taken);
    if (n > 0) std::memcpy(buffer, storage.data() + taken, n);
    taken += n;
    return n;
}

}  // namespace IO
