#pragma once

#include <sys/types.h>

#include "system/fatal_signals.h"

namespace Writing {

// What the fatal signals do once a commit has made the new contents the
// file's: handled as before (a library's caller keeps its signals), or held
// for the rest of the thread's life (System::Fatal_signal_hold::keep()) by a
// program whose run is over once the file took its records (recpack), so
// that a signal cannot turn a committed run's status into a failure's.
enum class After_commit { signals_handled, signals_held };

// Undoes an unfinished write when SIGINT, SIGTERM, SIGHUP or SIGXFSZ arrives,
// then lets the signal end the process with its default action (so the
// parent sees the signal); an ignored signal stays ignored. Each object has
// its own action, registered with System::Fatal_signal_action: arming or
// disarming one leaves every other object's as it was. The paths given must
// stay valid, and unchanged, while armed: the handler reads them.
class Interrupt_cleanup {
public:
    // Throws std::length_error when the process has too many actions set up.
    Interrupt_cleanup();
    ~Interrupt_cleanup() = default;

    Interrupt_cleanup(const Interrupt_cleanup&) = delete;
    Interrupt_cleanup& operator=(const Interrupt_cleanup&) = delete;

    // On a signal, removes `path` (a staged file).
    void remove_file(const char* path) noexcept;

    // On a signal, cuts the file open at `descriptor` back to `size`, then
    // removes `created` if it is not null (a file this run created).
    void cut_back(int descriptor, off_t size, const char* created) noexcept;

    // Nothing to undo any more for this object.
    void disarm() noexcept { action.clear(); }

    // Defers the fatal signals while it lives, for steps that must not be
    // split (a rename and the disarming that goes with it).
    using Hold = System::Fatal_signal_hold;

private:
    static void undo(void* self) noexcept;

    System::Fatal_signal_action action;
    // Written only while the signals are held, read by the handler.
    const char* path = nullptr;  // to remove, or the file created
    int descriptor = -1;         // to cut back, or -1
    off_t size = 0;
};

}  // namespace Writing
