#include "salvage_framing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "msgpack/value_extent.h"
#include "records/record_format.h"

namespace Records {

namespace {

// Bytes asked for at a time; the buffer doubles while records or a search
// need more.
constexpr std::size_t read_size = std::size_t{1} << 16;

constexpr std::uint64_t no_reach = std::numeric_limits<std::uint64_t>::max();

// "A-B" for the bytes from `from` up to `to` (exclusive), "A" for one or none.
std::string byte_range(std::uint64_t from, std::uint64_t to) {
    if (to <= from + 1) return std::to_string(from);
    return std::to_string(from) + "-" + std::to_string(to - 1);
}

}  // namespace

std::string summary_text(const Salvage_tally& tally) {
    if (tally.stretches == 0) return {};
    std::string text = "salvage skipped " + std::to_string(tally.stretches) +
                       (tally.stretches == 1 ? " damaged stretch: " : " damaged stretches: ");
    if (tally.compressed)
        text += std::to_string(tally.stored_bytes) + " compressed bytes passed over, " +
                std::to_string(tally.lost_bytes) + " decompressed bytes in no record";
    else
        text += std::to_string(tally.lost_bytes) + " bytes in no record";
    // Readings without the setting keep the line as it was.
    if (tally.unverified)
        text += ", " + std::to_string(tally.unverified_records) +
                (tally.unverified_records == 1 ? " record" : " records") + " from unverified data";
    return text;
}

Salvage_framing::Salvage_framing(Salvage_input& input, const Salvage_settings& settings, Note note)
    : input(input), settings(settings), note(std::move(note)), size(input.get_size()) {
    if (this->settings.chain == 0) this->settings.chain = 1;
    tally.compressed = !this->settings.plain;
    tally.unverified = this->settings.unverified;
}

bool Salvage_framing::fill(std::uint64_t until) {
    while (data_end() < until) {
        if (closed) return false;
        // Bytes no longer needed go once they outweigh those kept, so that
        // moving the kept ones costs no more than reading them did.
        const auto unused = static_cast<std::size_t>(keep - base);
        if (unused != 0 && unused >= filled - unused) {
            std::memmove(buffer.get(), buffer.get() + unused, filled - unused);
            filled -= unused;
            base = keep;
        }
        // Grown as the data comes, never ahead of it: a false length may
        // announce gigabytes.
        if (capacity - filled < read_size) {
            // realloc() moves the pages of a large block rather than copy
            // them into a second one.
            const std::size_t grown = std::max(read_size, capacity * 2);
            void* bigger = std::realloc(buffer.get(), grown);
            if (bigger == nullptr) throw std::bad_alloc();
            buffer.release();
            buffer.reset(static_cast<unsigned char*>(bigger));
            capacity = grown;
        }
        const std::size_t got = input.read_some(buffer.get() + filled, read_size);
        filled += got;
        unverified_from = std::min(unverified_from, input.get_unverified_from());
        if (got < read_size) {
            closed = true;
            gap_follows = input.take_gap(next_gap);
        }
    }
    return true;
}

Salvage_framing::Check Salvage_framing::check(std::uint64_t offset, std::uint64_t reach,
                                              std::uint64_t& following) {
    if (!fill(offset + length_size)) return data_end() == offset ? Check::at_end : Check::past_end;
    const std::uint32_t length = decode_length(buffer.get() + (offset - base));
    const std::uint64_t start = offset + length_size;
    following = start + length;
    // Bytes up to `until`, unless the data is known to end before or the
    // record may not reach so far.
    const auto arrive = [&](std::uint64_t until) {
        if (size != 0 && until > size) return Check::past_end;
        if (until > reach) return Check::out_of_reach;
        return fill(until) ? Check::good : Check::past_end;
    };
    if (!settings.check_values) return arrive(following);
    if (length == 0) return Check::bad_value;
    // The payload is walked as it arrives: most false lengths show at once,
    // before their bytes are read.
    Msgpack::Value_walk walk;
    while (true) {
        const auto arrived =
            static_cast<std::size_t>(std::min<std::uint64_t>(data_end() - start, length));
        const Msgpack::Value_extent extent =
            walk.step(buffer.get() + (start - base), arrived, length);
        if (extent.status == Msgpack::Value_extent::complete) {
            if (extent.size != length) return Check::bad_value;
            return arrive(following);
        }
        if (extent.status == Msgpack::Value_extent::invalid || walk.get_needed() > length)
            return Check::bad_value;
        const Check waited = arrive(start + walk.get_needed());
        if (waited != Check::good) return waited;
    }
}

bool Salvage_framing::chain_from(std::uint64_t start, std::uint64_t& first_end) {
    // A record known to begin here is read whole, as any record in order.
    const bool known = known_start && start == segment_start;
    const std::uint64_t most = std::max(settings.search_reach, longest);
    std::uint64_t offset = start;
    for (unsigned i = 0; i < settings.chain; ++i) {
        std::uint64_t following = 0;
        const Check result = check(offset, known ? no_reach : offset + most, following);
        // Records that end exactly where the data ends prove it too.
        if (result == Check::at_end) return i > 0 && !gap_follows;
        if (result != Check::good) return false;
        if (i == 0) first_end = following;
        offset = following;
    }
    return true;
}

void Salvage_framing::drain() {
    while (!closed) {
        keep = data_end();
        fill(data_end() + 1);
    }
    at = data_end();
}

// Finds the framing again in the current segment, from `at` on: true with
// `at` at the first record to hand out.
bool Salvage_framing::search() {
    if (!settings.check_values) {
        // Only a stream's first record is known without values to check.
        std::uint64_t first_end = 0;
        keep = at;
        searched = false;
        if (known_start && at == segment_start && chain_from(at, first_end)) return true;
        drain();
        return false;
    }
    for (;; ++at) {
        keep = at;
        std::uint64_t first_end = 0;
        if (chain_from(at, first_end)) {
            searched = !(known_start && at == segment_start);
            if (searched && !settings.trust_chain_start) at = first_end;
            return true;
        }
        if (closed && at >= data_end()) return false;
    }
}

void Salvage_framing::open_next_segment() {
    gaps.push_back(next_gap);
    tally.stored_bytes += next_gap.to > next_gap.from ? next_gap.to - next_gap.from : 0;
    base = data_end();
    filled = 0;
    keep = base;
    closed = false;
    gap_follows = false;
    segment_start = base;
    known_start = next_gap.record_start;
    unverified_from = IO::Decoder::no_unverified;
    synced = false;
    at = base;
}

void Salvage_framing::report(std::uint64_t resume, bool resumes) {
    Salvage_stretch stretch;
    stretch.lost_bytes = resume - lost_from;
    stretch.resumes = resumes;
    stretch.searched = resumes && searched;
    stretch.resume_offset = resume;
    stretch.resume_index = count;
    tally.lost_bytes += stretch.lost_bytes;
    if (gaps.empty()) {
        stretch.kind =
            settings.plain ? Salvage_stretch::Kind::plain : Salvage_stretch::Kind::decompressed;
        stretch.from = lost_from;
        stretch.to = resume;
        stretch.reason = reason;
        tell(stretch);
    }
    for (const IO::Gap& gap : gaps) {
        stretch.kind = Salvage_stretch::Kind::compressed;
        stretch.from = gap.from;
        stretch.to = gap.to;
        stretch.reason = gap.reason;
        stretch.unverified = gap.unverified;
        tell(stretch);
        stretch.lost_bytes = 0;  // counted once
    }
    gaps.clear();
}

// The one wording of a stretch's message, as record_reader.h lists it.
void Salvage_framing::tell(Salvage_stretch stretch) {
    using Kind = Salvage_stretch::Kind;
    std::string text = stretch.kind == Kind::compressed ? "skipped compressed bytes "
                       : stretch.kind == Kind::plain    ? "skipped bytes "
                                                        : "skipped decompressed bytes ";
    text += byte_range(stretch.from, stretch.to) + " (" + stretch.reason + ")";
    if (!stretch.resumes) {
        text += "; no record resumes after them";
    } else {
        text += stretch.searched ? "; records found by search resume at " : "; records resume at ";
        text += stretch.kind == Kind::plain ? "offset " : "decompressed offset ";
        text += std::to_string(stretch.resume_offset);
    }
    if (stretch.unverified > 0 && settings.unverified)
        text += "; " + std::to_string(stretch.unverified) +
                " decompressed bytes decoded before the failure were read unverified";
    stretch.text = std::move(text);
    note(stretch);
    ++tally.stretches;
}

bool Salvage_framing::next() {
    while (!finished) {
        if (!synced) {
            if (search()) {
                // A chain proven by the end of the data may leave no record.
                const bool resumes = !(closed && !gap_follows && at == data_end());
                report(at, resumes);
                synced = true;
                continue;
            }
            if (gap_follows) {
                open_next_segment();
                continue;
            }
            report(data_end(), false);
            finished = true;
            return false;
        }
        keep = at;
        std::uint64_t following = 0;
        const Check result = check(at, no_reach, following);
        if (result == Check::good) {
            place.index = count++;
            place.offset = at;
            place.length = static_cast<std::uint32_t>(following - at - length_size);
            longest = std::max(longest, following - at);
            if (following > unverified_from) ++tally.unverified_records;
            at = following;
            return true;
        }
        lost_from = at;
        if (result == Check::at_end) {
            if (!gap_follows) {
                finished = true;
                return false;
            }
            open_next_segment();
            continue;
        }
        reason = result == Check::past_end ? "record runs past the end of the data"
                                           : "payload is not one MessagePack value";
        synced = false;
        ++at;
    }
    return false;
}

}  // namespace Records
