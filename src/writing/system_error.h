#pragma once

#include <cstring>
#include <string>

#include "io/exception.h"

namespace Writing {

// ", error <n> (<strerror text>)": how a failed call's errno is told.
inline std::string error_text(int error) {
    return ", error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

// A failing system call, in the layer's one form: "<what>, error <n>
// (<strerror text>)" as the description, class "IO error", is_error 1.
inline IO::exception system_error(const char* operation, const std::string& what, int error) {
    return IO::exception(operation, "IO error", what + error_text(error), 1);
}

}  // namespace Writing
