/*
 * Turns an errno value passed in by the caller into an exception object, which can be thrown or
 * just printed.
 */
#include "cli/output_error.h"

#include <cstring>
#include <string>

namespace Cli {

System::exception output_error(const char* operation, int error) {
    return System::exception(operation, "IO error",
                             "Cannot write to standard output, error " + std::to_string(error) +
                                 " (" + std::strerror(error) + ")");
}

}  // namespace Cli
