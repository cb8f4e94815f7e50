#include "evaluator.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "msgpack/exception.h"
#include "msgpack/item_walk.h"
#include "msgpack/value_extent.h"
#include "utf8.h"

namespace Query {

namespace {

using Msgpack::payload::Item;
using Msgpack::payload::Type;

Value of_bool(bool value) {
    Value result;
    result.kind = value ? Kind::true_ : Kind::false_;
    return result;
}

Value error() {
    Value result;
    result.kind = Kind::error;
    return result;
}

Value of_number(Number number) {
    Value result;
    result.kind = Kind::number;
    result.number = number;
    return result;
}

// An integer against a finite double, exactly.
int compare_integer(const Number& integer, double real) {
    const double floor = std::floor(real);
    if (integer.form == Number::natural) {
        if (real < 0) return 1;
        if (floor >= 18446744073709551616.0) return -1;
        const auto whole = static_cast<std::uint64_t>(floor);
        if (integer.positive != whole) return integer.positive < whole ? -1 : 1;
    } else {
        if (real >= 0) return -1;
        if (floor < -9223372036854775808.0) return 1;
        const auto whole = static_cast<std::int64_t>(floor);
        if (integer.negative != whole) return integer.negative < whole ? -1 : 1;
    }
    return floor == real ? 0 : -1;
}

template <class T>
int order(T a, T b) {
    return a < b ? -1 : b < a ? 1 : 0;
}

int compare_numbers(const Number& a, const Number& b) {
    if (a.form == Number::floating && b.form == Number::floating) return order(a.real, b.real);
    if (a.form == Number::floating) return -compare_integer(b, a.real);
    if (b.form == Number::floating) return compare_integer(a, b.real);
    if (a.form != b.form) return a.form == Number::negative_integer ? -1 : 1;
    return a.form == Number::natural ? order(a.positive, b.positive)
                                     : order(a.negative, b.negative);
}

// jq's order of strings: their bytes, then their lengths.
int compare_texts(const char* a, std::size_t a_size, const char* b, std::size_t b_size) {
    const int bytes = std::memcmp(a, b, std::min(a_size, b_size));
    if (bytes != 0) return bytes < 0 ? -1 : 1;
    return order(a_size, b_size);
}

Number real_number(double real) {
    Number number;
    number.form = Number::floating;
    number.real = real;
    return number;
}

const char* const type_names[] = {"null",   "boolean", "boolean", "number",
                                  "string", "array",   "object"};

}  // namespace

std::string& Evaluator::scratch() {
    if (strings_used == strings.size()) strings.emplace_back();
    std::string& text = strings[strings_used++];
    text.clear();
    return text;
}

Evaluator::Evaluator(const Program& program) : program(program) {
    for (const Node& node : program.nodes) {
        int slot = -1;
        if (node.op == Op::key) {
            const auto known = std::find(keys.begin(), keys.end(), node.text);
            slot = static_cast<int>(known - keys.begin());
            if (known == keys.end()) keys.push_back(node.text);
        }
        slots.push_back(slot);
    }
    found.resize(keys.size());
    for (const std::string& key : keys) {
        replacement_key = replacement_key || key.find("\xEF\xBF\xBD") != std::string::npos;
        if (key.size() < 64) key_sizes |= std::uint64_t{1} << key.size();
    }
}

Value Evaluator::begin(const unsigned char* data, std::size_t length, const char* operation) {
    strings_used = 0;
    end = data + length;
    const unsigned char* stop = index_root(data);
    if (stop == nullptr) throw System::Msgpack::exception("Cannot unpack");
    const auto used = static_cast<std::size_t>(stop - data);
    if (used != length)
        throw System::Msgpack::exception(
            operation, "Input error",
            "Payload of " + std::to_string(length) + "B holds " + std::to_string(length - used) +
                "B after its first MessagePack value of " + std::to_string(used) + "B");
    return load(data);
}

int Evaluator::slot_of(const unsigned char* at, const Item_head& key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string& wanted = keys[i];
        if (wanted.size() == key.size &&
            (key.size == 0 || (wanted[0] == static_cast<char>(key.data[0]) &&
                               std::memcmp(wanted.data(), key.data, key.size) == 0)))
            return static_cast<int>(i);
    }
    // Only a key naming U+FFFD can equal bytes that -J replaces.
    if (!replacement_key || Msgpack::utf8::first_invalid(key.data, key.size) == key.size) return -1;
    // Bytes that are not UTF-8 compare as -J replaces them.
    const unsigned char* next = nullptr;
    const Value text = key_of(at, next);
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].size() == text.size && std::memcmp(keys[i].data(), text.text, text.size) == 0)
            return static_cast<int>(i);
    return -1;
}

