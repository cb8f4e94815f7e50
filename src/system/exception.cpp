#include "system/exception.h"

#include "system/io_exception.h"
#include "system/msgpack_exception.h"

namespace System {

exception::exception(const std::string& message) : message(message) {}

exception::exception(const std::string& operation, const std::string& error_class,
                     const std::string& description)
    : description(description) {
    message.reserve(operation.size() + error_class.size() + description.size() + 33);
    message += '[';
    message += operation;
    message += "] - Error: [";
    message += error_class;
    message += "] - Description: [";
    message += description;
    message += ']';
}

exception::~exception() = default;

const char* exception::what() const noexcept {
    return message.c_str();
}

Msgpack::exception::~exception() = default;

}  // namespace System

namespace IO {

exception::exception(const std::string& message, int is_error)
    : System::exception(message), is_error(is_error) {}

exception::exception(const std::string& operation, const std::string& error_class,
                     const std::string& description, int is_error)
    : System::exception(operation, error_class, description), is_error(is_error) {}

exception::~exception() = default;

}  // namespace IO
