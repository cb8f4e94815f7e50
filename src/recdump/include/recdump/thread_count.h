#pragma once

#include <optional>
#include <string>

#include "cli/command_line.h"

// The number of threads that decode a bzip2 file: -T N / --threads N, a whole
// number from 1 to max_threads; without the option, every online core the
// process may run on (System::online_cores()), at most max_threads.
constexpr unsigned max_threads = 1024;

// The count `text` names, or nothing when it is not a whole number (digits
// only) from 1 to max_threads.
std::optional<unsigned> parse_thread_count(const std::string& text);

// The count the command line asks for. For a bad value, writes
// "Invalid thread count [<value>], a whole number from 1 to 1024 is expected"
// to standard error and returns nothing: a usage error.
std::optional<unsigned> thread_count(const Cli::Command_line& line);
