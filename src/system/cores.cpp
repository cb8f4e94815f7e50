#include "system/cores.h"

#include <sched.h>
#include <unistd.h>

namespace System {

unsigned online_cores() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    long cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
    // More CPUs than the set holds, or no answer: every online one.
    if (cores < 1) cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cores < 1 ? 1u : static_cast<unsigned>(cores);
}

}  // namespace System
