#pragma once

#include <exception>
#include <string>

namespace System {

// Root of every failure the project throws. Holds the finished text; what()
// points into it and stays valid for the exception's lifetime.
class exception : public std::exception {
public:
    // The text is taken as it is, with no frame.
    explicit exception(const std::string& message);

    // Composes "[operation] - Error: [error_class] - Description: [description]".
    // Nothing is escaped: brackets in the arguments stay as they are.
    exception(const std::string& operation, const std::string& error_class,
              const std::string& description);

    ~exception() override;

    const char* what() const noexcept override;

private:
    std::string message;
    std::string description;
};

}  // namespace System
