#pragma once

#include <string>

#include "recdump/dump_options.h"

// recdump --index: reads the file at `path` (as -F says, on `threads`) to
// its end and writes its index beside it (Index::write_index()), printing
// nothing. A file that fails to read (damaged, truncated, unreadable) is
// left with no index at all, and the failure goes on as the reader threw
// it; standard input is refused with IO::exception ("Cannot index standard
// input: an index describes a file").
void index_file(const std::string& path, const Dump_options& options, unsigned threads);
