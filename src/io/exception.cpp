#include "io/exception.h"

#include <cstring>

namespace IO {

exception::exception(const std::string& message, int is_error)
    : System::exception(message), is_error(is_error) {}

exception::exception(const std::string& operation, const std::string& error_class,
                     const std::string& description, int is_error)
    : System::exception(operation, error_class, description), is_error(is_error) {}

exception::~exception() = default;

exception data_end(const std::string& operation, const std::string& description) {
    exception ended(operation, "IO error", description, 1);
    ended.data_ended = true;
    return ended;
}

namespace {

std::string read_count_text(std::uint64_t got, std::uint64_t requested) {
    return "Read " + std::to_string(got) + "B out of " + std::to_string(requested) + "B requested";
}

}  // namespace

std::string short_read_text(std::uint64_t got, std::uint64_t requested) {
    return "Cannot read the amount of data requested. " + read_count_text(got, requested);
}

std::string end_of_data_text(std::uint64_t got, std::uint64_t requested) {
    return "Could not read the amount of data requested because EOF reached. " +
           read_count_text(got, requested);
}

std::string format_operation(const char* format, const char* call) {
    return std::string("IO::") + format + "::File::" + call;
}

std::string open_error_text(const std::string& path, mode_t mode, int error) {
    return "Cannot open [" + path + "] in " + mode_name(mode) + ", error " + std::to_string(error) +
           " (" + std::strerror(error) + ")";
}

std::string file_open_error_text(const std::string& path, mode_t mode, int error) {
    return "Cannot open [" + path + "] in " + mode_name(mode) + " mode, error " +
           std::to_string(error) + " (" + std::strerror(error) + ")";
}

std::string write_error_text(const std::string& path, const std::string& text, long code) {
    return "Error during write [" + path + "] error " + text + " (" + std::to_string(code) + ")";
}

}  // namespace IO
