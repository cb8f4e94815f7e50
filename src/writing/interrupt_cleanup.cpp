#include "writing/interrupt_cleanup.h"

#include <signal.h>
#include <unistd.h>

namespace Writing {

Interrupt_cleanup::Interrupt_cleanup() : action{SIGINT, SIGTERM, SIGHUP, SIGXFSZ} {}

void Interrupt_cleanup::undo(void* self) noexcept {
    // Only async-signal-safe calls here.
    const auto* cleanup = static_cast<const Interrupt_cleanup*>(self);
    // A negative descriptor means there is only a staged file to remove; otherwise the created
    // file is unlinked only after the cut has succeeded.
    if (cleanup->descriptor < 0) {
        ::unlink(cleanup->path);
    } else if (::ftruncate(cleanup->descriptor, cleanup->size) == 0 && cleanup->path != nullptr) {
        ::unlink(cleanup->path);
    }
}

void Interrupt_cleanup::remove_file(const char* staged) noexcept {
    const Hold hold;
    path = staged;
    descriptor = -1;
    action.set(undo, this);
}

void Interrupt_cleanup::cut_back(int file, off_t length, const char* created) noexcept {
    const Hold hold;
    descriptor = file;
    size = length;
    path = created;
    action.set(undo, this);
}

}  // namespace Writing
