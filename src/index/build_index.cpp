#include "index/build_index.h"

#include <fcntl.h>

#include <deque>

#include "index/index_file.h"
#include "io/descriptor.h"
#include "io/exception.h"
#include "io/gzip/resume_points.h"
#include "io/range_source.h"
#include "records/record_format.h"
#include "records/record_reader.h"

namespace Index {

namespace {

// Keeps the places to resume at least `spacing` decoded bytes apart, until
// the records reach them.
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
    bool wants(std::uint64_t decoded) const noexcept override { return decoded >= next; }

    // Points inside xz streams list the stream's blocks before them; the
    // walk goes on from `from`.
    void list_blocks(const IO::Resume_point* from) {
        xz = true;
        if (from != nullptr && from->inside) {
            listed = from->window.size();
            listed_stream = from->stored - from->member_size;
        }
    }

    // `point` is taken when far enough from the last one.
    void add(IO::Resume_point&& point) {
        if (point.decoded < next) return;
        next = point.decoded + spacing;
        waiting.push_back(std::move(point));
    }

    // The record at `place` is the first at or after every place waiting up
    // to it: the last of them becomes a checkpoint.
    void reached(const Records::Record_place& place, std::vector<Checkpoint>& checkpoints) {
        bool any = false;
        while (!waiting.empty() && waiting.front().decoded <= place.offset) {
            held = std::move(waiting.front());
            any = true;
            waiting.pop_front();
        }
        if (!any || place.index == 0) return;
        Checkpoint point;
        if (xz && held.inside) {
            // Only the blocks after the stream's checkpoint before.
            const std::uint64_t stream = held.stored - held.member_size;
            point.packed_window = held.window.substr(stream == listed_stream ? listed : 0);
            listed = held.window.size();
            listed_stream = stream;
        } else {
            point.packed_window = held.window.empty() ? std::string() : pack_window(held.window);
            listed = 0;
        }
        held.window.clear();
        point.resume = std::move(held);
        point.index = place.index;
        point.offset = place.offset;
        checkpoints.push_back(std::move(point));
    }

private:
    std::deque<IO::Resume_point> waiting;
    IO::Resume_point held;
    std::uint64_t next;
    std::uint64_t spacing;
    bool xz = false;
    // The blocks the last checkpoint's stream lists up to it, and where
    // that stream starts.
    std::size_t listed = 0;
    std::uint64_t listed_stream = 0;
};

// Where gzip data can resume, found by a pass of zlib over the stored bytes
// from the start, or from `from` on.
void find_gzip_points(const std::string& path, std::uint64_t size, const IO::Resume_point* from,
                      std::uint64_t spacing, Unit_starts& starts) {
    IO::Descriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) return;  // the reading tells what is wrong
    const std::uint64_t stored = from ? from->first_byte() : 0;
    const std::uint64_t decoded = from ? from->decoded : 0;
    IO::Range_source source(descriptor.get(), stored, size);
    IO::gzip::find_resume_points(
        source, spacing,
        [&](IO::Resume_point&& point) {
            point.stored += stored;
            point.decoded += decoded;
            starts.add(std::move(point));
        },
        from);
}

}  // namespace

Record_index build_index(IO::File& file, const std::string& path, std::uint64_t spacing,
                         const Record_index* earlier) {
    if (!file.get_snapshot())
        throw IO::exception("Index::build_index()", "IO error",
                            "Cannot index [" + file.get_name() + "]: it is not a regular file", 1);
    Record_index index;
    index.identity = identify(path, *file.get_snapshot());
    index.back_end = file.get_back_end();
    index.spacing = spacing;
    // Earlier data's checkpoints stay; the walk goes on from the last one.
    const bool gzip = index.back_end == IO::Back_end::gzip;
    std::optional<Records::Start_place> from;
    if (earlier != nullptr && earlier->back_end == index.back_end &&
        !earlier->checkpoints.empty()) {
        index.checkpoints = earlier->checkpoints;
        from = start_for(*earlier, index.checkpoints.back().index);
        if (!from) index.checkpoints.clear();
    }
    const std::uint64_t base = from ? from->resume.decoded : 0;
    Unit_starts starts(spacing, base);
    if (index.back_end == IO::Back_end::xz) starts.list_blocks(from ? &from->resume : nullptr);
    bool units = false;
    if (gzip) {
        find_gzip_points(path, file.get_snapshot()->size, from ? &from->resume : nullptr, spacing,
                         starts);
        units = true;
    }
    // Told before the reader resumes: it decodes on to its first record, and
    // threads may read ahead past later units meanwhile.
    if (!gzip && !file.is_plain()) units = file.set_unit_listener(&starts);
    Records::Reader_settings settings;
    settings.start = from;
    Records::Record_reader reader(file, std::move(settings));
    std::uint64_t next_plain = (from ? from->offset : 0) + spacing;
    reader.placed([&] {
        while (reader.next()) {
            const Records::Record_place& place = reader.get_place();
            if (units) {
                starts.reached(place, index.checkpoints);
            } else if (file.is_plain() && place.offset >= next_plain) {
                Checkpoint point;
                point.resume.stored = point.resume.decoded = place.offset;
                point.index = place.index;
                point.offset = place.offset;
                index.checkpoints.push_back(std::move(point));
                next_plain = place.offset + spacing;
            }
            index.records = place.index + 1;
            index.decoded_bytes = place.offset + Records::length_size + place.length;
            reader.skip_payload();
        }
    });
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
    try {
        IO::File file(written, IO::Back_end_choice{IO::back_end_for(target), false});
        file.set_threads(threads);
        Record_index index = build_index(file, written, spacing, earlier);
        file.close();
        write_index(target, index);
    } catch (...) {
        remove_index(target);
        throw;
    }
}

}  // namespace Index
