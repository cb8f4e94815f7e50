#pragma once

#include <cstdint>
#include <string>

#include "io/mode.h"
#include "system/exception.h"

namespace IO {

// Failures of file access, and also the end-of-data signal: "File completed"
// with is_error 0. Every real failure carries is_error 1.
class exception : public System::exception {
public:
    exception(const std::string& message, int is_error);
    exception(const std::string& operation, const std::string& error_class,
              const std::string& description, int is_error);
    ~exception() override;

    int is_error;
    // The data ended cleanly inside the request: what was there passed its
    // checks, but there were fewer bytes than asked for.
    bool data_ended = false;
};

// The failure of a read that the data ended inside, cleanly: is_error 1,
// data_ended set; `description` is the back end's own text.
exception data_end(const std::string& operation, const std::string& description);

// The text of a read that delivered `got` of the `requested` bytes:
// "Cannot read the amount of data requested. Read <got>B out of
// <requested>B requested".
std::string short_read_text(std::uint64_t got, std::uint64_t requested);

// The same where the data ended cleanly inside the request: "Could not read
// the amount of data requested because EOF reached. Read <got>B out of
// <requested>B requested".
std::string end_of_data_text(std::uint64_t got, std::uint64_t requested);

// How a compressed back end names its calls in texts: "IO::<format>::File::<call>",
// as in "IO::zstd::File::write()".
std::string format_operation(const char* format, const char* call);

// IO::File's text for a file it cannot open: "Cannot open [<path>] in <mode>
// mode, error <errno> (<text>)".
std::string file_open_error_text(const std::string& path, mode_t mode, int error);

// A back end's text for a file it cannot open: "Cannot open [<path>] in
// <mode>, error <errno> (<text>)".
std::string open_error_text(const std::string& path, mode_t mode, int error);

// An encoder's text for a failed write: "Error during write [<path>] error
// <text> (<code>)".
std::string write_error_text(const std::string& path, const std::string& text, long code);

}  // namespace IO
