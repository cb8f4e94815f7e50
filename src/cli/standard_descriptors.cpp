#include "cli/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Cli {

void guard_standard_descriptors() noexcept {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one, since those below are open. "/"
        // where /dev/null is missing (a bare chroot).
        int taken = ::open("/dev/null", O_PATH | O_CLOEXEC);
        if (taken < 0) taken = ::open("/", O_PATH | O_CLOEXEC);
        if (taken >= 0 && taken != descriptor) {
            ::dup3(taken, descriptor, O_CLOEXEC);
            ::close(taken);
        }
    }
}

}  // namespace Cli
