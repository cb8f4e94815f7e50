#include "system/fatal_signals.h"

#include <atomic>
#include <cerrno>
#include <iterator>
#include <stdexcept>

namespace System {

namespace {

constexpr int owned[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE};

// A handful: a program sets one or two (the progress line, one write).
constexpr std::size_t slot_count = 16;

struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<unsigned> signals{0};  // bit i for owned[i]
    std::atomic<Fatal_signal_action::Function> function{nullptr};
    std::atomic<void*> context{nullptr};
};

static_assert(std::atomic<Fatal_signal_action::Function>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);
static_assert(std::atomic<unsigned>::is_always_lock_free);

Slot slots[slot_count];

unsigned bit_of(int signal) noexcept {
    for (std::size_t i = 0; i < std::size(owned); ++i)
        if (owned[i] == signal) return 1u << i;
    return 0;
}

sigset_t owned_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : owned) sigaddset(&set, signal);
    return set;
}

extern "C" void on_fatal_signal(int signal) {
    const unsigned bit = bit_of(signal);
    for (Slot& slot : slots) {
        if ((slot.signals.load() & bit) == 0) continue;
        if (const Fatal_signal_action::Function function = slot.function.load())
            function(slot.context.load());
    }
    // SA_RESETHAND has restored the default action and SA_NODEFER left the
    // signal unblocked: this ends the process as the signal would have.
    ::raise(signal);
}

// Looks at the disposition each time (a few calls per run): whatever a
// caller did to it since, ours is installed only over the default.
void install(unsigned signals) noexcept {
    for (std::size_t i = 0; i < std::size(owned); ++i) {
        if ((signals & (1u << i)) == 0) continue;
        struct sigaction old {};
        if (::sigaction(owned[i], nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction handler {};
        handler.sa_handler = on_fatal_signal;
        handler.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        // One signal's actions are not split by another's.
        handler.sa_mask = owned_set();
        ::sigaction(owned[i], &handler, nullptr);
    }
}

}  // namespace

Fatal_signal_action::Fatal_signal_action(std::initializer_list<int> signals) : slot(slot_count) {
    unsigned bits = 0;
    for (const int signal : signals) bits |= bit_of(signal);
    for (std::size_t i = 0; i < slot_count; ++i) {
        bool free = false;
        if (slots[i].taken.compare_exchange_strong(free, true)) {
            slot = i;
            slots[i].signals.store(bits);
            return;
        }
    }
    throw std::length_error("System::Fatal_signal_action: every slot is taken");
}

Fatal_signal_action::~Fatal_signal_action() {
    clear();
    slots[slot].signals.store(0);
    slots[slot].taken.store(false);
}

void Fatal_signal_action::set(Function function, void* context) noexcept {
    {
        const Fatal_signal_hold hold;
        slots[slot].function.store(nullptr);
        slots[slot].context.store(context);
        slots[slot].function.store(function);
    }
    install(slots[slot].signals.load());
}

void Fatal_signal_action::clear() noexcept {
    slots[slot].function.store(nullptr);
}

bool Fatal_signal_action::is_set() const noexcept {
    return slots[slot].function.load() != nullptr;
}

sigset_t fatal_signal_set() noexcept {
    return owned_set();
}

Fatal_signal_hold::Fatal_signal_hold() noexcept {
    const sigset_t held = owned_set();
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
}

Fatal_signal_hold::~Fatal_signal_hold() {
    if (!kept) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace System
