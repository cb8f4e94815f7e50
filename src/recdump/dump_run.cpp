#include "recdump/dump_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

#include "cli/output_error.h"
#include "index/index_file.h"
#include "io/exception.h"
#include "system/exception.h"

namespace {

// What a failure that dropped a unit's unchecked records says about them.
const char* const unverified_hint =
    "; --salvage-unverified prints the records decoded before the failure, unverified";

// Takes no lock on stdout, so no other thread may write to it meanwhile. A short write counts as a
// failure.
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
    // A count needs no payloads, so with --tail it keeps no ring and finish() caps the number
    // instead.
    if (options.selection.tail && options.answer != Answer::count)
        ring = std::make_unique<Record_ring>(*options.selection.tail);
    if (options.answer == Answer::stats) stats = std::make_unique<Record_stats>();
}

bool Dump_run::needs_index() const noexcept {
    // The index counts every record: --where counts those it selects. A
    // followed file grows past any index.
    if (!options.use_index || options.salvage != Salvage::off || options.where || options.follow)
        return false;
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

void Dump_run::read(IO::File& file, const std::string& name, unsigned threads) {
    if (!wants_more()) return;
    Records::Reader_settings settings;
    settings.naming = options.name_files;
    // A gzip member decodes from several checkpoints at once with threads.
    // Every such reading looks its index up, whatever the thread count, so
    // that the note on a stale one does not depend on the machine's cores.
    const bool spread = file.get_back_end() == IO::Back_end::gzip && options.use_index &&
                        options.salvage == Salvage::off && !options.follow;
    std::uint64_t skipped_by_index = 0;
    if (!without_index && (needs_index() || spread)) {
        if (const std::optional<Index::Record_index> index = fresh_index(file, name)) {
            if (needs_index()) {
                if (answered(*index)) return;
                settings.start = start_place(*index);
                if (settings.start) {
                    skipped_by_index = std::min(skip_left, settings.start->index);
                    skip_left -= skipped_by_index;
                }
            }
            if (!settings.start && spread && threads > 1)
                file.set_checkpoints(Index::packed_points(*index));
        }
    }
    if (options.follow) {
        settings.follow = true;
        settings.truncated = [&file] {
            std::cout.flush();
            finish_output();
            std::cerr << "recdump: [" << file.get_name()
                      << "] was truncated; reading it from its start" << std::endl;
        };
    }
    if (options.salvage != Salvage::off) {
        settings.mode = Records::Reader_settings::Mode::salvage;
        settings.salvage.check_values = options.salvage != Salvage::any;
        settings.salvage.unverified = options.salvage == Salvage::unverified;
        const std::string* named = options.name_files ? &file.get_name() : nullptr;
        settings.note = [this, named](const Records::Salvage_stretch& stretch) {
            salvage_note(stretch, named);
        };
    }
    try {
        names.push_back(name);
        printer.set_file(options.name_files ? &names.back() : nullptr);
        Records::Record_reader reader(file, std::move(settings));
        // What salvage passed over counts whether or not the file fails.
        try {
            reader.placed([&] { walk(reader, names.size() - 1); });
        } catch (const Waiting_failed&) {
            throw *waiting_failure;
        } catch (const IO::exception& error) {
            salvaged.add(reader.get_tally());
            // The message stays a prefix of the line, for scripts that match it.
            if (error.is_error == 0 || reader.is_salvaging() || file.get_dropped() == 0) throw;
            throw IO::exception(error.what() + std::string(unverified_hint), error.is_error);
        } catch (...) {
            salvaged.add(reader.get_tally());
            throw;
        }
        salvaged.add(reader.get_tally());
    } catch (const System::exception&) {
        if (file.failed_before_resume() && file.get_snapshot()) {
            // Nothing of the file was delivered: read it from its start, which
            // fails where a reading without the index fails.
            names.pop_back();
            skip_left += skipped_by_index;
            IO::File again(name, IO::Back_end_choice{file.get_back_end(), false},
                           *file.get_snapshot());
            again.set_threads(threads);
            without_index = true;
            try {
                read(again, name, threads);
            } catch (...) {
                without_index = false;
                throw;
            }
            without_index = false;
            return;
        }
        finish();
        throw;
    }
}

void Dump_run::salvage_note(const Records::Salvage_stretch& stretch, const std::string* name) {
    // After the line as it was. Not for payloads of any kind: the option
    // checks values.
    const bool hint = stretch.unverified > 0 && options.salvage == Salvage::values;
    note(stretch.text + Records::file_text(name) + (hint ? unverified_hint : ""));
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

inline bool Dump_run::next_selected(Records::Record_reader& reader) {
    taken = nullptr;
    while (reader.next()) {
        if (!options.where) return true;
        taken = reader.take_payload(buffer);
        if (options.where->matches(taken, reader.get_place().length)) return true;
        counted();
    }
    return false;
}

inline const unsigned char* Dump_run::payload(Records::Record_reader& reader) {
    if (taken == nullptr) taken = reader.take_payload(buffer);
    shown = reader.get_place();
    if (!options.projection) return taken;
    options.projection->project(taken, shown.length, projected);
    shown.length = static_cast<std::uint32_t>(projected.size());
    return reinterpret_cast<const unsigned char*>(projected.data());
}

void Dump_run::walk(Records::Record_reader& reader, std::size_t file) {
    for (; skip_left != 0; --skip_left, counted()) {
        if (!next_selected(reader)) return;
        pass(reader);
    }
    if (options.answer == Answer::count) {
        while (head_left != 0) {
            // Unfiltered, the records whole in the file's buffer pass in one walk.
            std::uint64_t done = options.where ? 0 : reader.skip_buffered(head_left);
            if (done == 0) {
                if (!next_selected(reader)) return;
                pass(reader);
                done = 1;
            }
            head_left -= done;
            count += done;
            if (progress != nullptr) progress->count(done);
        }
        return;
    }
    if (ring) {
        while (next_selected(reader)) {
            // Following: the tail went out at the first wait.
            if (!ring) {
                const unsigned char* bytes = payload(reader);
                if (stats)
                    stats->add(bytes, shown.length);
                else
                    printer.print(shown, bytes);
                counted();
                continue;
            }
            if (!options.where && !options.projection) {
                const Records::Record_place& place = reader.get_place();
                reader.read_payload(
                    reader.payload_room([&] { return ring->prepare(place.length); }));
                ring->commit(place, file);
            } else {
                const unsigned char* bytes = payload(reader);
                std::memcpy(ring->prepare(shown.length), bytes, shown.length);
                ring->commit(shown, file);
            }
            counted();
        }
        return;
    }
    if (stats) {
        for (; head_left != 0 && next_selected(reader); --head_left, counted()) {
            const unsigned char* bytes = payload(reader);
            stats->add(bytes, shown.length);
        }
        return;
    }
    for (; head_left != 0 && next_selected(reader); --head_left, counted()) {
        const unsigned char* bytes = payload(reader);
        printer.print(shown, bytes);
    }
}

void finish_output() {
    // ferror() can report an earlier write's failure without setting errno, so clearing it keeps
    // an unrelated old error number out of the message.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        throw Cli::output_error("finish_output()", errno);
}

void Dump_run::release_tail() {
    if (!ring) return;
    ring->for_each([&](const Record_ring::Held& held) {
        if (stats) {
            stats->add(held.payload.get(), held.place.length);
            return;
        }
        printer.set_file(options.name_files ? &names[held.file] : nullptr);
        printer.print(held.place, held.payload.get());
    });
    ring.reset();
}

void Dump_run::waiting() {
    try {
        release_tail();
        std::cout.flush();
        finish_output();
    } catch (const System::exception& error) {
        // Through the reading, which would give the failure a record's place.
        waiting_failure = error;
        throw Waiting_failed{};
    }
    if (!hold) hold.emplace();
}

void Dump_run::finish() {
    if (finished) return;
    finished = true;
    release_tail();
    if (options.answer == Answer::count) {
        const std::uint64_t answer =
            options.selection.tail ? std::min(count, *options.selection.tail) : count;
        put(std::to_string(answer) + '\n');
    }
    if (stats) put(options.format == Line_format::jsonl ? stats->json() : stats->text());
    finish_output();
}
