/*
 * Keeps one replaceable callback that is_interrupted() asks; with none installed the answer is
 * false.
 */
#include "io/interrupt_check.h"

#include <atomic>
#include <cerrno>

namespace IO {

namespace {

std::atomic<Interrupt_check> installed{nullptr};

}  // namespace

void set_interrupt_check(Interrupt_check check) noexcept {
    installed.store(check);
}

bool is_interrupted() noexcept {
    const Interrupt_check check = installed.load();
    if (check == nullptr) return false;
    // Saved so that the callback cannot disturb the caller's errno.
    const int error = errno;
    const bool interrupted = check();
    errno = error;
    return interrupted;
}

}  // namespace IO
