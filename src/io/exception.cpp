/*
 * Adds an is_error flag to System::exception; IO::File passes 0 when the input is used up and 1
 * for failures.
 */
#include "io/exception.h"

namespace IO {

exception::exception(const std::string& message, int is_error)
    : System::exception(message), is_error(is_error) {}

exception::exception(const std::string& operation, const std::string& error_class,
                     const std::string& description, int is_error)
    : System::exception(operation, error_class, description), is_error(is_error) {}

exception::~exception() = default;

}  // namespace IO
