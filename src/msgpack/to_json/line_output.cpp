#include "line_output.h"

#include <algorithm>

namespace Msgpack {

char* Line_output::grow(char* at, std::size_t count) {
    const std::size_t used = offset(at);
    line.resize(std::max(2 * line.size(), used + count + 256));
    limit = line.data() + line.size();
    return line.data() + used;
}

}  // namespace Msgpack
