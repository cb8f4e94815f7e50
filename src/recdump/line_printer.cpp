#include "recdump/line_printer.h"

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "cli/output_error.h"
#include "msgpack/exception.h"
#include "msgpack/json_line.h"

namespace {

void append_number(std::string& line, std::uint64_t number) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so the conversion cannot run
    // out of room; no terminator is needed because the end pointer is used.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    line.append(digits, end);
}

void put(const std::string& text) {
    if (fwrite_unlocked(text.data(), 1, text.size(), stdout) != text.size())
        throw Cli::output_error("Line_printer::print()", errno);
}

}  // namespace

Line_printer::Line_printer(Line_format format, bool with_place)
    : format(format), with_place(with_place) {}

void Line_printer::set_file(const std::string* name) {
    file_field.clear();
    if (name == nullptr) return;
    // Wrapping the name as a MessagePack string lets the payload writer do the quoting and
    // escaping. The object only borrows the name's bytes, which is enough because it is used up
    // before returning.
    msgpack_object text{};
    text.type = MSGPACK_OBJECT_STR;
    text.via.str.ptr = name->data();
    text.via.str.size = static_cast<std::uint32_t>(name->size());
    file_field = "\"file\":";
    state.writer.append(text, file_field);
    // The comma belongs to the field, so an empty field leaves a valid object that starts with
    // "index".
    file_field += ',';
}

void Line_printer::print_placed(const Records::Record_place& place, const unsigned char* payload) {
    std::string& line = state.line;
    line.clear();
    if (format == Line_format::jsonl) {
        line += '{';
        line += file_field;
        line += "\"index\":";
        append_number(line, place.index);
        line += ",\"offset\":";
        append_number(line, place.offset);
        line += ",\"length\":";
        append_number(line, place.length);
        line += ",\"value\":";
        const std::size_t used = state.writer.append(payload, place.length, line);
        // The same rule as print_jsonl: one complete value and nothing after it.
        if (used != place.length)
            throw System::Msgpack::exception("print_jsonl()", "Input error",
                                             "Payload of " + std::to_string(place.length) +
                                                 "B holds " + std::to_string(place.length - used) +
                                                 "B after its first MessagePack value of " +
                                                 std::to_string(used) + "B");
        line += "}\n";
        put(line);
    } else {
        append_number(line, place.index);
        line += '\t';
        append_number(line, place.offset);
        line += '\t';
        append_number(line, place.length);
        line += '\t';
        if (format == Line_format::hex) {
            put(line);
            print_hex(payload, place.length);
        } else {
            Msgpack::append_json(payload, place.length, line);
            put_json_line(line, "Line_printer::print()");
        }
    }
    // One huge record must not keep its memory for the rest of the run.
    if (line.capacity() > (1u << 20)) std::string().swap(line);
}
