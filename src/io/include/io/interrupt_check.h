#pragma once

namespace IO {

// What a read that a signal interrupts (EINTR) does next: the reading of a
// descriptor, the opening of a file to read (a FIFO waits there for its
// writer) and the wait for a writer's lock. By default it carries on, since
// a program whose signals end it never sees one come back. A host whose
// handlers only note a signal and act on it later (the Python interpreter)
// sets a check, which runs on the interrupted thread: when it returns true,
// the call gives up with EINTR (a Read_failure, or the open's failure) and
// the host acts on the signal once the call has returned.
using Interrupt_check = bool (*)() noexcept;

// Replaces the process's check; null puts the default back.
void set_interrupt_check(Interrupt_check check) noexcept;

// Whether an interrupted call gives up: the check's answer, false without
// one. errno is kept.
bool is_interrupted() noexcept;

}  // namespace IO
