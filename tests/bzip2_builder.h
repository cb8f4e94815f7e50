#pragma once

#include <vector>

namespace test {

// One bzip2 stream of `data` at this level (1 to 9).
std::vector<unsigned char> compress(const std::vector<unsigned char>& data, int level);
// One stream of the given level whose blocks hold these pieces, one each:
// blocks far smaller than a level allows, made with BZ_FLUSH.
std::vector<unsigned char> compress_blocks(const std::vector<std::vector<unsigned char>>& pieces,
                                           int level = 1);

}  // namespace test
