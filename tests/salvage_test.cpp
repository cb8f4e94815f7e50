// The record reader's salvage mode: what it hands out after gaps and broken framing, and
// what it says about them, first over a fake decoder that delivers given
// stretches and gaps, then over damaged files of every format whose reader
// can resume.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "io/file.h"
#include "records/record_format.h"
#include "records/record_reader.h"
#include "support.h"

namespace {

using namespace Records;
using test::Bytes;

// A small event, as the benchmark's records are: a map of a timestamp,
// names, numbers, tags and a nested map. Distinct for each `index`.
Bytes event(std::mt19937& random, std::uint64_t index) {
    static const char* const hosts[] = {"web-01", "web-02", "db-1", "edge-7"};
    static const char* const levels[] = {"debug", "info", "warn", "error"};
    static const char* const messages[] = {"request served", "cache miss", "slow query",
                                           "user login"};
    const auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    // msgpack-c's own buffer: a vector grown from the packer's callback
    // trips a false -Wstringop-overflow in GCC 12 at -O2.
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer packer;
    msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
    const auto str = [&](const char* text) {
        const std::size_t size = std::char_traits<char>::length(text);
        msgpack_pack_str(&packer, size);
        msgpack_pack_str_body(&packer, text, size);
    };
    msgpack_pack_map(&packer, 8);
    str("ts");
    msgpack_pack_uint64(&packer, 1765843200000ULL + index * 17);
    str("host");
    str(hosts[pick(4)]);
    str("level");
    str(levels[pick(4)]);
    str("msg");
    str(messages[pick(4)]);
    str("status");
    msgpack_pack_uint32(&packer, pick(2) ? 200 : 404);
    str("bytes");
    msgpack_pack_uint32(&packer, pick(2000000));
    str("tags");
    const unsigned tags = 1 + pick(3);
    msgpack_pack_array(&packer, tags);
    for (unsigned i = 0; i < tags; ++i) str(hosts[pick(4)]);
    str("user");
    msgpack_pack_map(&packer, 2);
    str("id");
    msgpack_pack_uint32(&packer, pick(10000000));
    str("loc");
    msgpack_pack_array(&packer, 2);
    msgpack_pack_double(&packer, pick(18000) / 100.0 - 90);
    msgpack_pack_double(&packer, pick(36000) / 100.0 - 180);
    Bytes out(reinterpret_cast<const unsigned char*>(buffer.data),
              reinterpret_cast<const unsigned char*>(buffer.data) + buffer.size);
    msgpack_sbuffer_destroy(&buffer);
    return out;
}

std::vector<Bytes> events(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(event(random, i));
    return out;
}

// A payload holding a record file: {"file": <bin of `records`>}.
Bytes holding_file(const std::vector<Bytes>& records) {
    const Bytes inner = test::records(records);
    Bytes out = {0x81, 0xA4, 'f', 'i', 'l', 'e', 0xC6, 0, 0, 0, 0};
    Records::encode_length(static_cast<std::uint32_t>(inner.size()), out.data() + 7);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

// Events with every 25th payload a record file of 12 other events.
std::vector<Bytes> events_holding_files(std::size_t count, unsigned seed) {
    std::vector<Bytes> out = events(count, seed);
    const std::vector<Bytes> inner = events(count / 25 * 12, seed + 1000);
    for (std::size_t i = 0; i < count / 25; ++i) {
        const auto first = inner.begin() + static_cast<std::ptrdiff_t>(12 * i);
        out[25 * i + 12] = holding_file({first, first + 12});
    }
    return out;
}

// Delivers given stretches of decoded bytes with gaps between them, in reads
// of at most `step` bytes, short only where a stretch ends.
class Fake_input : public Salvage_input {
public:
    struct Piece {
        Bytes bytes;
        bool gap_after;
        IO::Gap gap;
    };
    Fake_input(std::vector<Piece> pieces, std::size_t step)
        : pieces(std::move(pieces)), step(step) {}

    std::size_t read_some(unsigned char* buffer, std::size_t length) override {
        std::size_t got = 0;
        while (got < length && current < pieces.size()) {
            const Bytes& bytes = pieces[current].bytes;
            const std::size_t n = std::min({length - got, bytes.size() - at, step});
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, buffer + got);
            got += n;
            at += n;
            if (at == bytes.size()) {
                ended = true;
                return got;
            }
        }
        return got;
    }
    bool take_gap(IO::Gap& gap) override {
        EXPECT_TRUE(ended) << "take_gap() after a full read";
        if (!ended || current >= pieces.size()) return false;
        ended = false;
        const Piece& piece = pieces[current++];
        at = 0;
        if (!piece.gap_after) {
            current = pieces.size();
            return false;
        }
        gap = piece.gap;
        return true;
    }

private:
    std::vector<Piece> pieces;
    std::size_t step;
    std::size_t current = 0;
    std::size_t at = 0;
    bool ended = false;
};

struct Salvaged {
    std::vector<Bytes> payloads;
    std::vector<std::uint64_t> offsets;
    std::vector<std::size_t> notes_before;  // notes written before each record
    std::vector<std::string> notes;
    std::vector<Salvage_stretch> stretches;  // as the notes came
    Salvage_tally tally;
};

// The reader's settings for salvaging, its notes' texts kept in `notes`.
Reader_settings salvaging(const Salvage_settings& settings, std::vector<std::string>& notes) {
    Reader_settings reader_settings;
    reader_settings.mode = Reader_settings::Mode::salvage;
    reader_settings.salvage = settings;
    reader_settings.note = [&notes](const Salvage_stretch& stretch) {
        notes.push_back(stretch.text);
    };
    return reader_settings;
}

// The same keeping the stretches too, which walk() then checks.
Reader_settings salvaging(const Salvage_settings& settings, Salvaged& result) {
    Reader_settings reader_settings = salvaging(settings, result.notes);
    reader_settings.note = [&result](const Salvage_stretch& stretch) {
        result.notes.push_back(stretch.text);
        result.stretches.push_back(stretch);
    };
    return reader_settings;
}

// Each stretch says where the records resume, and the stretches add up to
// the tally.
void check_stretches(const Salvaged& result) {
    Salvage_tally sum;
    for (std::size_t i = 0; i < result.stretches.size(); ++i) {
        const Salvage_stretch& stretch = result.stretches[i];
        SCOPED_TRACE(stretch.text);
        const auto handed_before = static_cast<std::size_t>(
            std::count_if(result.notes_before.begin(), result.notes_before.end(),
                          [&](std::size_t notes) { return notes <= i; }));
        EXPECT_EQ(stretch.resume_index, handed_before);
        if (stretch.resumes) {
            ASSERT_LT(stretch.resume_index, result.offsets.size());
            EXPECT_EQ(stretch.resume_offset, result.offsets[stretch.resume_index]);
        } else {
            EXPECT_EQ(stretch.resume_index, result.offsets.size());
        }
        EXPECT_EQ(stretch.searched, stretch.text.find("found by search") != std::string::npos);
        EXPECT_LE(stretch.from, stretch.to);
        ++sum.stretches;
        if (stretch.kind == Salvage_stretch::Kind::compressed)
            sum.stored_bytes += stretch.to - stretch.from;
        sum.lost_bytes += stretch.lost_bytes;
    }
    EXPECT_EQ(sum.stretches, result.tally.stretches);
    EXPECT_EQ(sum.stored_bytes, result.tally.stored_bytes);
    EXPECT_EQ(sum.lost_bytes, result.tally.lost_bytes);
}

// What `reader` hands out, which reports its notes to `result.notes`.
void walk(Record_reader& reader, Salvaged& result) {
    Payload_buffer buffer;
    while (reader.next()) {
        const Record_place& place = reader.get_place();
        EXPECT_EQ(place.index, result.payloads.size());
        const unsigned char* payload = reader.take_payload(buffer);
        result.payloads.emplace_back(payload, payload + place.length);
        result.offsets.push_back(place.offset);
        result.notes_before.push_back(result.notes.size());
    }
    EXPECT_FALSE(reader.next());
    result.tally = reader.get_tally();
    if (!result.stretches.empty()) check_stretches(result);
}

Salvaged salvage(Salvage_input& input, const Salvage_settings& settings) {
    Salvaged result;
    Record_reader reader(input, salvaging(settings, result));
    walk(reader, result);
    return result;
}

// The events' records and where each begins.
struct Record_file {
    std::vector<Bytes> payloads;
    Bytes bytes;
    std::vector<std::size_t> offsets;
    explicit Record_file(std::vector<Bytes> all) : payloads(std::move(all)) {
        for (const Bytes& payload : payloads) {
            offsets.push_back(bytes.size());
            const Bytes one = test::record(payload);
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        offsets.push_back(bytes.size());
    }
    Bytes slice(std::size_t from, std::size_t to) const {
        return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                     bytes.begin() + static_cast<std::ptrdiff_t>(to));
    }
};

IO::Gap gap(std::uint64_t from, std::uint64_t to, bool record_start = false) {
    return IO::Gap{from, to, "bad block CRC", record_start};
}

// Cases over 12 records: stretches cut at record boundaries (B n) or inside
// record n (M n, 30 bytes into it).
TEST(Salvage_mode, GapsAndWhatResumesAfterThem) {
    const Record_file file(events(12, 3));
    const auto B = [&](std::size_t n) { return file.offsets[n]; };
    const auto M = [&](std::size_t n) { return file.offsets[n] + 30; };
    struct Case {
        const char* what;
        std::vector<std::pair<std::size_t, std::size_t>> stretches;  // of the decoded data
        bool record_starts;  // the gaps end where streams start
        bool check_values;
        std::vector<std::size_t> expected;  // records handed out
        std::vector<std::string> notes;     // with X for the resume offset
    };
    // The decoded offset of record n once the stretches are joined.
    const std::vector<Case> cases = {
        {"a gap inside records: the chain's first record is kept back",
         {{B(0), M(3)}, {M(5), B(12)}},
         false,
         true,
         {0, 1, 2, 7, 8, 9, 10, 11},
         {"skipped compressed bytes 1000-1099 (bad block CRC); records found by search resume "
          "at decompressed offset X"}},
        {"a gap at record boundaries without a stream start",
         {{B(0), B(3)}, {B(5), B(12)}},
         false,
         true,
         {0, 1, 2, 6, 7, 8, 9, 10, 11},
         {"skipped compressed bytes 1000-1099 (bad block CRC); records found by search resume "
          "at decompressed offset X"}},
        {"a gap ending at a stream start keeps its first record",
         {{B(0), M(3)}, {B(5), B(12)}},
         true,
         true,
         {0, 1, 2, 5, 6, 7, 8, 9, 10, 11},
         {"skipped compressed bytes 1000-1099 (bad block CRC); records resume at decompressed "
          "offset X"}},
        {"a stream start where no record begins: the framing is searched for",
         {{B(0), M(3)}, {M(5), B(12)}},
         true,
         true,
         {0, 1, 2, 7, 8, 9, 10, 11},
         {"skipped compressed bytes 1000-1099 (bad block CRC); records found by search resume "
          "at decompressed offset X"}},
        {"a truncated file: a gap, then the end",
         {{B(0), M(3)}, {0, 0}},
         false,
         true,
         {0, 1, 2},
         {"skipped compressed bytes 1000-1099 (bad block CRC); no record resumes after them"}},
        {"two gaps before the framing is found",
         {{B(0), M(2)}, {M(4), M(5)}, {M(6), B(12)}},
         false,
         true,
         {0, 1, 8, 9, 10, 11},
         {"skipped compressed bytes 1000-1099 (bad block CRC); records found by search resume "
          "at decompressed offset X",
          "skipped compressed bytes 2000-2099 (bad block CRC); records found by search resume "
          "at decompressed offset X"}},
        {"the last record alone after a gap: the end of the data proves it",
         {{B(0), M(9)}, {M(10), B(12)}},
         false,
         true,
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         {"skipped compressed bytes 1000-1099 (bad block CRC); no record resumes after them"}},
        {"lengths only: no resuming without a stream start",
         {{B(0), M(3)}, {B(5), B(12)}},
         false,
         false,
         {0, 1, 2},
         {"skipped compressed bytes 1000-1099 (bad block CRC); no record resumes after them"}},
        {"lengths only: a stream start resumes",
         {{B(0), M(3)}, {B(5), B(12)}},
         true,
         false,
         {0, 1, 2, 5, 6, 7, 8, 9, 10, 11},
         {"skipped compressed bytes 1000-1099 (bad block CRC); records resume at decompressed "
          "offset X"}},
    };
    for (const Case& one : cases) {
        for (const std::size_t step : {std::size_t{1} << 30, std::size_t{7}}) {
            SCOPED_TRACE(std::string(one.what) + ", reads of " + std::to_string(step));
            std::vector<Fake_input::Piece> pieces;
            for (std::size_t i = 0; i < one.stretches.size(); ++i) {
                const bool last = i + 1 == one.stretches.size();
                const auto from = 1000 * (i + 1);
                pieces.push_back({file.slice(one.stretches[i].first, one.stretches[i].second),
                                  !last, gap(from, from + 100, one.record_starts)});
            }
            Fake_input input(pieces, step);
            Salvage_settings settings;
            settings.check_values = one.check_values;
            const Salvaged got = salvage(input, settings);
            std::vector<Bytes> expected;
            for (const std::size_t n : one.expected) expected.push_back(file.payloads[n]);
            EXPECT_EQ(got.payloads, expected);
            // X: where the first record after the last gap stands.
            std::vector<std::string> notes = one.notes;
            std::uint64_t delivered = 0;
            std::uint64_t resume = 0;
            for (std::size_t i = 0; i < one.stretches.size(); ++i) {
                const auto& stretch = one.stretches[i];
                for (std::size_t k = 0; k < one.expected.size(); ++k) {
                    const std::size_t at = file.offsets[one.expected[k]];
                    if (i > 0 && at >= stretch.first && at < stretch.second && resume == 0)
                        resume = delivered + (at - stretch.first);
                }
                delivered += stretch.second - stretch.first;
            }
            for (std::string& note : notes) {
                const auto x = note.find("offset X");
                if (x != std::string::npos) note.replace(x + 7, 1, std::to_string(resume));
            }
            EXPECT_EQ(got.notes, notes);
            EXPECT_EQ(got.tally.stretches, notes.size());
            EXPECT_EQ(got.tally.stored_bytes, 100 * (one.stretches.size() - 1));
        }
    }
}

TEST(Salvage_mode, PlainFramingLostAndFound) {
    const Record_file file(events(40, 4));
    struct Case {
        const char* what;
        std::size_t record;  // whose length field changes
        std::uint32_t length;
        std::string reason;
    };
    const Case cases[] = {
        {"a length beyond the data, its value ending early", 20, 0x00FF0000,
         "payload is not one MessagePack value"},
        {"a shorter length", 20, 20, "payload is not one MessagePack value"},
        {"a longer length", 20, 400, "payload is not one MessagePack value"},
        {"an empty payload is no value", 20, 0, "payload is not one MessagePack value"},
        {"the first record", 0, 3, "payload is not one MessagePack value"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        Bytes bytes = file.bytes;
        encode_length(one.length, bytes.data() + file.offsets[one.record]);
        Fake_input input({{bytes, false, {}}}, 1 << 30);
        Salvage_settings settings;
        settings.plain = true;
        const Salvaged got = salvage(input, settings);
        // The damaged record and the chain's first after it are left out.
        std::vector<Bytes> expected = file.payloads;
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(one.record),
                       expected.begin() + static_cast<std::ptrdiff_t>(one.record) + 2);
        EXPECT_EQ(got.payloads, expected);
        const std::size_t resume = file.offsets[one.record + 2];
        ASSERT_EQ(got.notes.size(), 1u);
        EXPECT_EQ(got.notes[0], "skipped bytes " + std::to_string(file.offsets[one.record]) + "-" +
                                    std::to_string(resume - 1) + " (" + one.reason +
                                    "); records found by search resume at offset " +
                                    std::to_string(resume));
        EXPECT_EQ(got.tally.lost_bytes, resume - file.offsets[one.record]);
        EXPECT_EQ(got.tally.stored_bytes, 0u);
        const Salvage_stretch& stretch = got.stretches.at(0);
        EXPECT_EQ(stretch.kind, Salvage_stretch::Kind::plain);
        EXPECT_EQ(stretch.from, file.offsets[one.record]);
        EXPECT_EQ(stretch.to, resume);
        EXPECT_EQ(stretch.reason, one.reason);
        EXPECT_EQ(stretch.lost_bytes, got.tally.lost_bytes);
        EXPECT_TRUE(stretch.resumes && stretch.searched);
        EXPECT_EQ(stretch.resume_offset, resume);
        EXPECT_EQ(stretch.resume_index, one.record);
    }
}

TEST(Salvage_mode, PlainDataCutInsideARecord) {
    const Record_file file(events(10, 8));
    const Bytes bytes = file.slice(0, file.offsets[9] + 50);
    Fake_input input({{bytes, false, {}}}, 1 << 30);
    Salvage_settings settings;
    settings.plain = true;
    const Salvaged got = salvage(input, settings);
    EXPECT_EQ(got.payloads, std::vector<Bytes>(file.payloads.begin(), file.payloads.begin() + 9));
    EXPECT_EQ(got.notes,
              std::vector<std::string>{
                  "skipped bytes " + std::to_string(file.offsets[9]) + "-" +
                  std::to_string(bytes.size() - 1) +
                  " (record runs past the end of the data); no record resumes after them"});
}

TEST(Salvage_mode, CleanDataIsHandedOutWhole) {
    const Record_file file(events(300, 5));
    for (const std::size_t step : {std::size_t{1} << 30, std::size_t{13}}) {
        Fake_input input({{file.bytes, false, {}}}, step);
        const Salvaged got = salvage(input, Salvage_settings{});
        EXPECT_EQ(got.payloads, file.payloads);
        EXPECT_TRUE(got.notes.empty());
        EXPECT_EQ(got.offsets.back(), file.offsets[299]);
    }
}

// Records of one bin payload of 1 MiB each, made as they are read so that
// a long stream costs no memory here, with bytes planted anywhere. Counts
// the bytes the reader took.
class Large_records : public Salvage_input {
public:
    static constexpr std::size_t data_size = std::size_t{1} << 20;
    static constexpr std::size_t record_size = 4 + 5 + data_size;

