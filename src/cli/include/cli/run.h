#pragma once

#include <functional>

namespace Cli {

// Runs a program's work and is the one place that turns its failures into
// what the user sees: standard output is flushed first (lines already
// printed stay printed), then the failure's what() goes to standard error as
// one line and the status is 2. Returns 0 when `work` returns.
int run(const std::function<void()>& work);

}  // namespace Cli
