#pragma once

#include <string>

#include "recdump/dump_options.h"

// recdump --index: Index::make_index() of the file at `path`, read as -F
// says (else as its name says) on `threads`, with the options' spacing.
void index_file(const std::string& path, const Dump_options& options, unsigned threads);
