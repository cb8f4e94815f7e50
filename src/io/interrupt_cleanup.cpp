/*
 * Keeps a single process-wide undo step, an unlink or a truncation, which the signal handler runs
 * before the signal ends the process. Arming replaces the step set before, whichever object set
 * it, and disarm() drops it. The shared state changes only under a Hold, so the handler cannot see
 * it half written.
 */
#include "io/interrupt_cleanup.h"

#include <unistd.h>

namespace IO {

namespace {

constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

enum Action : int { nothing, remove_staged, cut_back_file };

// Written only while the signals are held, read by the handler.
volatile sig_atomic_t action = nothing;
const char* volatile staged_path = nullptr;
const char* volatile created_path = nullptr;
volatile int cut_descriptor = -1;
off_t cut_size = 0;

extern "C" void on_signal(int signal) {
    // Only async-signal-safe calls here.
    if (action == remove_staged) {
        ::unlink(staged_path);
    } else if (action == cut_back_file) {
        // The created file is unlinked only after the cut succeeded; with a null created_path it
        // stays, cut_size bytes long.
        if (::ftruncate(cut_descriptor, cut_size) == 0 && created_path != nullptr)
            ::unlink(created_path);
    }
    action = nothing;
    // SA_RESETHAND has restored the default action and SA_NODEFER left the
    // signal unblocked: this ends the process as the signal would have.
    ::raise(signal);
}

void install_handlers() noexcept {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int signal : signals) {
        struct sigaction old;
        // A signal already ignored, as SIGHUP is under nohup, stays ignored.
        if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = on_signal;
        handler.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigemptyset(&handler.sa_mask);
        ::sigaction(signal, &handler, nullptr);
    }
}

}  // namespace

Interrupt_cleanup::Hold::Hold() noexcept {
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : signals) sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, &previous);
}

// Restores the earlier mask, so signals blocked before the Hold stay blocked.
Interrupt_cleanup::Hold::~Hold() {
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void Interrupt_cleanup::remove_file(const char* path) noexcept {
    install_handlers();
    const Hold hold;
    // Only the pointer is kept: the string must stay valid while armed.
    staged_path = path;
    action = remove_staged;
    armed = true;
}

void Interrupt_cleanup::cut_back(int descriptor, off_t size, const char* created) noexcept {
    install_handlers();
    const Hold hold;
    cut_descriptor = descriptor;
    cut_size = size;
    created_path = created;
    action = cut_back_file;
    armed = true;
}

void Interrupt_cleanup::disarm() noexcept {
    if (!armed) return;
    const Hold hold;
    action = nothing;
    armed = false;
}

}  // namespace IO
