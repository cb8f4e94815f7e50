#include "recdump/record_stats.h"

#include <algorithm>
#include <numeric>

#include "msgpack/exception.h"
#include "msgpack/item_walk.h"
#include "msgpack/value_extent.h"

namespace {

// Sizes below exact_sizes have a bucket each; above, each power of two from
// 2^16 to 2^31 is split into 256 buckets.
constexpr std::uint32_t exact_sizes = std::uint32_t{1} << 16;
constexpr unsigned sub_buckets = 256;
// 65536 exact buckets and 16 powers of 256 each make 69632, which covers every 32-bit size.
constexpr std::size_t bucket_count = exact_sizes + 16 * sub_buckets;
// Size classes of the power-of-two histogram: 0, 1, 2-3, ..., 2^31-(2^32-1).
constexpr unsigned class_count = 33;
// The last type index; family() and type_name() rely on it being the place of "invalid".
constexpr std::size_t invalid = Record_stats::type_count - 1;

// The position of the highest set bit. The size must not be 0, for which the builtin is undefined;
// both callers rule that out.
unsigned top_bit(std::uint32_t size) noexcept {
    return 31u - static_cast<unsigned>(__builtin_clz(size));
}

// Above the exact range, the top bit picks the power and the next eight bits the bucket within it.
// Size 100000 has power 16, and 100000 >> 8 is 390, so it goes to 65536 + 0 + (390 - 256) = 65670.
std::size_t bucket_of(std::uint32_t size) noexcept {
    if (size < exact_sizes) return size;
    const unsigned power = top_bit(size);
    return exact_sizes + (power - 16) * sub_buckets + ((size >> (power - 8)) - sub_buckets);
}

// The inverse of bucket_of(), rounded down to the smallest size in the bucket: 65670 is 134 above
// the exact range, which gives (256 + 134) << 8 = 99840.
std::uint32_t lowest_in(std::size_t bucket) noexcept {
    if (bucket < exact_sizes) return static_cast<std::uint32_t>(bucket);
    const std::size_t above = bucket - exact_sizes;
    const unsigned power = 16 + static_cast<unsigned>(above / sub_buckets);
    return static_cast<std::uint32_t>(sub_buckets + above % sub_buckets) << (power - 8);
}

// Size 5 has top bit 2 and so falls into class 3, which class_from() and class_to() bound as 4 to
// 7. Zero has a class of its own.
unsigned class_of(std::uint32_t size) noexcept {
    return size == 0 ? 0 : top_bit(size) + 1;
}

std::uint64_t class_from(unsigned size_class) noexcept {
    return size_class == 0 ? 0 : std::uint64_t{1} << (size_class - 1);
}

// The shift must be done in 64 bits: class 32 ends at 2^32 - 1.
std::uint64_t class_to(unsigned size_class) noexcept {
    return size_class == 0 ? 0 : (std::uint64_t{1} << size_class) - 1;
}

std::size_t family(Msgpack::payload::Type type) noexcept {
    using Msgpack::payload::Type;
    switch (type) {
        case Type::nil:
            return 0;
        case Type::boolean:
            return 1;
        case Type::positive:
        case Type::negative:
            return 2;
        case Type::float32:
        case Type::float64:
            return 3;
        case Type::str:
            return 4;
        case Type::bin:
            return 5;
        case Type::array:
            return 6;
        case Type::map:
            return 7;
        case Type::ext:
            return 8;
    }
    return invalid;
}

// Indices of the non-zero counts, largest first, equal counts in order.
template <class Counts>
std::vector<std::size_t> by_count(const Counts& counts) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < counts.size(); ++i)
        if (counts[i] != 0) order.push_back(i);
    // Stability is what keeps equal counts in index order: type order for types, first appearance
    // for keys.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    return order;
}

