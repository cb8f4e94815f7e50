#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "msgpack/jsonl_writer.h"

// A summary of records that stays the same size whatever their number: the
// count, payload bytes, size minimum, median, 99th percentile and maximum, a
// size histogram by powers of two, the MessagePack type of each payload's
// value, and for map values a census of their top-level keys with the types
// of their values.
//
// Sizes go into a fixed histogram: one bucket per size below 64 KiB, above
// that 256 buckets per power of two, so that the median and 99th percentile
// (nearest rank) are exact below 64 KiB and otherwise rounded down by less
// than 1/256. The key table holds at most max_keys distinct keys, each as
// its JSON text (what -J prints for it) of at most max_key_size bytes;
// further keys are counted together as other keys. Memory: about 544 KiB of
// histogram and the key table; values are read from their bytes.
class Record_stats {
public:
    static constexpr std::size_t max_keys = 1024;
    static constexpr std::size_t max_key_size = 256;

    Record_stats();

    Record_stats(const Record_stats&) = delete;
    Record_stats& operator=(const Record_stats&) = delete;

    // Counts one payload. A payload that is not exactly one complete
    // MessagePack value counts as "invalid"; nothing here throws but
    // std::bad_alloc.
    void add(const unsigned char* payload, std::uint32_t length);

    // The summary for people: aligned columns, ended by a newline.
    std::string text() const;
    // The summary as one JSON object and a newline.
    std::string json() const;

    // Type families, in the order summaries list equal counts.
    static constexpr std::size_t type_count = 10;
    static const char* type_name(std::size_t type) noexcept;

private:
    struct Key {
        std::string text;  // JSON string
        std::uint64_t count = 0;
        std::array<std::uint64_t, type_count> types{};
    };

    // The smallest payload size at or below which ceil(records * per_mille / 1000)
    // records lie (nearest rank), as the histogram resolves it.
    std::uint64_t percentile(unsigned per_mille) const noexcept;
    // Counts the `entries` keys of a map whose entries are whole at `at`.
    void add_keys(const unsigned char* at, const unsigned char* end, std::uint32_t entries);

    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint32_t smallest = 0xFFFFFFFFu;
    std::uint32_t largest = 0;
    std::vector<std::uint64_t> sizes;  // the fixed histogram
    std::array<std::uint64_t, type_count> types{};
    std::vector<Key> keys;  // in order of first appearance
    std::unordered_map<std::string, std::size_t> key_index;
    std::uint64_t other_keys = 0;
    Msgpack::Jsonl_writer writer;
    std::string key_text;
    std::string inner_text;
};
