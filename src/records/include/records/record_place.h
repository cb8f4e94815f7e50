#pragma once

#include <cstdint>
#include <string>

namespace Records {

// Where a record stands in the decompressed record stream of its file.
struct Record_place {
    std::uint64_t index = 0;   // from 0
    std::uint64_t offset = 0;  // of its length field
    std::uint32_t length = 0;  // of its payload
};

// The words every failure and note ends with, composed here alone so that
// nothing above has to look for a name in a text.

// " (record <index> at offset <offset>)", or with " in [<name>]" before the
// parenthesis closes when a name is given (a run over several files).
std::string place_text(const Record_place& place, const std::string* name);

// " in [<name>]": the file a failure or note outside any record's place
// belongs to; empty without a name.
std::string file_text(const std::string* name);

}  // namespace Records