// Rows of cells: the first column left-aligned, the second right-aligned,
// the rest as they come, two blanks apart.
std::string table(const std::vector<std::vector<std::string>>& rows) {
    std::size_t first = 0, second = 0;
    for (const auto& row : rows) {
        first = std::max(first, row[0].size());
        if (row.size() > 1) second = std::max(second, row[1].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line = row[0];
        if (row.size() > 1) {
            // Pads the first cell to its column, adds the gap of two, then pads the second cell on
            // its left. With widths 4 and 7, the cells "1" and "5" get 3 + 2 + 6 = 11 blanks
            // between them.
            line += std::string(first - row[0].size() + 2 + second - row[1].size(), ' ');
            line += row[1];
        }
        // Empty cells are passed over so that a row does not end in blanks.
        for (std::size_t i = 2; i < row.size(); ++i)
            if (!row[i].empty()) line += "  " + row[i];
        text += line + '\n';
    }
    return text;
}

template <class Counts>
std::string type_list(const Counts& counts) {
    std::string list;
    for (const std::size_t type : by_count(counts)) {
        if (!list.empty()) list += ", ";
        list += std::string(Record_stats::type_name(type)) + ' ' + std::to_string(counts[type]);
    }
    return list;
}

template <class Counts>
std::string type_object(const Counts& counts) {
    std::string object = "{";
    for (const std::size_t type : by_count(counts)) {
        // The opening brace is already there, so a size above 1 means that an entry came before.
        if (object.size() > 1) object += ',';
        object += std::string("\"") + Record_stats::type_name(type) +
                  "\":" + std::to_string(counts[type]);
    }
    return object + '}';
}

}  // namespace

const char* Record_stats::type_name(std::size_t type) noexcept {
    static const char* const names[type_count] = {"nil", "bool",  "int", "float", "str",
                                                  "bin", "array", "map", "ext",   "invalid"};
    return type < type_count ? names[type] : "?";
}

Record_stats::Record_stats() : sizes(bucket_count, 0) {}

void Record_stats::add(const unsigned char* payload, std::uint32_t length) {
    ++records;
    bytes += length;
    smallest = std::min(smallest, length);
    largest = std::max(largest, length);
    ++sizes[bucket_of(length)];
    if (!Msgpack::is_one_value(payload, length)) {
        ++types[invalid];
        return;
    }
    // The value is whole: no read below fails.
    const unsigned char* const end = payload + length;
    Msgpack::payload::Item value{};
    const unsigned char* at = Msgpack::payload::read_item(payload, end, value);
    ++types[family(value.type)];
    if (value.type == Msgpack::payload::Type::map) add_keys(at, end, value.size);
}

void Record_stats::add_keys(const unsigned char* at, const unsigned char* end,
                            std::uint32_t entries) {
    using Msgpack::payload::Type;
    Msgpack::payload::Item_walk walk;
    for (std::uint32_t i = 0; i < entries; ++i) {
        Msgpack::payload::Item item{};
        const unsigned char* const key = at;
        at = Msgpack::payload::read_item(at, end, item);
        at = walk.pass(item, at, end);
        key_text.clear();
        if (item.type == Type::str) {
            Msgpack::append_json_string(reinterpret_cast<const char*>(item.data), item.size,
                                        key_text);
        } else {
            // As -J prints it: the string of the key's JSON text.
            try {
                inner_text.clear();
                writer.append(key, static_cast<std::size_t>(at - key), inner_text);
                Msgpack::append_json_string(inner_text.data(), inner_text.size(), key_text);
            } catch (const System::Msgpack::exception&) {
                key_text.assign(max_key_size + 1, ' ');  // too deep to table: an other key
            }
        }
        at = Msgpack::payload::read_item(at, end, item);
        at = walk.pass(item, at, end);
        std::size_t index;
        const auto found = key_index.find(key_text);
        if (found != key_index.end()) {
            index = found->second;
        } else if (keys.size() < max_keys && key_text.size() <= max_key_size) {
            index = keys.size();
            keys.push_back(Key{key_text, 0, {}});
            key_index.emplace(key_text, index);
        } else {
            ++other_keys;
            continue;
        }
        ++keys[index].count;
        ++keys[index].types[family(item.type)];
    }
}

// Splitting off the thousands keeps the product from overflowing for huge counts. For 1234 records
// and 990, the rank is 1 * 990 + (234 * 990 + 999) / 1000 = 990 + 232 = 1222.
std::uint64_t Record_stats::percentile(unsigned per_mille) const noexcept {
    // Nearest rank: the smallest size with at least ceil(n * p) records at or below it.
    std::uint64_t rank = records / 1000 * per_mille + (records % 1000 * per_mille + 999) / 1000;
    rank = std::max<std::uint64_t>(rank, 1);
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < sizes.size(); ++bucket) {
        seen += sizes[bucket];
        // A bucket's lowest size may lie below every size seen. A single record of 100000 is found
        // in the bucket from 99840, and the clamp brings the answer back to 100000.
        if (seen >= rank) return std::clamp(lowest_in(bucket), smallest, largest);
    }
    return largest;
}

