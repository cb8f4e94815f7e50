#pragma once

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

}  // namespace IO
