#pragma once

#include <string>

#include "recdump/print_hex.h"
#include "recdump/print_json.h"
#include "recdump/print_jsonl.h"
#include "recdump/render_state.h"
#include "records/record_place.h"

// How a record's line shows its payload: uppercase hex, the JSON-like
// rendering of its MessagePack value, or that value as JSON text.
enum class Line_format { hex, json, jsonl };

// Prints one record's line in a Line_format, with or without its place.
// With the place, a hex or JSON-like line is preceded by "<index>\t<offset>\t
// <length>\t"; a JSON line becomes one JSON text, {"index":I,"offset":O,
// "length":L,"value":V}, led by "file":"<name>" when the file is named.
// Throws what print_hex, print_json and print_jsonl throw, for the same
// payloads, and writes nothing of a line that fails.
class Line_printer {
public:
    Line_printer(Line_format format, bool with_place);

    Line_printer(const Line_printer&) = delete;
    Line_printer& operator=(const Line_printer&) = delete;

    // The file whose records follow, as JSON lines with the place name it;
    // null for none. The name must outlive its records' lines.
    void set_file(const std::string* name);

    // Inline: the plain line is the per-record path of most runs.
    void print(const Records::Record_place& place, const unsigned char* payload) {
        if (with_place) {
            print_placed(place, payload);
            return;
        }
        switch (format) {
            case Line_format::hex:
                print_hex(payload, place.length);
                break;
            case Line_format::json:
                print_json(state, payload, place.length);
                break;
            case Line_format::jsonl:
                print_jsonl(state, payload, place.length);
                break;
        }
    }

private:
    void print_placed(const Records::Record_place& place, const unsigned char* payload);

    Line_format format;
    bool with_place;
    std::string file_field;  // "\"file\":\"<name>\"," or empty
    Render_state state;
};