const unsigned char* Evaluator::index_root(const unsigned char* data) {
    using Msgpack::payload::Item_walk;
    root_at = data;
    std::fill(found.begin(), found.end(), nullptr);
    Item_walk walk;
    Item item{};
    const unsigned char* p = Msgpack::payload::read_item(data, end, item);
    if (p == nullptr) return nullptr;
    root_indexed = !keys.empty() && item.type == Type::map;
    int slot = -1;  // of the top map's key just read
    for (;;) {
        bool complete = true;
        if (walk.get_open() != 0) {
            // Inside the top container only its own entries matter: a
            // container there is passed whole.
            p = walk.pass(item, p, end);
            if (p == nullptr) return nullptr;
        } else if (item.type == Type::array || item.type == Type::map) {
            const Item_walk::Enter entered = walk.enter(item);
            if (entered == Item_walk::Enter::refused) return nullptr;
            complete = entered == Item_walk::Enter::empty;
        }
        bool top_key = false;
        if (complete) {
            // An item is complete: it counts in its container, which may end.
            Item_walk::End ended;
            while ((ended = walk.end_item()) == Item_walk::End::closed) {
            }
            if (ended == Item_walk::End::done) return p;
            if (root_indexed && walk.get_open() == 1) {
                if (ended == Item_walk::End::key && slot >= 0)
                    found[static_cast<std::size_t>(slot)] = p;
                top_key = ended == Item_walk::End::entry;
            }
        } else {
            top_key = root_indexed && walk.get_open() == 1;  // the top map's first key
        }
        const unsigned char* at = p;
        p = Msgpack::payload::read_item(p, end, item);
        if (p == nullptr) return nullptr;
        if (top_key) {
            // A key that is no str is written out by -J: such maps are searched.
            if (item.type != Type::str)
                root_indexed = false;
            else if (item.size < 64 && (key_sizes >> item.size & 1) == 0 && !replacement_key)
                slot = -1;  // most keys: no key of their size is named
            else
                slot = slot_of(at, Item_head{item.data, item.size});
        }
    }
}

const unsigned char* Evaluator::skip(const unsigned char* at) const noexcept {
    Item item{};
    const unsigned char* next = Msgpack::payload::read_item(at, end, item);
    Msgpack::payload::Item_walk walk;
    return walk.pass(item, next, end);
}

