#pragma once

namespace System {

// The online cores the process may run on (its CPU affinity: taskset, a
// container's CPU set), at least 1: how many threads can decode at once.
unsigned online_cores() noexcept;

}  // namespace System
