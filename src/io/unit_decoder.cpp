#include "io/unit_decoder.h"

#include <cstring>

#include "io/exception.h"
#include "system/exception.h"

namespace IO {

// Carries a decoding error up to the read call, where it becomes a message or a gap. `reason`
// describes the gap; `between` lets `trailing` replace it if nothing decodable follows.
struct Unit_decoder::Failure {
    std::string text;
    long code;
    const char* reason;
    bool between;
};

Unit_decoder::Unit_decoder(Byte_source& source, const char* operation, const char* format,
                           const char* trailing)
    : input(source), operation(operation), format(format), trailing(trailing) {}

void Unit_decoder::fail(const std::string& text, long code, const char* reason,
                        bool between) const {
    throw Failure{text, code, reason, between};
}

std::size_t Unit_decoder::read(unsigned char* buffer, std::size_t length) {
    if (finished || length == 0) return 0;
    if (salvage) {
        const std::size_t got = read_salvaging(buffer, length);
        delivered += got;
        return got;
    }
    std::size_t got = 0;
    try {
        for (;;) {
            const std::size_t took = output.take(buffer + got, length - got);
            got += took;
            handed_out += took;
            if (got == length) return length;
            if (!advance()) {
                finished = true;
                if (got == 0) return 0;
                throw data_end(operation, end_of_data_text(got, length));
            }
        }
    } catch (const Failure& failure) {
        finished = true;
        dropped = output.held() + carried;
        failed_carrying = carried > 0;
        output.discard();
        throw System::exception(operation, "IO error",
                                short_read_text(got, length) + ". Error " + format + ": " +
                                    failure.text + " (" + std::to_string(failure.code) + ")");
    } catch (...) {
        // The source's own failure, or no memory: the object stays finished.
        finished = true;
        throw;
    }
}

std::size_t Unit_decoder::read_salvaging(unsigned char* buffer, std::size_t length) {
    // A gap the caller did not take is dropped.
    if (gap_state == Gap_state::closed) {
        gap_state = Gap_state::none;
        unverified_from = no_unverified;
    }
    std::size_t got = 0;
    try {
        for (;;) {
            got += output.take(buffer + got, length - got);
            if (got == length) return length;
            bool more = false;
            if (!ended) {
                try {
                    more = advance();
                } catch (const Failure& failure) {
                    if (gap_state != Gap_state::open) {
                        gap = Gap{unit_from, unit_from, failure.reason, false};
                        gap_between = failure.between;
                        gap_state = Gap_state::open;
                    }
                    give_up_held(got);
                    try {
                        resume();
                    } catch (const Failure&) {
                        // Setting a library up afresh failed: nothing
                        // more can be decoded.
                        ended = true;
                    }
                    continue;
                }
            }
            if (!more) ended = true;
            if (gap_state == Gap_state::open) {
                if (more && output.ready() == 0) continue;
                if (more) {
                    gap.to = resumed_from;
                    gap.record_start = resumed_record;
                } else {
                    gap.to = input.get_consumed();
                    if (gap_between) gap.reason = trailing;
                }
                gap_state = Gap_state::closed;
                return got;
            }
            if (!more) {
                finished = true;
                return got;
            }
        }
    } catch (...) {
        finished = true;
        throw;
    }
}

void Unit_decoder::give_up_held(std::size_t got) noexcept {
    const std::size_t held = output.held();
    gap.unverified += held;
    if (!unverified || held == 0) {
        output.discard();
        return;
    }
    // They follow what this read took and what waits to be taken.
    if (unverified_from == no_unverified) unverified_from = delivered + got + output.ready();
    output.release();
}

bool Unit_decoder::resume_at_mark(const unsigned char* mark, std::size_t size) {
    if (input.is_marked()) {
        input.rewind();
        input.unmark();
        // The search starts one byte after the rewound position, or it could stop at the same
        // place again without end.
        if (input.size() > 0) input.consume(1);
    }
    const bool found = find(size, size, [mark, size](const unsigned char* at, std::size_t) {
        return std::memcmp(at, mark, size) == 0;
    });
    if (found) resume_at(true);
    return found;
}

bool Unit_decoder::take_gap(Gap& taken) {
    if (gap_state != Gap_state::closed) return false;
    taken = gap;
    gap_state = Gap_state::none;
    unverified_from = no_unverified;
    return true;
}

}  // namespace IO
