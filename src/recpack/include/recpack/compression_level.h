#pragma once

#include <optional>
#include <string>

#include "cli/command_line.h"
#include "io/back_end.h"

// The key of --level N; -N comes as Cli::digits_key.
constexpr int level_key = Cli::long_only;

// The compression level the command line asks for: the last of -N and
// --level N, nothing when none is given. Sets `level` and returns true, or,
// for a level `back_end` does not take (IO::level_range()), writes one line
// to standard error and returns false: a usage error.
//   "Invalid compression level [<value>] for <format>, a whole number from
//   <lowest> to <highest> is expected"
//   "Invalid compression level [<value>]: <target> is written without
//   compression" (plain, where `target` names the file as messages do)
bool compression_level(const Cli::Command_line& line, IO::Back_end back_end,
                       const std::string& target, std::optional<int>& level);
