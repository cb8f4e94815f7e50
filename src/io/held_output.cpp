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

// Units of megabytes would otherwise fault in a page at a time.
void advise_huge_pages(unsigned char* storage, std::size_t capacity) noexcept {
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t from = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t to = (start + capacity) & ~(huge - 1);
    // A hint only: a kernel without huge pages refuses it.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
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
