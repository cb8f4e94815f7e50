#include "recdump/dump_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "cli/output_error.h"
#include "system/exception.h"

namespace {

void put(const std::string& text) {
    if (fwrite_unlocked(text.data(), 1, text.size(), stdout) != text.size())
        throw Cli::output_error("Dump_run::finish()", errno);
}

}  // namespace

Dump_run::Dump_run(const Dump_options& options, Cli::Progress* progress)
    : options(options),
      progress(progress),
      skip_left(options.selection.skip),
      head_left(options.selection.head.value_or(std::numeric_limits<std::uint64_t>::max())),
      printer(options.format, options.with_place) {
    if (options.selection.tail && options.answer != Answer::count)
        ring = std::make_unique<Record_ring>(*options.selection.tail);
    if (options.answer == Answer::stats) stats = std::make_unique<Record_stats>();
}

void Dump_run::read(IO::File& file, const std::string& name) {
    if (!wants_more()) return;
    const bool plain_dump = options.answer == Answer::lines && !options.with_place &&
                            !options.selection.tail && !options.selection.head &&
                            options.selection.skip == 0;
    try {
        if (plain_dump) {
            dump_records(file, options.format, progress, options.name_files);
            return;
        }
        names.push_back(name);
        printer.set_file(options.name_files ? &names.back() : nullptr);
        Record_reader reader(file);
        reader.set_naming(options.name_files);
        reader.placed([&] { walk(reader, names.size() - 1); });
    } catch (const System::exception&) {
        finish();
        throw;
    }
}

void Dump_run::walk(Record_reader& reader, std::size_t file) {
    for (; skip_left != 0; --skip_left, counted()) {
        if (!reader.next()) return;
        reader.skip_payload();
    }
    if (options.answer == Answer::count) {
        for (; head_left != 0 && reader.next(); --head_left, counted()) {
            reader.skip_payload();
            ++count;
        }
        return;
    }
    if (ring) {
        while (reader.next()) {
            const Record_place& place = reader.get_place();
            reader.read_payload(ring->prepare(place.length));
            ring->commit(place, file);
            counted();
        }
        return;
    }
    for (; head_left != 0 && reader.next(); --head_left, counted()) {
        const Record_place& place = reader.get_place();
        if (stats) {
            if (place.length > buffer_size) {
                buffer.reset();
                buffer_size = 0;
                buffer = allocate_payload(place.length);
                buffer_size = place.length;
            }
            reader.read_payload(buffer.get());
            stats->add(buffer.get(), place.length);
            continue;
        }
        const auto payload = allocate_payload(place.length);
        reader.read_payload(payload.get());
        printer.print(place, payload.get());
    }
}

void Dump_run::finish() {
    if (finished) return;
    finished = true;
    if (ring) {
        ring->for_each([&](const Record_ring::Held& held) {
            if (stats) {
                stats->add(held.payload.get(), held.place.length);
                return;
            }
            printer.set_file(options.name_files ? &names[held.file] : nullptr);
            printer.print(held.place, held.payload.get());
        });
    }
    if (options.answer == Answer::count) {
        const std::uint64_t answer =
            options.selection.tail ? std::min(count, *options.selection.tail) : count;
        put(std::to_string(answer) + '\n');
    }
    if (stats) put(options.format == Line_format::jsonl ? stats->json() : stats->text());
    finish_output();
}