Value Evaluator::text_of(const char* text, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const std::size_t valid = Msgpack::utf8::first_invalid(bytes, size);
    Value value;
    value.kind = Kind::string;
    if (valid == size) {
        value.text = text;
        value.size = size;
        return value;
    }
    // What -J prints: one U+FFFD for each maximal invalid subsequence.
    std::string& fixed = scratch();
    fixed.assign(text, valid);
    for (std::size_t i = valid; i < size;) {
        if (bytes[i] < 0x80) {
            fixed += text[i++];
            continue;
        }
        std::size_t bad = 0;
        const std::size_t good = Msgpack::utf8::sequence(bytes + i, size - i, bad);
        if (good != 0) {
            fixed.append(text + i, good);
            i += good;
        } else {
            fixed += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    value.text = fixed.data();
    value.size = fixed.size();
    return value;
}

Value Evaluator::rendered(const unsigned char* at, const unsigned char* next, bool quoted) {
    std::string& text = scratch();
    writer.append(at, static_cast<std::size_t>(next - at), text);
    Value value;
    value.kind = Kind::string;
    // The forms of bin, ext and timestamps need no escape inside their quotes.
    value.text = text.data() + (quoted ? 1 : 0);
    value.size = text.size() - (quoted ? 2 : 0);
    return value;
}

Value Evaluator::load(const unsigned char* at) {
    Item item{};
    const unsigned char* next = Msgpack::payload::read_item(at, end, item);
    Value value;
    value.at = at;
    switch (item.type) {
        case Type::nil:
            break;
        case Type::boolean:
            value.kind = item.boolean ? Kind::true_ : Kind::false_;
            break;
        case Type::positive:
            value.kind = Kind::number;
            value.number.form = Number::natural;
            value.number.positive = item.positive;
            break;
        case Type::negative:
            value.kind = Kind::number;
            value.number.form = Number::negative_integer;
            value.number.negative = item.negative;
            break;
        case Type::float32: {
            if (!std::isfinite(item.float32)) break;  // -J's null
            // jq reads the shortest text that gives the float back, as a double.
            char digits[32];
            const char* stop = std::to_chars(digits, digits + sizeof digits, item.float32).ptr;
            double real = 0;
            std::from_chars(digits, stop, real);
            value.kind = Kind::number;
            value.number = real_number(real);
            break;
        }
        case Type::float64:
            if (!std::isfinite(item.float64)) break;
            value.kind = Kind::number;
            value.number = real_number(item.float64);
            break;
        case Type::str: {
            const Value text = text_of(reinterpret_cast<const char*>(item.data), item.size);
            value.kind = Kind::string;
            value.text = text.text;
            value.size = text.size;
            break;
        }
        case Type::bin:
        case Type::ext: {
            const Value text = rendered(at, next, true);
            value.kind = Kind::string;
            value.text = text.text;
            value.size = text.size;
            break;
        }
        case Type::array:
            value.kind = Kind::array;
            value.size = item.size;
            break;
        case Type::map:
            value.kind = Kind::object;
            value.size = item.size;
            break;
    }
    return value;
}

Value Evaluator::key_of(const unsigned char* at, const unsigned char*& next) {
    Item item{};
    const unsigned char* after = Msgpack::payload::read_item(at, end, item);
    if (item.type == Type::str) {
        next = after;
        return text_of(reinterpret_cast<const char*>(item.data), item.size);
    }
    // A key that is no str is the string of its own JSON text.
    next = skip(at);
    return rendered(at, next, false);
}

bool Evaluator::key_is(const unsigned char* at, const unsigned char*& next,
                       const std::string& wanted) {
    Item item{};
    const unsigned char* after = Msgpack::payload::read_item(at, end, item);
    if (item.type == Type::str) {
        next = after;
        if (item.size == wanted.size() && std::memcmp(item.data, wanted.data(), item.size) == 0)
            return true;
        // Only replacing invalid UTF-8 can make other bytes equal.
        if (Msgpack::utf8::first_invalid(item.data, item.size) == item.size) return false;
    }
    const Value key = key_of(at, next);
    return key.size == wanted.size() && std::memcmp(key.text, wanted.data(), key.size) == 0;
}

Value Evaluator::member(const Value& object, const Node& node) {
    if (object.at == root_at && root_indexed) {
        const unsigned char* at = found[static_cast<std::size_t>(
            slots[static_cast<std::size_t>(&node - program.nodes.data())])];
        return at != nullptr ? load(at) : Value{};
    }
    const std::string& key = node.text;
    Item header{};
    const unsigned char* p = Msgpack::payload::read_item(object.at, end, header);
    // jq keeps the last of equal keys, as its parser does.
    const unsigned char* found = nullptr;
    for (std::uint32_t i = 0; i < header.size; ++i) {
        const bool match = key_is(p, p, key);
        if (match) found = p;
        p = skip(p);
    }
    return found != nullptr ? load(found) : Value{};
}

bool Evaluator::has_member(const Value& object, const std::string& key) {
    Item header{};
    const unsigned char* p = Msgpack::payload::read_item(object.at, end, header);
    for (std::uint32_t i = 0; i < header.size; ++i) {
        if (key_is(p, p, key)) return true;
        p = skip(p);
    }
    return false;
}

Value Evaluator::element(const Value& array, std::int64_t index) {
    const auto count = static_cast<std::int64_t>(array.size);
    if (index < 0) index += count;
    if (index < 0 || index >= count) return Value{};
    Item header{};
    const unsigned char* p = Msgpack::payload::read_item(array.at, end, header);
    for (std::int64_t i = 0; i < index; ++i) p = skip(p);
    return load(p);
}

void Evaluator::entries_of(const Value& object, std::vector<Entry>& entries) {
    entries.clear();
    Item header{};
    const unsigned char* p = Msgpack::payload::read_item(object.at, end, header);
    for (std::uint32_t i = 0; i < header.size; ++i) {
        const Value key = key_of(p, p);
        entries.push_back(Entry{key.text, key.size, p});
        p = skip(p);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return compare_texts(a.key, a.size, b.key, b.size) < 0;
    });
    // Of equal keys the last stands.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (kept != 0 && compare_texts(entries[kept - 1].key, entries[kept - 1].size,
                                       entries[i].key, entries[i].size) == 0)
            entries[kept - 1] = entries[i];
        else
            entries[kept++] = entries[i];
    }
    entries.resize(kept);
}

