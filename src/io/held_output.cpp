#include "io/held_output.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace IO {

namespace {

// Growth past this is in steps of it: a unit held near the hold limit does
// not double the buffer.
constexpr std::size_t growth_step = 4u << 20;

// Units of megabytes would otherwise fault in a page at a time. The whole
// mapping is advised: advice on part of it would split it, and mremap(2)
// refuses to grow a range that spans several mappings.
void advise_huge_pages(unsigned char* storage, std::size_t capacity) noexcept {
    constexpr std::size_t huge = std::size_t{2} << 20;
    // A hint only: a kernel without huge pages refuses it.
    if (capacity >= huge) ::madvise(storage, capacity, MADV_HUGEPAGE);
}

}  // namespace

Held_output::~Held_output() {
    if (storage != nullptr) ::munmap(storage, capacity);
}

unsigned char* Held_output::space(std::size_t count) {
    if (taken == used) taken = released = used = 0;
    if (capacity - used < count && taken > 0) {
        std::memmove(storage, storage + taken, used - taken);
        released -= taken;
        used -= taken;
        taken = 0;
    }
    if (capacity - used < count) {
        constexpr std::size_t page = 4096;
        std::size_t grown =
            std::max(used + count, capacity + std::min(std::max(capacity, count), growth_step));
        grown = (grown + page - 1) & ~(page - 1);
        void* moved = storage == nullptr ? ::mmap(nullptr, grown, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                         : ::mremap(storage, capacity, grown, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        storage = static_cast<unsigned char*>(moved);
        capacity = grown;
        advise_huge_pages(storage, capacity);
    }
    return storage + used;
}

void Held_output::swap(Held_output& other) noexcept {
    std::swap(storage, other.storage);
    std::swap(capacity, other.capacity);
    std::swap(taken, other.taken);
    std::swap(released, other.released);
    std::swap(used, other.used);
}

std::size_t Held_output::take(unsigned char* buffer, std::size_t max) noexcept {
    const std::size_t n = std::min(max, released - taken);
    if (n > 0) std::memcpy(buffer, storage + taken, n);
    taken += n;
    return n;
}

}  // namespace IO
