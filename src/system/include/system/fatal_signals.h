#pragma once

#include <signal.h>

#include <cstddef>
#include <initializer_list>

namespace System {

// The process's one handler of the signals that end it: SIGINT, SIGTERM,
// SIGHUP, SIGXFSZ and SIGPIPE. A module with something to undo on the way
// out (a line to erase, a staged file to remove, an append to cut back)
// registers an action here instead of installing handlers of its own.
//
// On a signal, the handler runs every action set for that signal, then lets
// the signal end the process with its default action, so the parent sees
// the signal. Setting an action installs the handler for those of its
// signals that have their default action then: an ignored (or otherwise
// handled) signal stays as it is.
class Fatal_signal_action {
public:
    // Runs in the signal handler, with the fatal signals blocked: only
    // async-signal-safe calls, and `context` must stay valid while set.
    using Function = void (*)(void* context) noexcept;

    // Takes one of the process's few slots for actions on `signals` (a
    // subset of the five above), set to nothing yet. Throws std::length_error
    // when every slot is taken.
    explicit Fatal_signal_action(std::initializer_list<int> signals);
    // Calls clear() and gives the slot back.
    ~Fatal_signal_action();

    Fatal_signal_action(const Fatal_signal_action&) = delete;
    Fatal_signal_action& operator=(const Fatal_signal_action&) = delete;

    // From now on, one of this object's signals runs function(context)
    // first. Replaces what this object had set; other objects' actions stay.
    void set(Function function, void* context) noexcept;

    // Nothing runs for this object any more; other objects' actions stay.
    void clear() noexcept;

    bool is_set() const noexcept;

private:
    std::size_t slot;
};

// The five signals above, as a set: a wait that lets them in while they are
// otherwise held (ppoll(2) with the mask that stands minus these) ends the
// process only where nothing is half done.
sigset_t fatal_signal_set() noexcept;

// Defers the five fatal signals on the calling thread while it lives, for
// steps that must not be split by one (a rename and the clearing of the
// action that would undo it). A signal that arrived meanwhile is handled
// when the hold ends.
class Fatal_signal_hold {
public:
    Fatal_signal_hold() noexcept;
    ~Fatal_signal_hold();

    Fatal_signal_hold(const Fatal_signal_hold&) = delete;
    Fatal_signal_hold& operator=(const Fatal_signal_hold&) = delete;

    // The signals stay deferred after the hold ends, for the rest of the
    // thread's life, and one that comes is never handled: for a program
    // whose outcome is settled (its file committed), so that a signal can no
    // longer make its success look like a failure.
    void keep() noexcept { kept = true; }

private:
    sigset_t previous;
    bool kept = false;
};

}  // namespace System
