#pragma once

#include <cstddef>
#include <string>

#include "io/descriptor.h"
#include "io/mode.h"

namespace IO {

// The file a compressing writer fills: created or emptied for IO::write,
// written at its end for IO::append (and for any other mode value, as
// IO::write). The texts are those of the writer named by `operation`.
class Output_file {
public:
    // Throws "[<operation>] - Error: [IO error] - Description: [Cannot open
    // [<path>] in <mode>, error <errno> (<text>)]".
    Output_file(const std::string& path, mode_t mode, const char* operation);

    // Writes all of it; returns 0, or errno of the failed write(2).
    int write(const unsigned char* bytes, std::size_t size) noexcept;

    // Closes once; returns 0, or errno of a failed close(2).
    int close() noexcept;

    const std::string& get_path() const noexcept { return path; }

private:
    std::string path;
    Descriptor descriptor;
};

}  // namespace IO
