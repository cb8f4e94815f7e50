// IO::Held_output: bytes held, released and taken in order, in a mapping
// that grows in place or moves, whatever the kernel made of it.
#include "io/held_output.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

namespace {

// Large buffers are asked for huge pages; growing one again (a unit of
// 8 MiB held after one of 4 MiB) keeps every byte.
TEST(Held_output, GrowsPastTheSizesAdvisedForHugePages) {
    IO::Held_output output;
    std::size_t total = 0;
    for (const std::size_t step :
         {(std::size_t{4} << 20) + 10, std::size_t{3} << 20, std::size_t{9} << 20}) {
        const test::Bytes bytes = test::counting(step, static_cast<unsigned>(total));
        std::memcpy(output.space(step), bytes.data(), step);
        output.commit(step);
        total += step;
    }
    output.release();
    test::Bytes taken(total);
    ASSERT_EQ(output.take(taken.data(), total), total);
    EXPECT_TRUE(taken == test::counting(total));
}

}  // namespace
