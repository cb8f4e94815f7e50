// Whatever allocation fails while a file is opened and read, no descriptor
// stays open: every one has an owner from the moment it exists.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "io/file.h"
#include "support.h"

namespace {

// Allocations left before the next one fails; -1 for no limit.
std::atomic<long> allocations_left{-1};

}  // namespace

void* operator new(std::size_t size) {
    for (long left = allocations_left.load(); left >= 0; left = allocations_left.load()) {
        if (left == 0) throw std::bad_alloc();
        if (allocations_left.compare_exchange_weak(left, left - 1)) break;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// The replacement new above takes its memory from malloc; GCC, seeing only
// the new-expression once it inlines these, takes the free for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (::readdir(directory) != nullptr) ++count;
        ::closedir(directory);
    }
    return count;
}

class Allocation_failure : public test::Temp_dir_test {};

TEST_F(Allocation_failure, LeavesNoDescriptorOpen) {
    const test::Bytes data = test::records({test::counting(300), test::counting(5)});
    for (const char* name : {"data.rec", "data.gz", "data.bz2"}) {
        test::write_through(path(name), data);
        const std::size_t before = open_descriptors();
        for (long limit = 0;; ++limit) {
            allocations_left = limit;
            try {
                IO::File file(path(name), IO::read);
                file.set_threads(0);
                unsigned char buffer[4];
                file.read(buffer, sizeof buffer);
            } catch (const std::exception&) {
            }
            const bool reached = allocations_left.exchange(-1) == 0;
            EXPECT_EQ(open_descriptors(), before) << name << ": allocation " << limit << " failed";
            if (!reached) break;
        }
    }
}

}  // namespace
