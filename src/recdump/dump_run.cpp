#include "recdump/dump_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <limits>

#include "cli/output_error.h"
#include "index/index_file.h"
#include "io/exception.h"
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

bool Dump_run::needs_index() const noexcept {
    if (!options.use_index || options.salvage != Salvage::off) return false;
    return options.answer == Answer::count || skip_left != 0 || options.selection.tail;
}

std::optional<Index::Record_index> Dump_run::fresh_index(IO::File& file, const std::string& name) {
    Index::Lookup lookup = Index::look_up(name, file);
    if (!lookup.problem.empty()) note(Index::unused_text(name, lookup.problem));
    return std::move(lookup.index);
}

bool Dump_run::answered(const Index::Record_index& index) {
    if (options.answer != Answer::count) return false;
    const std::uint64_t skipped = std::min(skip_left, index.records);
    skip_left -= skipped;
    const std::uint64_t taken = std::min(index.records - skipped, head_left);
    count += taken;
    head_left -= taken;
    return true;
}

std::optional<Records::Start_place> Dump_run::start_place(const Index::Record_index& index) const {
    std::uint64_t first = skip_left;
    // Only the last records of the file can end up in the tail.
    if (ring && !options.selection.head && index.records > *options.selection.tail)
        first = std::max(first, index.records - *options.selection.tail);
    return Index::start_for(index, first);
}

void Dump_run::read(IO::File& file, const std::string& name) {
    if (!wants_more()) return;
    Records::Reader_settings settings;
    settings.naming = options.name_files;
    if (needs_index()) {
        if (const std::optional<Index::Record_index> index = fresh_index(file, name)) {
            if (answered(*index)) return;
            settings.start = start_place(*index);
            if (settings.start) skip_left -= std::min(skip_left, settings.start->index);
        }
    }
    if (options.salvage != Salvage::off) {
        settings.mode = Records::Reader_settings::Mode::salvage;
        settings.salvage.check_values = options.salvage == Salvage::values;
        const std::string* named = options.name_files ? &file.get_name() : nullptr;
        settings.note = [this, named](const Records::Salvage_stretch& stretch) {
            salvage_note(stretch.text, named);
        };
    }
    try {
        names.push_back(name);
        printer.set_file(options.name_files ? &names.back() : nullptr);
        Records::Record_reader reader(file, std::move(settings));
        // What salvage passed over counts whether or not the file fails.
        try {
            reader.placed([&] { walk(reader, names.size() - 1); });
        } catch (...) {
            salvaged.add(reader.get_tally());
            throw;
        }
        salvaged.add(reader.get_tally());
    } catch (const System::exception&) {
        finish();
        throw;
    }
}

void Dump_run::salvage_note(const std::string& text, const std::string* name) {
    note(text + Records::file_text(name));
}

void Dump_run::note(const std::string& text) {
    // Lines printed so far come first, and the progress line gives way.
    std::cout.flush();
    std::fflush(stdout);
    if (progress != nullptr) progress->stop();
    std::cerr << "recdump: " << text << std::endl;
}

std::string Dump_run::salvage_summary() const {
    if (salvaged.stretches == 0) return {};
    return "recdump: " + Records::summary_text(salvaged);
}

void Dump_run::walk(Records::Record_reader& reader, std::size_t file) {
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
            const Records::Record_place& place = reader.get_place();
            reader.read_payload(reader.payload_room([&] { return ring->prepare(place.length); }));
            ring->commit(place, file);
            counted();
        }
        return;
    }
    if (stats) {
        for (; head_left != 0 && reader.next(); --head_left, counted())
            stats->add(reader.take_payload(buffer), reader.get_place().length);
        return;
    }
    for (; head_left != 0 && reader.next(); --head_left, counted())
        printer.print(reader.get_place(), reader.take_payload(buffer));
}

void finish_output() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        throw Cli::output_error("finish_output()", errno);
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
