#include "io/exception.h"

namespace IO {

exception::exception(const std::string& message, int is_error)
    : System::exception(message), is_error(is_error) {}

exception::exception(const std::string& operation, const std::string& error_class,
                     const std::string& description, int is_error)
    : System::exception(operation, error_class, description), is_error(is_error) {}

exception::~exception() = default;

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

}  // namespace IO
