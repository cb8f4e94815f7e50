/*
 * Closes the descriptor held, if any, then takes over another.
 */
#include "io/descriptor.h"

#include <unistd.h>

namespace IO {

void Descriptor::reset(int other) noexcept {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = other;
}

}  // namespace IO
