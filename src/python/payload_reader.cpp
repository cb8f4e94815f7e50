#include "payload_reader.h"

#include <exception>
#include <new>
#include <utility>

#include "index/index_file.h"
#include "system/exception.h"

namespace {

// Batches stop here too, so a file of empty records is also read in steps.
constexpr std::size_t max_batch_records = 4096;

}  // namespace

IO::Back_end_choice choice_for(const std::string& path,
                               const std::optional<IO::Back_end_choice>& format) {
    return format ? *format : IO::Back_end_choice{IO::back_end_for(path), false};
}

std::uint64_t count_records(const std::string& path, std::optional<IO::Back_end_choice> format,
                            unsigned threads, std::string& index_note) {
    IO::File file(path, choice_for(path, format));
    file.set_threads(threads);
    Index::Lookup lookup = Index::look_up(path, file);
    if (!lookup.problem.empty()) index_note = Index::unused_text(path, lookup.problem);
    if (lookup.index) return lookup.index->records;
    Records::Record_reader records(file);
    std::uint64_t count = 0;
    records.placed([&] {
        for (; records.next(); ++count) records.skip_payload();
    });
    return count;
}

Payload_reader::Payload_reader(const std::string& path, std::optional<IO::Back_end_choice> format,
                               unsigned threads, Records::Reader_settings settings,
                               Record_range range)
    : file(std::in_place, path, choice_for(path, format)),
      buffer(new unsigned char[batch_size]),
      batch_records(max_batch_records) {
    ends.reserve(max_batch_records);
    // A start at a checkpoint reads as the reader is made.
    try {
        records.emplace(*file, noting(std::move(settings), path, threads, range));
    } catch (const System::exception&) {
        if (!read_again()) throw;
    }
}

namespace {

Records::Reader_settings following() {
    Records::Reader_settings settings;
    settings.follow = true;
    return settings;
}

}  // namespace

// A batch of more would wait for records to come while those read wait.
Payload_reader::Payload_reader(const std::string& path, std::optional<IO::Back_end_choice> format,
                               const IO::Follow& follow)
    : file(std::in_place, path,
           format ? *format : IO::Back_end_choice{IO::back_end_for(path), false}, follow),
      records(std::in_place, *file, following()),
      buffer(new unsigned char[batch_size]),
      batch_records(1) {
    ends.reserve(1);
}

Payload_reader::Payload_reader(std::unique_ptr<IO::Byte_source> source,
                               std::optional<IO::Back_end_choice> format, const std::string& name,
                               unsigned threads, Records::Reader_settings settings,
                               Record_range range)
    : file(std::in_place, std::move(source),
           format ? *format : IO::Back_end_choice{IO::Back_end::plain, true}, name),
      records(std::in_place, *file, noting(std::move(settings), "", threads, range)),
      buffer(new unsigned char[batch_size]),
      batch_records(max_batch_records) {
    ends.reserve(max_batch_records);
}

Records::Reader_settings Payload_reader::noting(Records::Reader_settings settings,
                                                const std::string& path, unsigned threads,
                                                Record_range range) {
    // Before the reader's first read, which a start place begins with.
    file->set_threads(threads);
    settings.note = [this](const Records::Salvage_stretch& stretch) {
        stretches.push_back(stretch);
    };
    to_pass = range.start;
    left = range.stop > range.start ? range.stop - range.start : 0;
    if (range.start == 0 || left == 0 || path.empty() ||
        settings.mode != Records::Reader_settings::Mode::strict)
        return settings;
    Index::Lookup lookup = Index::look_up(path, *file);
    if (!lookup.problem.empty()) index_note = Index::unused_text(path, lookup.problem);
    if (!lookup.index) return settings;
    Records::Reader_settings from_start = settings;
    settings.start = Index::start_for(*lookup.index, range.start);
    if (!settings.start) return settings;
    to_pass -= settings.start->index;
    unstarted.emplace(Unstarted{path, threads, std::move(from_start), settings.start->index});
    return settings;
}

void Payload_reader::fill() noexcept {
    ends.clear();
    if (done) return;
    std::size_t used = 0;
    kept([&] {
        for (; to_pass > 0; --to_pass) {
            if (!records->next()) {
                done = true;
                return;
            }
            records->skip_payload();
        }
        while (ends.size() < batch_records) {
            if (!pending) {
                const std::size_t skipped = stretches.size();
                if (left == 0 || !records->next()) {
                    done = true;
                    return;
                }
                --left;
                pending = records->get_place().length;
                // The batch ends at a stretch, so that it is seen between
                // the records around it.
                if (stretches.size() != skipped) return;
            }
            if (*pending > batch_size - used) return;  // the next batch's, or a large one
            records->read_payload(buffer.get() + used);
            const std::uint32_t length = *pending;
            pending.reset();
            if (where && !where->matches(buffer.get() + used, length)) continue;
            used += length;
            ends.push_back(used);
        }
    });
}

const unsigned char* Payload_reader::get_payload(std::size_t index,
                                                 std::size_t& length) const noexcept {
    // `index` must be below get_count(). For ends {3, 3, 10}, index 1 is empty and index 2 is the
    // 7 bytes from 3.
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    length = ends[index] - begin;
    return buffer.get() + begin;
}

bool Payload_reader::selects(const unsigned char* data, std::size_t length) noexcept {
    if (!where) return true;
    bool selected = false;
    kept([&] { selected = where->matches(data, length); });
    return selected && !failed;
}

void Payload_reader::read_large(unsigned char* to) noexcept {
    kept([&] {
        records->read_payload(to);
        pending.reset();
    });
}

void Payload_reader::pass_large() noexcept {
    kept([&] { records->unallocated(); });
}

void Payload_reader::close() noexcept {
    file->close();
    ends.clear();
    pending.reset();
    done = true;
}

template <class Work>
void Payload_reader::kept(Work&& work) noexcept {
    try {
        try {
            records->placed(work);
        } catch (const System::exception&) {
            if (!read_again()) throw;
            records->placed(work);
        }
    } catch (const std::bad_alloc&) {
        fail("[main()] - Error: [Memory error] - Description: [Out of memory]");
    } catch (const std::exception& error) {
        fail(error.what());
    }
}

bool Payload_reader::read_again() {
    // A reading resumed at a checkpoint whose failure lies in a unit that
    // began before it has handed out nothing: read from the start, which
    // fails where a reading without the index fails.
    if (!unstarted || !file->failed_before_resume() || !file->get_snapshot()) return false;
    const IO::Snapshot snapshot = *file->get_snapshot();
    const IO::Back_end_choice choice{file->get_back_end(), false};
    records.reset();
    file.emplace(unstarted->path, choice, snapshot);
    file->set_threads(unstarted->threads);
    to_pass += unstarted->passed;
    records.emplace(*file, std::move(unstarted->settings));
    unstarted.reset();
    return true;
}

void Payload_reader::fail(const char* message) noexcept {
    done = true;
    failed = true;
    pending.reset();
    try {
        failure = message;
    } catch (...) {
        failure.clear();  // still failed, only without its text
    }
}