int Evaluator::compare(const Value& a, const Value& b) {
    if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
    switch (a.kind) {
        case Kind::number:
            return compare_numbers(a.number, b.number);
        case Kind::string:
            return compare_texts(a.text, a.size, b.text, b.size);
        case Kind::array: {
            Item header{};
            const unsigned char* p = Msgpack::payload::read_item(a.at, end, header);
            const unsigned char* q = Msgpack::payload::read_item(b.at, end, header);
            for (std::size_t i = 0;; ++i) {
                if (i == a.size || i == b.size) return order(a.size - i != 0, b.size - i != 0);
                const int entry = compare(load(p), load(q));
                if (entry != 0) return entry;
                p = skip(p);
                q = skip(q);
            }
        }
        case Kind::object: {
            // jq: the sorted keys as arrays of strings, then the values key by key.
            std::vector<Entry> left, right;
            entries_of(a, left);
            entries_of(b, right);
            for (std::size_t i = 0;; ++i) {
                if (i == left.size() || i == right.size())
                    return order(left.size() - i != 0, right.size() - i != 0);
                const int key =
                    compare_texts(left[i].key, left[i].size, right[i].key, right[i].size);
                if (key != 0) return key;
            }
            for (std::size_t i = 0; i < left.size(); ++i) {
                const int value = compare(load(left[i].value), load(right[i].value));
                if (value != 0) return value;
            }
            return 0;
        }
        default:
            return 0;
    }
}

Value Evaluator::length_of(const Value& input) {
    Number number;
    number.form = Number::natural;
    switch (input.kind) {
        case Kind::null:
            number.positive = 0;
            return of_number(number);
        case Kind::number:
            // jq: the absolute value.
            if (input.number.form == Number::floating)
                return of_number(real_number(std::fabs(input.number.real)));
            number.positive = input.number.form == Number::natural
                                  ? input.number.positive
                                  : 0 - static_cast<std::uint64_t>(input.number.negative);
            return of_number(number);
        case Kind::string: {
            std::uint64_t characters = 0;
            for (std::size_t i = 0; i < input.size; ++i)
                if ((static_cast<unsigned char>(input.text[i]) & 0xC0) != 0x80) ++characters;
            number.positive = characters;
            return of_number(number);
        }
        case Kind::array:
            number.positive = input.size;
            return of_number(number);
        case Kind::object: {
            // Equal keys count once, as in the object jq reads.
            std::vector<Entry> entries;
            entries_of(input, entries);
            number.positive = entries.size();
            return of_number(number);
        }
        default:
            return error();  // booleans have no length
    }
}

