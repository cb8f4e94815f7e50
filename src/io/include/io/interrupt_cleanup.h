#pragma once

#include <signal.h>
#include <sys/types.h>

namespace IO {

// Undoes an unfinished write when SIGINT, SIGTERM, SIGHUP or SIGXFSZ arrives,
// then lets the signal end the process with its default action (so the
// parent sees the signal). A signal the process ignores stays ignored.
// At most one object is armed at a time in a process; arming another
// replaces what the first had armed. The paths given must stay valid, and
// unchanged, while armed: the handler reads them.
class Interrupt_cleanup {
public:
    Interrupt_cleanup() noexcept = default;
    ~Interrupt_cleanup() { disarm(); }

    Interrupt_cleanup(const Interrupt_cleanup&) = delete;
    Interrupt_cleanup& operator=(const Interrupt_cleanup&) = delete;

    // On a signal, removes `path` (a staged file).
    void remove_file(const char* path) noexcept;

    // On a signal, cuts the file open at `descriptor` back to `size`, then
    // removes `created` if it is not null (a file this run created).
    void cut_back(int descriptor, off_t size, const char* created) noexcept;

    // Nothing to undo any more (a no-op unless this object is armed).
    void disarm() noexcept;

    // Defers the four signals while it lives, for steps that must not be
    // split (a rename and the disarming that goes with it).
    class Hold {
    public:
        Hold() noexcept;
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        sigset_t previous;
    };

private:
    bool armed = false;
};

}  // namespace IO