    Large_records(std::size_t count, std::map<std::size_t, Bytes> planted)
        : end(count * record_size), planted(std::move(planted)) {
        for (std::size_t k = 0; k < count; ++k) {
            Bytes head = test::record(Bytes{0xC6, 0x00, 0x10, 0x00, 0x00});
            Records::encode_length(5 + data_size, head.data());
            this->planted.emplace(k * record_size, head);  // what is planted there wins
        }
    }
    std::size_t read_some(unsigned char* buffer, std::size_t length) override {
        const std::size_t n = std::min(length, end - delivered);
        std::fill_n(buffer, n, 0);
        // The planted pieces that overlap [delivered, delivered + n).
        auto piece = planted.upper_bound(delivered);
        if (piece != planted.begin()) --piece;
        for (; piece != planted.end() && piece->first < delivered + n; ++piece) {
            for (std::size_t i = 0; i < piece->second.size(); ++i) {
                const std::size_t at = piece->first + i;
                if (at >= delivered && at < delivered + n)
                    buffer[at - delivered] = piece->second[i];
            }
        }
        delivered += n;
        return n;
    }
    bool take_gap(IO::Gap&) override { return false; }

    std::size_t delivered = 0;

private:
    std::size_t end;
    std::map<std::size_t, Bytes> planted;
};

// A record is read only as far as its check needs, and a search gives up a
// candidate that would hold more than its reach: what a false length
// announces is never read in for it. Before the first record after the
// damage is handed out, the reader has taken little more than that record.
TEST(Salvage_mode, FalseLengthsAreNotReadFor) {
    constexpr std::size_t size = Large_records::record_size;
    const auto length = [](std::uint32_t value) {
        Bytes field(4);
        Records::encode_length(value, field.data());
        return field;
    };
    struct Case {
        const char* what;
        std::map<std::size_t, Bytes> planted;
        std::uint64_t search_reach;
        std::vector<std::size_t> expected;  // records handed out
        std::string note;                   // with X for the resume offset
    };
    const std::size_t data1 = size + 9;  // where record 1's bin data begins
    const Bytes false_candidate = test::from_hex("F0 00 00 00 91 C6 E0 00 00 00");
    const Bytes waiting_candidate = test::from_hex("F0 00 00 00 92 C6 00 01 00 00");
    const std::vector<Case> cases = {
        {"a length announcing gigabytes over a bin that ends before",
         {{size, length(0x80000000 | (5 + Large_records::data_size))}},
         Salvage_settings{}.search_reach,
         {0, 3, 4, 5},
         "skipped decompressed bytes " + std::to_string(size) + "-" + std::to_string(3 * size - 1) +
             " (payload is not one MessagePack value); records found by search resume at "
             "decompressed offset X"},
        {"a candidate whose value could end gigabytes later is given up",
         {{size, length(6)}, {data1 + 100, false_candidate}},
         Salvage_settings{}.search_reach,
         {0, 3, 4, 5},
         "skipped decompressed bytes " + std::to_string(size) + "-" + std::to_string(3 * size - 1) +
             " (payload is not one MessagePack value); records found by search resume at "
             "decompressed offset X"},
        {"a candidate whose value could end within the reach is read as far as it shows false",
         {{size, length(6)}, {data1 + 100, waiting_candidate}},
         Salvage_settings{}.search_reach,
         {0, 3, 4, 5},
         "skipped decompressed bytes " + std::to_string(size) + "-" + std::to_string(3 * size - 1) +
             " (payload is not one MessagePack value); records found by search resume at "
             "decompressed offset X"},
        {"the longest record handed out sets the reach",
         {{size, length(6)}},
         std::uint64_t{1} << 16,
         {0, 3, 4, 5},
         "skipped decompressed bytes " + std::to_string(size) + "-" + std::to_string(3 * size - 1) +
             " (payload is not one MessagePack value); records found by search resume at "
             "decompressed offset X"},
        {"before any record, records longer than the reach are not searched for",
         {{0, length(6)}},
         std::uint64_t{1} << 16,
         {},
         "skipped decompressed bytes 0-" + std::to_string(6 * size - 1) +
             " (payload is not one MessagePack value); no record resumes after them"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        Large_records input(6, one.planted);
        Salvage_settings settings;
        settings.search_reach = one.search_reach;
        std::vector<std::size_t> handed;
        std::vector<std::string> notes;
        Record_reader reader(input, salvaging(settings, notes));
        while (reader.next()) {
            const std::size_t k = static_cast<std::size_t>(reader.get_place().offset / size);
            handed.push_back(k);
            // The record and a read's worth after it, not what the damage announced.
            if (k == 3) {
                EXPECT_LE(input.delivered, 4 * size + (std::size_t{1} << 16));
            }
        }
        EXPECT_EQ(handed, one.expected);
        std::string note = one.note;
        const auto x = note.find("offset X");
        if (x != std::string::npos) note.replace(x + 7, 1, std::to_string(3 * size));
        EXPECT_EQ(notes, std::vector<std::string>{note});
    }
}

// --- one reader, strict or salvaging ---

// The same bytes through the one reader in each mode: strict mode hands out
// the records before damage and fails with their place, salvage mode goes on
// after it and says what it skipped. Clean data reads the same in every mode.
TEST(Reader_modes, TheModeIsASetting) {
    const Record_file file(events(6, 3));
    Bytes damaged = file.bytes;
    // Record 2 announces more than the data holds.
    Records::encode_length(1u << 16, damaged.data() + file.offsets[2]);
    const std::string at2 = std::to_string(file.offsets[2]);
    const std::string cut =
        "[IO::File::read()] - Error: [IO error] - Description: [Cannot read the amount of data "
        "requested. Read " +
        std::to_string(file.bytes.size() - file.offsets[2] - 4) +
        "B out of 65536B requested] (record 2 at offset " + at2 + " in [x.rec])" +
        test::overrun_hint(65536);
    const auto values = Reader_settings::Mode::salvage;
    const struct Case {
        const char* what;
        const Bytes& bytes;
        Reader_settings::Mode mode;
        bool check_values;
        std::vector<std::size_t> handed;  // indexes of the original records
        std::string failure;              // what placed() lets through
        std::vector<std::string> notes;
    } cases[] = {
        {"clean, strict",
         file.bytes,
         Reader_settings::Mode::strict,
         true,
         {0, 1, 2, 3, 4, 5},
         "",
         {}},
        {"clean, salvage", file.bytes, values, true, {0, 1, 2, 3, 4, 5}, "", {}},
        {"clean, salvage of any payload", file.bytes, values, false, {0, 1, 2, 3, 4, 5}, "", {}},
        {"damaged, strict", damaged, Reader_settings::Mode::strict, true, {0, 1}, cut, {}},
        {"damaged, salvage",
         damaged,
         values,
         true,
         {0, 1, 4, 5},
         "",
         {"skipped bytes " + at2 + "-" + std::to_string(file.offsets[4] - 1) +
          " (payload is not one MessagePack value); records found by search resume at offset " +
          std::to_string(file.offsets[4])}},
        {"damaged, salvage of any payload",
         damaged,
         values,
         false,
         {0, 1},
         "",
         {"skipped bytes " + at2 + "-" + std::to_string(file.bytes.size() - 1) +
          " (record runs past the end of the data); no record resumes after them"}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        const auto input = test::memory_file(one.bytes, IO::Back_end::plain, "x.rec");
        Salvaged got;
        Reader_settings settings = salvaging(Salvage_settings{}, got);
        settings.mode = one.mode;
        settings.salvage.check_values = one.check_values;
        settings.naming = true;
        Record_reader reader(*input, settings);
        EXPECT_EQ(reader.is_salvaging(), one.mode == values);
        std::string failure;
        try {
            reader.placed([&] { walk(reader, got); });
        } catch (const IO::exception& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, one.failure);
        std::vector<std::size_t> handed;
        for (const Bytes& payload : got.payloads) {
            const auto found = std::find(file.payloads.begin(), file.payloads.end(), payload);
            handed.push_back(static_cast<std::size_t>(found - file.payloads.begin()));
        }
        EXPECT_EQ(handed, one.handed);
        for (std::size_t k = 0; k < handed.size(); ++k) {
            EXPECT_EQ(got.offsets[k], file.offsets[handed[k]]);
        }
        EXPECT_EQ(got.notes, one.notes);
        EXPECT_EQ(got.tally.stretches, one.notes.size());
    }
}

// --- damaged files of every format ---

struct Format_row {
    const char* name;
    IO::Back_end back_end;
    // Compresses the file at the path given into the path + ".z"; records
    // are split into pieces of about 16 KiB first when `pieces` (one gzip
    // member, zstd or lz4 frame each).
    const char* command;
    bool pieces;
};

const Format_row formats[] = {
    {"plain", IO::Back_end::plain, "", false},
    {"gz", IO::Back_end::gzip, "gzip -c", true},
    {"bz2", IO::Back_end::bzip2, "bzip2 -1 -c", false},
    {"xz", IO::Back_end::xz, "xz -c --check=crc64 --block-size=16KiB", false},
    {"zst", IO::Back_end::zstd, "zstd -q -c --check", true},
    {"lz4", IO::Back_end::lz4, "lz4 -q -c -B4 -BX --content-size", true},
};

class Damaged_files : public test::Temp_dir_test, public ::testing::WithParamInterface<Format_row> {
protected:
    // The stored bytes of `file` in the row's format.
    Bytes store(const Record_file& file) {
        const Format_row& row = GetParam();
        if (row.back_end == IO::Back_end::plain) return file.bytes;
        Bytes stored;
        std::size_t from = 0;
        while (from < file.payloads.size()) {
            std::size_t to = row.pieces ? from : file.payloads.size();
            while (to < file.payloads.size() && file.offsets[to] - file.offsets[from] < 16384) ++to;
            const std::string in = path("piece");
            test::write_file(in, file.slice(file.offsets[from], file.offsets[to]));
            if (!test::shell(std::string(row.command) + " " + in + " > " + in + ".z")) return {};
            const std::string piece = test::read_file(in + ".z");
            stored.insert(stored.end(), piece.begin(), piece.end());
            from = to;
        }
        return stored;
    }
};

// One damage: a flipped bit, a cut-out or an overwritten range.
struct Damage {
    enum Kind { flip, cut, overwrite } kind;
    std::size_t at;
    std::size_t length;  // of a cut or an overwrite
};

Bytes damaged(const Bytes& stored, const Damage& damage, std::mt19937& random) {
    Bytes bytes = stored;
    switch (damage.kind) {
        case Damage::flip:
            bytes[damage.at] ^= static_cast<unsigned char>(1u << (random() % 8));
            break;
        case Damage::cut:
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(damage.at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(damage.at + damage.length));
            break;
        case Damage::overwrite:
            for (std::size_t i = 0; i < damage.length; ++i)
                bytes[damage.at + i] = static_cast<unsigned char>(random());
            break;
    }
    return bytes;
}

// Every record handed out is an original one, in order, none twice, except
// records found by search, which may be records of a file held in a damaged
// record's payload (every 25th payload here): those are counted. Records
// whose payload is not checked by the format (plain data) may differ where
// they overlap the damaged bytes. Anything lost is reported.
TEST_P(Damaged_files, EveryRecordHandedOutIsAnOriginalOne) {
    const Format_row& row = GetParam();
    const Record_file file(events_holding_files(2500, 6));
    const Bytes stored = store(file);
    ASSERT_FALSE(stored.empty());
    {
        auto probe = test::memory_file(stored, row.back_end);
        if (!probe->set_salvage()) GTEST_SKIP() << row.name << " cannot resume yet";
    }
    std::map<Bytes, std::size_t> index;
    for (std::size_t i = 0; i < file.payloads.size(); ++i) index[file.payloads[i]] = i;
    std::mt19937 random(7);
    const bool plain = row.back_end == IO::Back_end::plain;
    std::size_t lost_most = 0;
    std::size_t invented = 0;  // records found by search that are no original
    const int trials = 150;
    for (int trial = 0; trial < trials; ++trial) {
        Damage damage{static_cast<Damage::Kind>(trial % 3), 0, 1 + random() % 300};
        damage.at = random() % (stored.size() - damage.length);
        const Bytes bytes = damaged(stored, damage, random);
        auto input_file = test::memory_file(bytes, row.back_end);
        Salvaged got;
        Record_reader reader(*input_file, salvaging(Salvage_settings{}, got));
        ASSERT_TRUE(reader.is_salvaging());
        walk(reader, got);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": damage " + std::to_string(damage.kind) +
                     " at " + std::to_string(damage.at) + " of " + std::to_string(damage.length));
        // Plain offsets are stored offsets; after a cut, shifted by it.
        const std::size_t damage_end = damage.at + (damage.kind == Damage::cut ? 0 : damage.length);
        std::size_t next = 0;  // the original record after the last one matched
        std::size_t originals = 0;
        bool exact = got.payloads.size() == file.payloads.size();
        for (std::size_t k = 0; k < got.payloads.size(); ++k) {
            const auto found = index.find(got.payloads[k]);
            const std::size_t from = got.offsets[k];
            const std::size_t to = from + 4 + got.payloads[k].size();
            const bool overlaps = plain && from <= damage_end && to > damage.at;
            if (found == index.end() || found->second < next) {
                exact = false;
                if (overlaps) continue;
                const std::size_t before = got.notes_before[k];
                ASSERT_TRUE(before != 0 &&
                            got.notes[before - 1].find("records found by search resume") !=
                                std::string::npos)
                    << "record " << k << " at " << from << " is not an original";
                ++invented;
                continue;
            }
            exact = exact && found->second == k;
            next = found->second + 1;
            ++originals;
        }
        // Without a word, nothing is lost: a flip inside a plain payload
        // alters its record in place, which no check can see.
        if (got.notes.empty()) {
            EXPECT_TRUE(exact || (plain && got.payloads.size() == file.payloads.size()))
                << "records lost without a word";
        }
        EXPECT_EQ(got.tally.stretches, got.notes.size());
        lost_most = std::max(lost_most, file.payloads.size() - originals);
    }
    if (plain) {
        EXPECT_LE(lost_most, 5u) << "plain damage loses its records and a few around it";
    }
    RecordProperty("invented_records", static_cast<int>(invented));
    std::printf("%s: %d damaged files, %zu records found by search that are no original\n",
                row.name, trials, invented);
}

INSTANTIATE_TEST_SUITE_P(Formats, Damaged_files, ::testing::ValuesIn(formats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
