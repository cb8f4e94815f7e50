#include "index/build_index.h"

#include <deque>

#include "index/index_file.h"
#include "io/exception.h"
#include "records/record_format.h"
#include "records/record_reader.h"

namespace Index {

namespace {

// Keeps the unit starts at least `spacing` decoded bytes apart, until the
// records reach them.
class Unit_starts : public IO::Unit_listener {
public:
    explicit Unit_starts(std::uint64_t spacing) noexcept : next(spacing), spacing(spacing) {}

    void unit_start(std::uint64_t stored, std::uint64_t decoded) override {
        if (decoded < next) return;
        waiting.push_back(IO::Resume_point{stored, decoded});
        next = decoded + spacing;
    }

    // The record at `place` is the first at or after every unit start up to
    // it: the last of them becomes a checkpoint.
    void reached(const Records::Record_place& place, std::vector<Checkpoint>& checkpoints) {
        const IO::Resume_point* last = nullptr;
        while (!waiting.empty() && waiting.front().decoded <= place.offset) {
            held = waiting.front();
            last = &held;
            waiting.pop_front();
        }
        if (last != nullptr && place.index > 0)
            checkpoints.push_back(
                Checkpoint{last->stored, last->decoded, place.index, place.offset});
    }

private:
    std::deque<IO::Resume_point> waiting;
    IO::Resume_point held;
    std::uint64_t next;
    std::uint64_t spacing;
};

}  // namespace

Record_index build_index(IO::File& file, const std::string& path, std::uint64_t spacing) {
    if (!file.get_snapshot())
        throw IO::exception("Index::build_index()", "IO error",
                            "Cannot index [" + file.get_name() + "]: it is not a regular file", 1);
    Record_index index;
    index.identity = identify(path, *file.get_snapshot());
    index.back_end = file.get_back_end();
    index.spacing = spacing;
    Unit_starts starts(spacing);
    const bool units = !file.is_plain() && file.set_unit_listener(&starts);
    Records::Record_reader reader(file);
    std::uint64_t next_plain = spacing;
    reader.placed([&] {
        while (reader.next()) {
            const Records::Record_place& place = reader.get_place();
            if (units) {
                starts.reached(place, index.checkpoints);
            } else if (file.is_plain() && place.offset >= next_plain) {
                index.checkpoints.push_back(
                    Checkpoint{place.offset, place.offset, place.index, place.offset});
                next_plain = place.offset + spacing;
            }
            index.records = place.index + 1;
            index.decoded_bytes = place.offset + Records::length_size + place.length;
            reader.skip_payload();
        }
    });
    return index;
}

}  // namespace Index
