#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "system/exception.h"

namespace Query {

// A condition or a path that is not in the language: the text says what and
// where, "unknown function 'splits' at column 9" (columns count characters
// from 1).
class Syntax_error : public System::exception {
public:
    using System::exception::exception;
    ~Syntax_error() override;
};

struct Program;
class Evaluator;

// A condition in a subset of jq's filter language, decided on a payload's
// MessagePack bytes as jq's select() would decide it on the payload's JSON
// Lines rendering: paths (.a, .a.b, ."k", .["k"], .a[0], .[-1]), literals
// (numbers, strings, true, false, null), == != < <= > >= with jq's order
// across types, and, or, not (as COND | not), pipes, parentheses, has(K),
// length, type, startswith(S), endswith(S), contains(S), test(RE), where
// S and RE are string literals and K a string or integer literal. Values
// are those -J renders (bin, ext and timestamps as their strings, NaN and
// infinities as null, invalid UTF-8 replaced); integers compare exactly at
// any width. Where jq would stop with an error for a value (.a.b where .a is
// a number, .[0] of an object, length of a boolean), the value is not
// selected. Regular expressions are RE2's, which run in time linear in the
// string. Not safe for use by several threads at once; copies are.
class Condition {
public:
    // Throws Syntax_error for text outside the language.
    explicit Condition(const std::string& text);
    ~Condition();
    Condition(const Condition& other);
    Condition& operator=(const Condition&) = delete;

    // Whether the value of the payload's `length` bytes at `data` is
    // selected. Throws System::Msgpack::exception "Cannot unpack" for a
    // payload that does not hold a value, and "[Query::Condition::matches()]
    // - Error: [Input error] - Description: [Payload of <L>B holds <N>B after
    // its first MessagePack value of <U>B]" for one that holds more than one.
    bool matches(const unsigned char* data, std::size_t length);

private:
    std::shared_ptr<const Program> program;
    std::unique_ptr<Evaluator> evaluator;
};

// The paths of --select, comma-separated (".level,.user.id"), each as in a
// condition. project() packs a new payload: a map from each path's text, as
// written without surrounding spaces, to the bytes of its value, or nil
// where the value has none (a missing key, an index past the end, a path
// through a scalar).
class Projection {
public:
    // Throws Syntax_error for text that is not a list of paths.
    explicit Projection(const std::string& text);
    ~Projection();
    Projection(const Projection& other);
    Projection& operator=(const Projection&) = delete;

    // Replaces `out` with the new payload of the payload at `data`. Throws
    // as Condition::matches() does.
    void project(const unsigned char* data, std::size_t length, std::string& out);

private:
    std::shared_ptr<const Program> program;
    std::unique_ptr<Evaluator> evaluator;
};

}  // namespace Query
