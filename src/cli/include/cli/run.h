#pragma once

#include <functional>

#include "cli/progress.h"

namespace Cli {

// Runs a program's work and is the one place that turns its failures into
// what the user sees: the progress line (if any) is erased and standard
// output flushed first (lines already printed stay printed), then the
// failure's what() goes to standard error as one line and the status is 2.
// Returns 0 when `work` returns, after erasing the progress line.
int run(const std::function<void()>& work, Progress* progress = nullptr);

}  // namespace Cli
