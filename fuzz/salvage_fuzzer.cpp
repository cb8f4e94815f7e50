// The record reader's salvage mode over arbitrary bytes. The first byte picks the kind
// (MessagePack values checked or lengths only, and whether gaps end at a
// stream's start); the next two, where the data breaks into stretches with
// gaps between. Every record handed out must stand whole inside one stretch,
// hold exactly the bytes there, and, with values checked, be one complete
// MessagePack value as msgpack-c unpacks it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msgpack/unpacker.h"
#include "records/record_format.h"
#include "records/record_reader.h"

namespace {

class Stretches : public Records::Salvage_input {
public:
    Stretches(const std::uint8_t* data, std::vector<std::size_t> ends, bool record_starts)
        : data(data), ends(std::move(ends)), record_starts(record_starts) {}
    std::size_t read_some(unsigned char* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, ends[current] - at);
        std::memcpy(buffer, data + at, n);
        at += n;
        return n;
    }
    bool take_gap(IO::Gap& gap) override {
        if (at != ends[current]) std::abort();  // asked after a full read
        if (current + 1 == ends.size()) return false;
        ++current;
        gap = {at, at + 1, "fuzz", record_starts};
        return true;
    }
    // The stretch that delivered offset `at` of the joined stream.
    bool inside_one(std::size_t from, std::size_t to) const {
        for (const std::size_t end : ends)
            if (from < end) return to <= end;
        return false;
    }

private:
    const std::uint8_t* data;
    std::vector<std::size_t> ends;
    bool record_starts;
    std::size_t current = 0;
    std::size_t at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return -1;
    const std::uint8_t kind = data[0];
    const std::uint8_t* bytes = data + 3;
    const std::size_t length = size - 3;
    std::vector<std::size_t> ends;
    for (const std::uint8_t cut : {data[1], data[2]}) {
        const std::size_t end = length * cut / 256;
        if (cut != 0 && (ends.empty() || end > ends.back())) ends.push_back(end);
    }
    if (ends.empty() || ends.back() != length) ends.push_back(length);
    Stretches input(bytes, ends, (kind & 2) != 0);
    Records::Reader_settings settings;
    settings.mode = Records::Reader_settings::Mode::salvage;
    settings.salvage.check_values = (kind & 1) == 0;
    settings.salvage.chain = 1 + (kind >> 2) % 4;
    settings.note = [](const Records::Salvage_stretch& stretch) {
        if (stretch.text.empty()) std::abort();
    };
    const bool check_values = settings.salvage.check_values;
    Msgpack::Unpacker holder;
    Records::Record_reader reader(input, std::move(settings));
    Records::Payload_buffer buffer;
    std::size_t previous_end = 0;
    while (reader.next()) {
        const Records::Record_place& place = reader.get_place();
        const std::size_t from = static_cast<std::size_t>(place.offset);
        const std::size_t to = from + Records::length_size + place.length;
        // Gaps take no room in the stream as delivered: offsets are the input's.
        if (from < previous_end || !input.inside_one(from, to)) std::abort();
        if (Records::decode_length(bytes + from) != place.length) std::abort();
        const unsigned char* payload = reader.take_payload(buffer);
        if (std::memcmp(payload, bytes + from + Records::length_size, place.length) != 0)
            std::abort();
        if (check_values) {
            const msgpack_object* value = holder.try_unpack(payload, place.length);
            if (value == nullptr || holder.get_consumed() != place.length) std::abort();
        }
        previous_end = to;
    }
    return 0;
}
