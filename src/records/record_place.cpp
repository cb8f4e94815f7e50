/*
 * Composes location suffixes for messages, nesting the file's inside the record's.
 */
#include "records/record_place.h"

namespace Records {

std::string place_text(const Record_place& place, const std::string* name) {
    std::string text =
        " (record " + std::to_string(place.index) + " at offset " + std::to_string(place.offset);
    // A null name adds nothing: " (record 2 at offset 40)".
    return text + file_text(name) + ')';
}

std::string file_text(const std::string* name) {
    if (name == nullptr) return {};
    return " in [" + *name + "]";
}

}  // namespace Records
