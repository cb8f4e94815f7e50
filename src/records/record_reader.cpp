#include "records/record_reader.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "io/back_end.h"
#include "io/exception.h"
#include "io/follow.h"
#include "records/record_format.h"
#include "salvage_framing.h"
#include "system/exception.h"

namespace Records {

namespace {

// A payload of `length` bytes of which the data holds `got`.
IO::exception truncated_payload(std::uint64_t got, std::uint32_t length) {
    return IO::data_end("IO::File::read()", IO::short_read_text(got, length));
}

// Running out of data inside a payload is a truncated file, never a clean
// end. File::skip() has no count to return: it says a clean end with "File
// completed".
void skip_within_payload(IO::File& file, std::uint32_t length) {
    try {
        file.skip(length);
    } catch (const IO::exception& error) {
        if (error.is_error != 0) throw;
        throw truncated_payload(0, length);
    }
}

// From a resume point to the record after it: the data ending there is a
// truncated file, never a clean end.
void passed_to_start(IO::File& file, std::uint64_t count) {
    try {
        file.skip(count);
    } catch (const IO::exception& error) {
        if (error.is_error != 0) throw;
        throw IO::exception("IO::File::read()", "IO error", IO::short_read_text(0, count), 1);
    }
}

System::exception no_memory(std::uint32_t length) {
    return System::exception(
        "Records::allocate_payload()", "Memory error",
        "Cannot allocate " + std::to_string(length) + "B for a record payload");
}

// A file set to salvage mode.
class File_salvage_input : public Salvage_input {
public:
    explicit File_salvage_input(IO::File& file) noexcept : file(file) {}
    std::size_t read_some(unsigned char* buffer, std::size_t length) override {
        return file.read_some(buffer, length);
    }
    bool take_gap(IO::Gap& gap) override { return file.take_gap(gap); }
    std::uint64_t get_size() const noexcept override {
        return file.is_plain() ? file.get_input_size() : 0;
    }
    std::uint64_t get_unverified_from() const noexcept override {
        return file.get_unverified_from();
    }

private:
    IO::File& file;
};

const Salvage_tally no_tally;

}  // namespace

std::unique_ptr<unsigned char[]> allocate_payload(std::uint32_t length) {
    try {
        return std::unique_ptr<unsigned char[]>(new unsigned char[length]);
    } catch (const std::bad_alloc&) {
        throw no_memory(length);
    }
}

Record_reader::Record_reader(IO::File& file, Reader_settings settings)
    : file(&file),
      plain_size(file.is_plain() && !settings.follow ? file.get_input_size() : 0),
      naming(settings.naming) {
    follow_mode = settings.follow;
    truncated = std::move(settings.truncated);
    if (settings.mode == Reader_settings::Mode::strict && settings.start && !follow_mode) {
        const Start_place& start = *settings.start;
        file.resume(start.resume);
        passed_to_start(file, start.offset - start.resume.decoded);
        count = start.index;
        following = start.offset;
        return;
    }
    if (settings.mode != Reader_settings::Mode::salvage ||
        !file.set_salvage(settings.salvage.unverified))
        return;
    settings.salvage.plain = file.is_plain();
    settings.salvage.follow = follow_mode;
    owned = std::make_unique<File_salvage_input>(file);
    salvager = std::make_unique<Salvage_framing>(*owned, settings.salvage, settings.note);
    if (!follow_mode) return;
    salvage_settings = settings.salvage;
    note = std::move(settings.note);
}

bool Record_reader::next_followed() {
    for (;;) {
        try {
            place.offset = following;
            place.index = count;
            unsigned char field[length_size];
            if (file->read_some(field, length_size) == 0) return false;
            place.length = decode_length(field);
            // Handed out only whole: its last byte may be a long way off.
            const unsigned char* payload = file->read_in_place(place.length);
            if (payload == nullptr) {
                unsigned char* to = payload_room([&] { return scratch.reserve(place.length); });
                if (file->read_some(to, place.length) != place.length)
                    throw truncated_payload(0, place.length);
                payload = to;
            }
            salvaged = payload;
            ++count;
            following += length_size + std::uint64_t{place.length};
            return true;
        } catch (const IO::Follow_restart& restart) {
            // Said first: the restart may wait for the file's first bytes.
            if (restart.truncated && truncated) truncated();
            file->restart();
            count = 0;
            following = 0;
        }
    }
}

Record_reader::Record_reader(Salvage_input& input, Reader_settings settings)
    : file(nullptr),
      salvager(
          std::make_unique<Salvage_framing>(input, settings.salvage, std::move(settings.note))),
      plain_size(0),
      naming(false) {}

Record_reader::~Record_reader() = default;

bool Record_reader::next_salvaged() {
    for (;;) {
        try {
            if (!salvager->next()) return false;
            break;
        } catch (const IO::Follow_restart& restart) {
            if (restart.truncated && truncated) truncated();
            tally_before.add(salvager->get_tally());
            restarted = true;
            file->restart();
            // A fresh framing: the old one holds bytes that are no longer the file's.
            salvager = std::make_unique<Salvage_framing>(*owned, salvage_settings, note);
        }
    }
    place = salvager->get_place();
    salvaged = salvager->payload();
    return true;
}

const Salvage_tally& Record_reader::get_tally() const noexcept {
    if (!salvager) return restarted ? tally_before : no_tally;
    if (!restarted) return salvager->get_tally();
    summed = tally_before;
    summed.add(salvager->get_tally());
    return summed;
}

void Record_reader::read_payload(unsigned char* buffer) {
    if (salvager || follow_mode) {
        std::memcpy(buffer, salvaged, place.length);
        return;
    }
    // Strict back ends deliver all of it, or nothing where the data ended
    // cleanly before it, or throw their own failure.
    if (file->read_some(buffer, place.length) != place.length)
        throw truncated_payload(0, place.length);
}

std::uint64_t Record_reader::skip_buffered(std::uint64_t limit, std::uint64_t until) {
    if (salvager || following >= until) return 0;
    std::size_t size = 0;
    const unsigned char* bytes = file->peek_in_place(size);
    const std::uint64_t stop = until - following;
    std::size_t at = 0;
    std::size_t last = 0;
    std::uint64_t walked = 0;
    while (walked < limit && at < stop && size - at >= length_size) {
        const std::uint32_t length = decode_length(bytes + at);
        if (size - at - length_size < length) break;
        last = at;
        at += length_size + std::size_t{length};
        ++walked;
    }
    if (walked == 0) return 0;
    place.offset = following + last;
    place.index = count + walked - 1;
    place.length = decode_length(bytes + last);
    count += walked;
    following += at;
    file->read_in_place(static_cast<unsigned int>(at));
    return walked;
}

void Record_reader::past_the_end() const {
    const std::uint64_t start = place.offset + length_size;
    throw truncated_payload(plain_size > start ? plain_size - start : 0, place.length);
}

// Plain data is passed over unread; a compressed payload is decoded into a
// reused buffer, so that a short one reports what reading it would.
void Record_reader::skip_strictly() {
    if (file->is_plain()) {
        skip_within_payload(*file, place.length);
        return;
    }
    read_payload(payload_room([&] { return scratch.reserve(place.length); }));
}

// The data, not the memory, fails where it ends inside the payload.
void Record_reader::unallocated() {
    skip_within_payload(*file, place.length);
    throw no_memory(place.length);
}

std::string Record_reader::where() const {
    return place_text(place, name());
}

std::string Record_reader::failure_hint(const IO::exception& error) const {
    // Salvage hands out only records the data holds.
    if (salvager || file == nullptr) return {};
    // The length field was read when the record was counted.
    const bool in_payload = count > place.index;
    if (!in_payload) {
        const std::optional<IO::Back_end> shown =
            place.index == 0 ? file->get_shown_back_end() : std::nullopt;
        if (!shown) return {};
        const std::string suffix = IO::back_end_suffix(*shown);
        return std::string("; the data looks like ") +
               (*shown == IO::Back_end::plain ? "plain data" : IO::back_end_name(*shown)) +
               ", not " + IO::back_end_name(file->get_back_end()) + ": use -F " + suffix +
               " or -F auto";
    }
    // A plain file too short for its first record, which is a compression's
    // magic, was compressed.
    const std::uint64_t size = file->get_input_size();
    if (place.index == 0 && file->is_plain() && (size == 0 || place.length > size)) {
        unsigned char field[length_size];
        encode_length(place.length, field);
        if (const std::optional<IO::Back_end> compressed =
                IO::detect_compressed(field, sizeof field)) {
            const std::string suffix = IO::back_end_suffix(*compressed);
            return std::string("; the data looks like ") + IO::back_end_name(*compressed) +
                   ": name the file ." + suffix + " or use -F " + suffix;
        }
    }
    if (!error.data_ended) return {};
    return "; its length field announces " + std::to_string(place.length) +
           " bytes, more than the data holds: the file may be cut short or damaged (see "
           "--salvage), or not a record file";
}

}  // namespace Records
