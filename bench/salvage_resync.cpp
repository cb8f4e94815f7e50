// How the salvage reader finds the framing again, measured on a record file:
// for random gaps (a stretch of decoded data cut out, as a damaged block
// leaves it) and random corrupted length fields, with chains of 1 to 4
// records, how often a record handed out after the damage is not an
// original one (an invented record: a false resynchronisation), how often
// the chain's first record is false while the rest are true (a false start
// merging into the true chain, which is why that record is kept back), and
// how many records the resynchronisation costs. Every resumption here is
// found by search. The file is measured as it is, then with every 25th
// payload replaced by a record file of 12 small records of its own (a map
// of one bin), whose records a search can find once the holding record's
// framing is lost.
//    salvage_resync FILE [TRIALS] [SEED]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/record_format.h"
#include "records/record_reader.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Stretches : public Records::Salvage_input {
public:
    Stretches(Bytes first, Bytes second, bool with_gap)
        : parts{std::move(first), std::move(second)}, with_gap(with_gap) {}
    std::size_t read_some(unsigned char* buffer, std::size_t length) override {
        std::size_t got = 0;
        while (got < length && part < 2) {
            const Bytes& bytes = parts[part];
            const std::size_t n = std::min(length - got, bytes.size() - at);
            std::copy_n(bytes.data() + at, n, buffer + got);
            got += n;
            at += n;
            if (at == bytes.size()) {
                if (with_gap || part == 1) return got;
                ++part;
                at = 0;
            }
        }
        return got;
    }
    bool take_gap(IO::Gap& gap) override {
        if (part >= 1 || !with_gap) return false;
        part = 1;
        at = 0;
        gap = {0, 1, "cut", false};
        return true;
    }

private:
    Bytes parts[2];
    bool with_gap;
    std::size_t part = 0;
    std::size_t at = 0;
};

struct Figures {
    unsigned long trials = 0, false_records = 0, false_trials = 0, false_starts = 0, lost = 0;
};

void put_length(Bytes& out, std::size_t at, std::size_t length) {
    Records::encode_length(static_cast<std::uint32_t>(length), out.data() + at);
}

// The records of `data` with every 25th payload {"file": <bin of 12 records
// {"inner": j, "of": k}>}, k counting the payloads replaced.
Bytes holding_files(const Bytes& data) {
    Bytes out;
    std::size_t index = 0, held = 0;
    for (std::size_t at = 0; at + 4 <= data.size(); ++index) {
        const std::size_t next = at + 4 + Records::decode_length(data.data() + at);
        if (index % 25 != 12) {
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(next));
            at = next;
            continue;
        }
        Bytes file;
        for (unsigned j = 0; j < 12; ++j) {
            const unsigned char inner[] = {0x82,
                                           0xA5,
                                           'i',
                                           'n',
                                           'n',
                                           'e',
                                           'r',
                                           static_cast<unsigned char>(j),
                                           0xA2,
                                           'o',
                                           'f',
                                           0xCE,
                                           static_cast<unsigned char>(held >> 24),
                                           static_cast<unsigned char>(held >> 16),
                                           static_cast<unsigned char>(held >> 8),
                                           static_cast<unsigned char>(held)};
            file.resize(file.size() + 4);
            put_length(file, file.size() - 4, sizeof inner);
            file.insert(file.end(), std::begin(inner), std::end(inner));
        }
        const std::size_t start = out.size();
        const unsigned char head[] = {0, 0, 0, 0, 0x81, 0xA4, 'f', 'i', 'l', 'e', 0xC6, 0, 0, 0, 0};
        out.insert(out.end(), std::begin(head), std::end(head));
        put_length(out, start + 11, file.size());
        out.insert(out.end(), file.begin(), file.end());
        put_length(out, start, out.size() - start - 4);
        ++held;
        at = next;
    }
    return out;
}

