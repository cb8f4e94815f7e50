#pragma once

#include <cstdint>
#include <string>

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
};

// The text of a read that delivered `got` of the `requested` bytes:
// "Cannot read the amount of data requested. Read <got>B out of
// <requested>B requested".
std::string short_read_text(std::uint64_t got, std::uint64_t requested);

// The same where the data ended cleanly inside the request: "Could not read
// the amount of data requested because EOF reached. Read <got>B out of
// <requested>B requested".
std::string end_of_data_text(std::uint64_t got, std::uint64_t requested);

}  // namespace IO
