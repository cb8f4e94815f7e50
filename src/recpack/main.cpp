#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>

#include "cli/command_line.h"
#include "cli/run.h"
#include "cli/standard_descriptors.h"
#include "index/build_index.h"
#include "index/index_file.h"
#include "io/file.h"
#include "recpack/compression_level.h"
#include "recpack/input.h"
#include "recpack/pack_jsonl.h"
#include "recpack/pack_records.h"
#include "system/cores.h"
#include "writing/write_record_file.h"

namespace {

bool has_index(const std::string& target) {
    struct stat status;
    return ::stat(Index::index_path(target).c_str(), &status) == 0;
}

bool is_regular(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// Writes the lines of standard input (hex, or JSON with -J) as a record
// file, or to standard output for "-". Exit status: 0 on success, 1 for usage
// and option errors, 2 for every other failure, which leaves the file as it
// was.
int main(int argc, char** argv) {
    Cli::guard_standard_descriptors();
    const Cli::Usage usage{
        "<file> [-a] [-J]", "[OPTION]... FILE",
        "Read lines from standard input, one record per line, hex (or JSON with -J),\n"
        "and write them to FILE as a record file. A FILE of - is standard output.\n"};
    constexpr int index_key = level_key + 1;
    const Cli::Command_line line = Cli::parse_command_line(
        argc, argv, usage,
        {{'a', "append", false, "", "add the records after the file's contents"},
         {'J', "jsonl", false, "", "read one JSON text per line instead of hex"},
         {level_key, "level", true, "N",
          "compress at level N as each format's tool takes it:\n"
          "gzip, bzip2 1-9 (default 6, 9), xz 0-9 (6), zstd 1-19 (3),\n"
          "lz4 1-12 (1); -N is the same as --level N (-9, -12)"},
         {index_key, "index", false, "",
          "write FILE.rdx, the index recdump --index writes\n"
          "(kept up to date anyway once FILE has one)"},
         Cli::digit_words()});
    if (line.exit_status) return *line.exit_status;
    if (line.operands.size() != 1) return Cli::usage_error(argv[0], usage.line);
    const std::string& target = line.operands.front();
    const bool to_standard_output = IO::is_standard_stream(target);
    std::optional<int> level;
    if (!compression_level(line,
                           to_standard_output ? IO::Back_end::plain : IO::back_end_for(target),
                           to_standard_output ? "standard output" : target, level))
        return 1;
    const bool append = line.has('a');
    if (append && IO::is_standard_stream(target)) {
        std::cerr << "Cannot append to standard output" << std::endl;
        return 1;
    }
    const bool jsonl = line.has('J');
    return Cli::run([&] {
        Input input(STDIN_FILENO, "standard input");
        // Before anything is opened for writing: the target stays untouched.
        input.check_readable();
        if (input.is_terminal())
            std::cerr << "recpack: reading " << (jsonl ? "JSON" : "hex")
                      << " lines from the terminal; end with Ctrl-D" << std::endl;
        const auto pack = [&](IO::File& file) {
            if (jsonl)
                pack_jsonl(input, file);
            else
                pack_records(input, file);
        };
        if (IO::is_standard_stream(target)) {
            IO::File out(target, IO::write);
            pack(out);
            out.close_checked();
            return;
        }
        input.wait_until_ready();
        // The index is written under the file's lock, before the commit: a
        // commit that fails leaves an index that no longer matches.
        std::optional<Index::Record_index> earlier;
        std::optional<Index::Builder> builder;
        Writing::Write_hooks hooks;
        if (line.has(index_key) || has_index(target)) {
            // Appending, the end check walks the records the index needs from
            // its last checkpoint (or the start), and the index goes on from
            // the end with the records appended: the old data is read once.
            if (append)
                hooks.find_start = [&](int descriptor, std::uint64_t size) {
                    const IO::Back_end back_end = IO::back_end_for(target);
                    earlier = Index::open_index(target, back_end, descriptor, size);
                    builder.emplace(back_end, earlier ? earlier->spacing : Index::default_spacing,
                                    earlier ? &*earlier : nullptr);
                    Writing::End_walk walk;
                    walk.from = builder->get_start();
                    walk.records = [&, size](IO::File& file, Records::Record_reader& reader) {
                        builder->walk(file, target, size, reader);
                    };
                    return walk;
                };
            hooks.before_commit = [&](const std::string& written) {
                if (!is_regular(written)) return;
                if (builder) {
                    Index::index_written(written, target, System::online_cores(), *builder);
                } else {
                    Index::index_written(written, target, System::online_cores(),
                                         Index::default_spacing, nullptr);
                }
            };
        }
        // Once the file holds the records the run has succeeded: a signal
        // after that must not report it as killed (a caller would retry).
        Writing::write_record_file(target, append ? IO::append : IO::write, pack,
                                   Writing::After_commit::signals_held, level, hooks);
    });
}
