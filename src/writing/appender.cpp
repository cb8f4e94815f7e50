#include "writing/appender.h"

#include <unistd.h>

#include <cerrno>

#include "system_error.h"
#include "writing/end_check.h"
#include "writing/system_calls.h"

namespace Writing {

namespace {

constexpr const char* opening = "IO::Appender::Appender()";
constexpr const char* committing = "IO::Appender::commit()";

}  // namespace

Appender::Appender(const std::string& target, const Start_finder& start)
    : target(target),
      lock(target, true, opening),
      back_end(IO::back_end_for(target)),
      size(0),
      remove_on_failure(false),
      done(false) {
    if (lock.get_kind() == Target_kind::other) {
        done = true;
        return;
    }
    size = lock.get_status().st_size;
    // Only an empty file this run made is removed again: one that another
    // writer filled meanwhile is theirs.
    remove_on_failure = lock.was_created() && size == 0;
    if (lock.is_readable() && size > 0) {
        const End_walk walk =
            start ? start(lock.get_descriptor(), static_cast<std::uint64_t>(size)) : End_walk{};
        const End_check end = check_end(lock.get_descriptor(), static_cast<std::uint64_t>(size),
                                        back_end, lock.get_file(), &walk);
        if (!end.clean) {
            done = true;
            throw IO::exception(
                opening, "IO error",
                "Cannot append to [" + target + "]: it does not end cleanly (" + end.problem +
                    "); its complete records end at offset " + std::to_string(end.records_end) +
                    (back_end == IO::Back_end::plain ? "" : " of the decompressed data"),
                1);
        }
    }
    cleanup.cut_back(lock.get_descriptor(), size,
                     remove_on_failure ? lock.get_file().c_str() : nullptr);
}

Appender::~Appender() {
    // Nothing to report to: the exception that brought us here says what failed.
    if (!done) static_cast<void>(cut_back());
}

int Appender::cut_back() noexcept {
    done = true;
    cleanup.disarm();
    int error = 0;
    if (system_calls.ftruncate(lock.get_descriptor(), size) != 0)
        error = errno;
    else if (remove_on_failure)
        ::unlink(lock.get_file().c_str());
    lock.release();
    return error;
}

void Appender::commit(After_commit after) {
    if (!done) {
        int error = sync_file(lock.get_descriptor());
        const char* step = "Cannot sync [";
        if (error == 0) {
            error = close_duplicate(lock.get_descriptor());
            step = "Cannot close [";
        }
        if (error == 0 && lock.was_created()) {
            error = sync_directory_of(lock.get_file().c_str());
            step = "Cannot sync the directory of [";
        }
        if (error != 0) {
            std::string problem = step + target + "]" + error_text(error);
            // A rollback that failed too leaves a tail the next append refuses: say so.
            if (const int cut_error = cut_back())
                problem += "; cannot cut it back to " + std::to_string(size) + " bytes" +
                           error_text(cut_error);
            throw IO::exception(committing, "IO error", problem, 1);
        }
    }
    // The records are the file's from here: no signal undoes them any more.
    Interrupt_cleanup::Hold hold;
    if (after == After_commit::signals_held) hold.keep();
    done = true;
    cleanup.disarm();
    lock.release();
}

}  // namespace Writing
