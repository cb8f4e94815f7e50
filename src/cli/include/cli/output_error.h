#pragma once

#include "system/exception.h"

namespace Cli {

// The failure to write standard output, with the errno of the failing write:
// "[<operation>] - Error: [IO error] - Description: [Cannot write to standard
// output, error <n> (<text>)]".
System::exception output_error(const char* operation, int error);

}  // namespace Cli