Value Evaluator::evaluate(int index, const Value& input) {
    const Node& node = program.nodes[static_cast<std::size_t>(index)];
    switch (node.op) {
        case Op::identity:
            return input;
        case Op::literal:
            return node.literal;
        case Op::key: {
            const Value subject = evaluate(node.left, input);
            if (subject.kind == Kind::null) return Value{};
            if (subject.kind != Kind::object) return error();
            return member(subject, node);
        }
        case Op::index: {
            const Value subject = evaluate(node.left, input);
            if (subject.kind == Kind::null) return Value{};
            if (subject.kind != Kind::array) return error();
            return element(subject, node.index);
        }
        case Op::pipe: {
            const Value left = evaluate(node.left, input);
            if (left.kind == Kind::error) return left;
            return evaluate(node.right, left);
        }
        case Op::both:
        case Op::either: {
            const Value left = evaluate(node.left, input);
            if (left.kind == Kind::error) return left;
            if (truthy(left) == (node.op == Op::either)) return of_bool(truthy(left));
            const Value right = evaluate(node.right, input);
            if (right.kind == Kind::error) return right;
            return of_bool(truthy(right));
        }
        case Op::compare: {
            const Value left = evaluate(node.left, input);
            if (left.kind == Kind::error) return left;
            const Value right = evaluate(node.right, input);
            if (right.kind == Kind::error) return right;
            const int order = compare(left, right);
            switch (node.relation) {
                case Relation::eq:
                    return of_bool(order == 0);
                case Relation::ne:
                    return of_bool(order != 0);
                case Relation::lt:
                    return of_bool(order < 0);
                case Relation::le:
                    return of_bool(order <= 0);
                case Relation::gt:
                    return of_bool(order > 0);
                case Relation::ge:
                    return of_bool(order >= 0);
            }
            return error();
        }
        case Op::negate:
            return of_bool(!truthy(input));
        case Op::length:
            return length_of(input);
        case Op::type: {
            Value name;
            name.kind = Kind::string;
            name.text = type_names[static_cast<int>(input.kind)];
            name.size = std::strlen(name.text);
            return name;
        }
        case Op::has_key:
            if (input.kind != Kind::object) return error();
            return of_bool(has_member(input, node.text));
        case Op::has_index:
            if (input.kind != Kind::array) return error();
            return of_bool(node.index >= 0 && static_cast<std::uint64_t>(node.index) < input.size);
        case Op::starts_with:
        case Op::ends_with: {
            if (input.kind != Kind::string) return error();
            const std::size_t size = node.text.size();
            if (size > input.size) return of_bool(false);
            const char* from = input.text + (node.op == Op::starts_with ? 0 : input.size - size);
            return of_bool(std::memcmp(from, node.text.data(), size) == 0);
        }
        case Op::contains: {
            if (input.kind != Kind::string) return error();
            // jq 1.6 searches as strstr() does: each string ends at its first NUL.
            const char* text_end = static_cast<const char*>(std::memchr(input.text, 0, input.size));
            const std::size_t haystack =
                text_end != nullptr ? static_cast<std::size_t>(text_end - input.text) : input.size;
            const std::size_t needle = std::min(node.text.size(), std::strlen(node.text.c_str()));
            const std::string_view in(input.text, haystack);
            return of_bool(in.find(std::string_view(node.text.data(), needle)) !=
                           std::string_view::npos);
        }
        case Op::test:
            if (input.kind != Kind::string) return error();
            return of_bool(
                RE2::PartialMatch(re2::StringPiece(input.text, input.size), *node.regex));
    }
    return error();
}

}  // namespace Query
