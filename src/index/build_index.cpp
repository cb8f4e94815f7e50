#include "index/build_index.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "index/index_file.h"
#include "io/exception.h"
#include "records/record_format.h"
#include "records/record_reader.h"

namespace Index {

namespace {

// Keeps the places to resume at least `spacing` decoded bytes apart, until
// the records reach them, and the last place a record reached whatever the
// spacing: the index ends with it, so that a reading of the last records
// (--tail, an appender's check of the end) decodes the last unit alone.
class Unit_starts : public IO::Unit_listener {
public:
    // The first place taken is `spacing` after `from`.
    Unit_starts(std::uint64_t spacing, std::uint64_t from) noexcept
        : next(from + spacing), spacing(spacing) {}

    void unit_start(std::uint64_t stored, std::uint64_t decoded) override {
        IO::Resume_point point;
        point.stored = stored;
        point.decoded = decoded;
        add(std::move(point));
    }

    void resume_point(IO::Resume_point&& point) override { add(std::move(point)); }
    std::uint64_t wanted_from() const noexcept override { return next; }

    // Points inside xz streams list the stream's blocks before them (see
    // kept()); `last` is the checkpoint the walk goes on from, its window
    // whole.
    void list_blocks(const IO::Resume_point* last) {
        xz = true;
        if (last != nullptr && last->inside) {
            listed = last->window.size();
            listed_stream = last->stored - last->member_size;
        }
    }

    // `point` is taken when far enough from the last one.
    void add(IO::Resume_point&& point) {
        if (point.decoded >= next) {
            next = point.decoded + spacing;
            waiting.push_back(point);
        }
        latest = std::move(point);
        latest_waits = true;
    }

    // The decoded offset from which a record may make a checkpoint.
    std::uint64_t wanted() const noexcept {
        std::uint64_t from =
            latest_waits ? latest.decoded : std::numeric_limits<std::uint64_t>::max();
        return waiting.empty() ? from : std::min(from, waiting.front().decoded);
    }

    // The record at `place` is the first at or after every place waiting up
    // to it: the last of them becomes a checkpoint.
    void reached(const Records::Record_place& place, std::vector<Checkpoint>& checkpoints) {
        if (latest_waits && latest.decoded <= place.offset) {
            latest_waits = false;
            if (place.index != 0) last = made(IO::Resume_point(latest), place);
        }
        bool any = false;
        while (!waiting.empty() && waiting.front().decoded <= place.offset) {
            held = std::move(waiting.front());
            any = true;
            waiting.pop_front();
        }
        if (!any || place.index == 0) return;
        checkpoints.push_back(made(std::move(held), place));
        kept(checkpoints.back());
    }

    // Ends `checkpoints` with the last place reached, when it lies after
    // the last of them.
    void finish(std::vector<Checkpoint>& checkpoints) {
        if (!last ||
            (!checkpoints.empty() && last->resume.decoded <= checkpoints.back().resume.decoded))
            return;
        checkpoints.push_back(std::move(*last));
        kept(checkpoints.back());
    }

private:
    static Checkpoint made(IO::Resume_point&& resume, const Records::Record_place& place) {
        Checkpoint point;
        point.resume = std::move(resume);
        point.index = place.index;
        point.offset = place.offset;
        return point;
    }

    // The checkpoint just pushed keeps its window packed; inside an xz
    // stream, only the blocks after the stream's checkpoint before it.
    void kept(Checkpoint& point) {
        IO::Resume_point& resume = point.resume;
        if (xz && resume.inside) {
            const std::uint64_t stream = resume.stored - resume.member_size;
            point.packed_window = resume.window.substr(stream == listed_stream ? listed : 0);
            listed = resume.window.size();
            listed_stream = stream;
        } else {
            if (!resume.window.empty()) point.packed_window = pack_window(resume.window);
            listed = 0;
        }
        resume.window.clear();
    }