void measure(const Bytes& data, unsigned long trials, std::mt19937_64& random) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at + 4 <= data.size();) {
        offsets.push_back(at);
        at += 4 + Records::decode_length(data.data() + at);
    }
    const std::set<std::size_t> boundaries(offsets.begin(), offsets.end());
    const std::size_t records = offsets.size();
    offsets.push_back(data.size());
    const std::size_t window = 300;  // records on each side of the damage
    std::printf("%zu records; %lu trials per row; windows of %zu records each side\n", records,
                trials, window);
    std::printf("%-8s %5s %6s %14s %12s %14s %12s\n", "damage", "chain", "kept", "invented",
                "false runs", "false starts", "lost/trial");
    for (const bool gap : {true, false}) {
        for (unsigned chain = 1; chain <= 4; ++chain) {
            for (const bool trust : {true, false}) {
                Figures figures;
                std::mt19937_64 trial_random(random());
                for (unsigned long t = 0; t < trials; ++t) {
                    const std::size_t first =
                        window + trial_random() % (records - 3 * window - 70000);
                    const std::size_t begin = offsets[first - window];
                    // A gap: a stretch of up to 64 KiB cut out anywhere. A
                    // length: one bit of a length field flipped.
                    Bytes before, after;
                    std::size_t after_from = 0;  // original offset of after[0]
                    std::size_t damaged_record = first;
                    if (gap) {
                        const std::size_t cut = offsets[first] + trial_random() % 2000;
                        after_from = cut + 1 + trial_random() % 65536;
                        while (offsets[damaged_record + 1] <= after_from) ++damaged_record;
                        before = Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin),
                                       data.begin() + static_cast<std::ptrdiff_t>(cut));
                    } else {
                        after_from = begin;
                    }
                    const std::size_t end = offsets[damaged_record + window];
                    after = Bytes(data.begin() + static_cast<std::ptrdiff_t>(after_from),
                                  data.begin() + static_cast<std::ptrdiff_t>(end));
                    if (!gap)
                        after[offsets[first] - begin + trial_random() % 4] ^=
                            static_cast<unsigned char>(1u << trial_random() % 8);
                    Stretches input(before, after, gap);
                    Records::Reader_settings settings;
                    settings.mode = Records::Reader_settings::Mode::salvage;
                    settings.salvage.chain = chain;
                    settings.salvage.trust_chain_start = trust;
                    settings.note = [](const Records::Salvage_stretch&) {};
                    Records::Record_reader reader(input, std::move(settings));
                    std::size_t handed = 0;
                    bool false_run = false;
                    bool first_after = true;
                    const std::size_t shift = before.size();
                    while (reader.next()) {
                        ++handed;
                        const Records::Record_place& place = reader.get_place();
                        if (place.offset < shift) continue;
                        const std::size_t original = after_from + (place.offset - shift);
                        const bool true_record =
                            (gap || original != offsets[first]) && boundaries.count(original) != 0;
                        if (!gap && original < offsets[first]) continue;
                        if (!true_record) {
                            ++figures.false_records;
                            false_run = true;
                            if (first_after) ++figures.false_starts;
                        }
                        first_after = false;
                    }
                    // Records whose bytes were all delivered, against those handed out.
                    std::size_t whole = 0;
                    for (std::size_t r = first - window; r < damaged_record + window; ++r) {
                        const std::size_t from = offsets[r], to = offsets[r + 1];
                        if (gap ? (to <= begin + before.size() || from >= after_from) : r != first)
                            ++whole;
                    }
                    figures.lost += whole > handed ? whole - handed : 0;
                    figures.false_trials += false_run;
                    ++figures.trials;
                }
                std::printf("%-8s %5u %6s %14lu %12lu %14lu %12.2f\n", gap ? "gap" : "length",
                            chain, trust ? "first" : "not", figures.false_records,
                            figures.false_trials, figures.false_starts,
                            double(figures.lost) / double(figures.trials));
                std::fflush(stdout);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: salvage_resync FILE [TRIALS] [SEED]\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned long trials = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    std::mt19937_64 random(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
    std::printf("== the file as it is\n");
    measure(data, trials, random);
    std::printf("== every 25th payload a record file of 12 records\n");
    measure(holding_files(data), trials, random);
}
