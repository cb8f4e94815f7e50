#include "payload_reader.h"

#include <exception>
#include <new>
#include <utility>

namespace {

// Batches stop here too, so a file of empty records is also read in steps.
constexpr std::size_t max_batch_records = 4096;

}  // namespace

Payload_reader::Payload_reader(const std::string& path, std::optional<IO::Back_end_choice> format,
                               unsigned threads, Records::Reader_settings settings)
    : file(path, format ? *format : IO::Back_end_choice{IO::back_end_for(path), false}),
      records(file, noting(std::move(settings))),
      buffer(new unsigned char[batch_size]) {
    file.set_threads(threads);
    ends.reserve(max_batch_records);
}

Payload_reader::Payload_reader(std::unique_ptr<IO::Byte_source> source,
                               std::optional<IO::Back_end_choice> format, const std::string& name,
                               unsigned threads, Records::Reader_settings settings)
    : file(std::move(source), format ? *format : IO::Back_end_choice{IO::Back_end::plain, true},
           name),
      records(file, noting(std::move(settings))),
      buffer(new unsigned char[batch_size]) {
    file.set_threads(threads);
    ends.reserve(max_batch_records);
}

Records::Reader_settings Payload_reader::noting(Records::Reader_settings settings) {
    settings.note = [this](const Records::Salvage_stretch& stretch) {
        stretches.push_back(stretch);
    };
    return settings;
}

void Payload_reader::fill() noexcept {
    ends.clear();
    if (done) return;
    std::size_t used = 0;
    kept([&] {
        while (ends.size() < max_batch_records) {
            if (!pending) {
                const std::size_t skipped = stretches.size();
                if (!records.next()) {
                    done = true;
                    return;
                }
                pending = records.get_place().length;
                // The batch ends at a stretch, so that it is seen between
                // the records around it.
                if (stretches.size() != skipped) return;
            }
            if (*pending > batch_size - used) return;  // the next batch's, or a large one
            records.read_payload(buffer.get() + used);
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
        records.read_payload(to);
        pending.reset();
    });
}

void Payload_reader::pass_large() noexcept {
    kept([&] { records.unallocated(); });
}

void Payload_reader::close() noexcept {
    file.close();
    ends.clear();
    pending.reset();
    done = true;
}

template <class Work>
void Payload_reader::kept(Work&& work) noexcept {
    try {
        records.placed(work);
    } catch (const std::bad_alloc&) {
        fail("[main()] - Error: [Memory error] - Description: [Out of memory]");
    } catch (const std::exception& error) {
        fail(error.what());
    }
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