    std::deque<IO::Resume_point> waiting;
    IO::Resume_point held;
    IO::Resume_point latest;
    bool latest_waits = false;
    std::optional<Checkpoint> last;
    std::uint64_t next;
    std::uint64_t spacing;
    bool xz = false;
    // The blocks the last checkpoint's stream lists up to it, and where
    // that stream starts.
    std::size_t listed = 0;
    std::uint64_t listed_stream = 0;
};

// A checkpoint of plain data: at the record `index`, at `offset`.
Checkpoint at_record(std::uint64_t index, std::uint64_t offset) {
    Checkpoint point;
    point.resume.stored = point.resume.decoded = offset;
    point.index = index;
    point.offset = offset;
    return point;
}

// An index describes a regular file named by a path, as its snapshot shows.
const IO::Snapshot& snapshot_of(const IO::File& file) {
    if (!file.get_snapshot())
        throw IO::exception("Index::build_index()", "IO error",
                            "Cannot index [" + file.get_name() + "]: it is not a regular file", 1);
    return *file.get_snapshot();
}

}  // namespace

struct Builder::State {
    State(IO::Back_end back_end, std::uint64_t spacing) noexcept
        : back_end(back_end), spacing(spacing), starts(spacing, 0) {}

    IO::Back_end back_end;
    std::uint64_t spacing;
    Record_index index;
    std::optional<Records::Start_place> from;
    Unit_starts starts;
    std::uint64_t next_plain = 0;
    std::uint64_t last_offset = 0;
    std::uint64_t stored_end = 0;  // where the walked data ends as stored
    bool units = false;
    bool walked = false;
};

Builder::Builder(IO::Back_end back_end, std::uint64_t spacing, const Record_index* earlier)
    : state(std::make_unique<State>(back_end, spacing)) {
    State& s = *state;
    s.index.back_end = back_end;
    s.index.spacing = spacing;
    // Earlier data's checkpoints stay; the walk goes on from the last one.
    // One closer than the spacing to the one before it is the last place
    // the earlier data reached: the walk starts there, but spaces the next
    // checkpoint from the one before, as a build from the start does.
    std::uint64_t base = 0;
    std::uint64_t plain_base = 0;
    if (earlier != nullptr && earlier->back_end == back_end && !earlier->checkpoints.empty()) {
        s.index.checkpoints = earlier->checkpoints;
        s.from = start_for(*earlier, s.index.checkpoints.back().index);
        if (!s.from) {
            s.index.checkpoints.clear();
        } else {
            const Checkpoint& last = s.index.checkpoints.back();
            const Checkpoint* before =
                s.index.checkpoints.size() > 1 ? &s.index.checkpoints.end()[-2] : nullptr;
            const std::uint64_t spaced = (before ? before->resume.decoded : 0) + earlier->spacing;
            if (last.resume.decoded < spaced) {
                base = before ? before->resume.decoded : 0;
                plain_base = before ? before->offset : 0;
                s.index.checkpoints.pop_back();
            } else {
                base = last.resume.decoded;
                plain_base = last.offset;
            }
        }
    }
    s.starts = Unit_starts(spacing, base);
    if (back_end == IO::Back_end::xz) {
        std::optional<Records::Start_place> last;
        if (!s.index.checkpoints.empty())
            last = start_for(s.index, s.index.checkpoints.back().index);
        s.starts.list_blocks(last ? &last->resume : nullptr);
    }
    s.next_plain = plain_base + spacing;
}

Builder::~Builder() = default;

void Builder::listen(IO::File& file) noexcept {
    state->units = !file.is_plain() && file.set_unit_listener(&state->starts);
}

const std::optional<Records::Start_place>& Builder::get_start() const noexcept {
    return state->from;
}

void Builder::walk(IO::File& file, std::uint64_t size, Records::Record_reader& reader) {
    State& s = *state;
    const bool plain = file.is_plain();
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    for (;;) {
        // Records whole in the buffer pass in one walk up to the next
        // record that may make a checkpoint, which is read alone.
        const std::uint64_t until = s.units ? s.starts.wanted() : plain ? s.next_plain : all;
        if (reader.skip_buffered(all, until) == 0) {
            if (!reader.next()) break;
            const Records::Record_place& place = reader.get_place();
            if (s.units) {
                s.starts.reached(place, s.index.checkpoints);
            } else if (plain && place.offset >= s.next_plain) {
                s.index.checkpoints.push_back(at_record(place.index, place.offset));
                s.next_plain = place.offset + s.spacing;
            }
            reader.skip_payload();
        }
        const Records::Record_place& place = reader.get_place();
        s.index.records = place.index + 1;
        s.index.decoded_bytes = place.offset + Records::length_size + place.length;
        s.last_offset = place.offset;
    }
    s.stored_end = size;
    s.walked = true;
}

void Builder::walk_appended(const std::string& written, const std::string& target,
                            unsigned threads) {
    State& s = *state;
    IO::File file(written, IO::Back_end_choice{IO::back_end_for(target), false});
    file.set_threads(threads);
    const IO::Snapshot& snapshot = snapshot_of(file);
    // The appended data begins a unit of its own where the walked data ends.
    listen(file);
    Records::Reader_settings settings;
    if (s.walked && s.index.records > 0) {
        Records::Start_place end;
        end.index = s.index.records;
        end.offset = s.index.decoded_bytes;
        end.resume.stored = s.stored_end;
        end.resume.decoded = s.index.decoded_bytes;
        settings.start = end;
    } else {
        settings.start = s.from;
    }
    Records::Record_reader reader(file, std::move(settings));
    reader.placed([&] { walk(file, snapshot.size, reader); });
    s.index.identity = identify(written, snapshot);
    file.close();
}

Record_index Builder::finish() {
    State& s = *state;
    if (s.units) {
        s.starts.finish(s.index.checkpoints);
    } else if (s.back_end == IO::Back_end::plain && s.index.records > 1) {
        // Plain data resumes at its last record.
        if (s.index.checkpoints.empty() || s.index.checkpoints.back().offset < s.last_offset)
            s.index.checkpoints.push_back(at_record(s.index.records - 1, s.last_offset));
    }
    return std::move(s.index);
}

Record_index build_index(IO::File& file, const std::string& path, std::uint64_t spacing,
                         const Record_index* earlier) {
    const IO::Snapshot& snapshot = snapshot_of(file);
    const Identity identity = identify(path, snapshot);
    Builder builder(file.get_back_end(), spacing, earlier);
    builder.listen(file);
    Records::Reader_settings settings;
    settings.start = builder.get_start();
    Records::Record_reader reader(file, std::move(settings));
    reader.placed([&] { builder.walk(file, snapshot.size, reader); });
    Record_index index = builder.finish();
    index.identity = identity;
    return index;
}

void make_index(const std::string& path, IO::Back_end_choice format, unsigned threads,
                std::uint64_t spacing) {
    if (IO::is_standard_stream(path))
        throw IO::exception("Index::build_index()", "IO error",
                            "Cannot index standard input: an index describes a file", 1);
    try {
        IO::File file(path, format);
        file.set_threads(threads);
        const Record_index index = build_index(file, path, spacing);
        file.close();
        write_index(path, index);
    } catch (...) {
        // An old index must not outlive a failed build.
        remove_index(path);
        throw;
    }
}

void index_written(const std::string& written, const std::string& target, unsigned threads,
                   std::uint64_t spacing, const Record_index* earlier) {
    Builder builder(IO::back_end_for(target), spacing, earlier);
    index_written(written, target, threads, builder);
}

void index_written(const std::string& written, const std::string& target, unsigned threads,
                   Builder& builder) {
    try {
        builder.walk_appended(written, target, threads);
        write_index(target, builder.finish());
    } catch (...) {
        remove_index(target);
        throw;
    }
}

}  // namespace Index
