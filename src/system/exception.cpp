/*
 * Builds the finished error text once, at construction, so what() only hands out a pointer into
 * the stored string.
 */
#include "system/exception.h"

namespace System {

exception::exception(const std::string& message) : message(message) {}

exception::exception(const std::string& operation, const std::string& error_class,
                     const std::string& description)
    : description(description) {
    // The fixed punctuation takes 32 characters (1 + 12 + 18 + 1), so the appends below fit
    // without another allocation.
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

}  // namespace System