std::string Record_stats::text() const {
    std::string text = "records        " + std::to_string(records) + "\npayload bytes  " +
                       std::to_string(bytes) + '\n';
    // Stops here without records, when the smallest size still has its starting value and there is
    // no histogram to scale.
    if (records == 0) return text;
    // The tilde marks sizes that the histogram may have rounded down.
    const auto rounded = [](std::uint64_t size) {
        return (size >= exact_sizes ? "~" : "") + std::to_string(size);
    };
    text += "payload size   min " + std::to_string(smallest) + ", median " +
            rounded(percentile(500)) + ", 99th percentile " + rounded(percentile(990)) + ", max " +
            std::to_string(largest) + "\n";

    std::array<std::uint64_t, class_count> classes{};
    // Adding whole buckets by their lowest size is exact, because no bucket spans two classes.
    for (std::size_t bucket = 0; bucket < sizes.size(); ++bucket)
        classes[class_of(lowest_in(bucket))] += sizes[bucket];
    const std::uint64_t most = *std::max_element(classes.begin(), classes.end());
    std::vector<std::vector<std::string>> rows = {{"size", "records"}};
    // Classes between the smallest and the largest are listed even when empty, so gaps in the
    // sizes show.
    for (unsigned c = class_of(smallest); c <= class_of(largest); ++c) {
        const std::string range =
            c < 2 ? std::to_string(class_from(c))
                  : std::to_string(class_from(c)) + '-' + std::to_string(class_to(c));
        // Bars scale to 40 marks for the fullest class: 250 against 1000 gives 10. A class with
        // any record gets at least one mark, even where the division gives 0.
        const std::size_t bar =
            classes[c] == 0 ? 0 : std::max<std::uint64_t>(1, classes[c] * 40 / most);
        rows.push_back({range, std::to_string(classes[c]), std::string(bar, '#')});
    }
    text += '\n' + table(rows);

    rows = {{"value type", "records"}};
    for (const std::size_t type : by_count(types))
        rows.push_back({type_name(type), std::to_string(types[type])});
    text += '\n' + table(rows);

    if (keys.empty() && other_keys == 0) return text;
    std::vector<std::uint64_t> counts;
    for (const Key& key : keys) counts.push_back(key.count);
    rows = {{"map key", "count", "value types"}};
    for (const std::size_t at : by_count(counts))
        rows.push_back({keys[at].text, std::to_string(keys[at].count), type_list(keys[at].types)});
    if (other_keys != 0)
        rows.push_back({"(other keys)", std::to_string(other_keys),
                        "beyond " + std::to_string(max_keys) + " keys, or longer than " +
                            std::to_string(max_key_size) + " bytes"});
    return text + '\n' + table(rows);
}

std::string Record_stats::json() const {
    // Without records there is no size to report, and the starting value of the minimum would look
    // like a real one.
    const auto or_null = [&](std::uint64_t value) {
        return records == 0 ? std::string("null") : std::to_string(value);
    };
    std::string text = "{\"records\":" + std::to_string(records) +
                       ",\"payload_bytes\":" + std::to_string(bytes) +
                       ",\"size\":{\"min\":" + or_null(smallest) +
                       ",\"median\":" + or_null(records ? percentile(500) : 0) +
                       ",\"p99\":" + or_null(records ? percentile(990) : 0) +
                       ",\"max\":" + or_null(largest) + "},\"histogram\":[";
    std::array<std::uint64_t, class_count> classes{};
    for (std::size_t bucket = 0; bucket < sizes.size(); ++bucket)
        classes[class_of(lowest_in(bucket))] += sizes[bucket];
    bool first = true;
    // Unlike the table in text(), empty classes are left out here; the bounds in each entry show
    // the gaps.
    for (unsigned c = 0; c < class_count; ++c) {
        if (classes[c] == 0) continue;
        if (!first) text += ',';
        first = false;
        text += "{\"from\":" + std::to_string(class_from(c)) +
                ",\"to\":" + std::to_string(class_to(c)) +
                ",\"records\":" + std::to_string(classes[c]) + '}';
    }
    text += "],\"types\":" + type_object(types) + ",\"keys\":[";
    std::vector<std::uint64_t> counts;
    for (const Key& key : keys) counts.push_back(key.count);
    first = true;
    for (const std::size_t at : by_count(counts)) {
        if (!first) text += ',';
        first = false;
        // The key text is already a quoted JSON string, so it goes in as it is; quoting it again
        // would change the key.
        text += "{\"key\":" + keys[at].text + ",\"count\":" + std::to_string(keys[at].count) +
                ",\"types\":" + type_object(keys[at].types) + '}';
    }
    // The key limit goes out along with the count of other keys, so that a consumer can tell
    // whether the table was full.
    text += "],\"other_keys\":" + std::to_string(other_keys) +
            ",\"max_keys\":" + std::to_string(max_keys) + "}\n";
    return text;
}
