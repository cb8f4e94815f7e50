#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/progress.h"
#include "cli/run.h"
#include "cli/standard_descriptors.h"
#include "cli/standard_output.h"
#include "io/file.h"
#include "recdump/dump_options.h"
#include "recdump/dump_run.h"
#include "recdump/index_run.h"
#include "recdump/thread_count.h"
#include "system/exception.h"

namespace {

// -F for every path; without it the name rule, but standard input detected.
IO::Back_end_choice input_format(const std::string& name,
                                 const std::optional<IO::Back_end_choice>& format) {
    if (format) return *format;
    if (IO::is_standard_stream(name)) return IO::Back_end_choice{IO::Back_end::plain, true};
    return IO::Back_end_choice{IO::back_end_for(name), false};
}

}  // namespace

// Exit status: 0 when the file ended cleanly after a complete record (or -n
// had its records), 1 for usage and option errors, 2 for every failure after
// the command line.
int main(int argc, char** argv) {
    Cli::guard_standard_descriptors();
    const Cli::Command_line line =
        Cli::parse_command_line(argc, argv, recdump_usage(), recdump_options());
    if (line.exit_status) return *line.exit_status;
    std::optional<Dump_options> options = dump_options(line, argv[0]);
    if (!options) return 1;
    options->name_files = line.operands.size() > 1;
    const std::optional<unsigned> threads = thread_count(line);
    if (!threads) return 1;
    // Hex and JSON Lines leave in large blocks, or line by line when asked.
    Cli::buffer_standard_output(options->line_buffered);
    // A follower waits most of the time: a progress line would only stand still.
    Cli::Progress progress("recdump", Cli::progress_wanted(options->quiet || options->follow));
    if (options->make_index)
        return Cli::run([&] {
            for (const std::string& name : line.operands) index_file(name, *options, *threads);
        });
    return Cli::run(
        [&] {
            Dump_run run(*options, &progress);
            std::optional<IO::Follow> follow = options->follow;
            if (follow) follow->waiting = [&run] { run.waiting(); };
            const auto open = [&](const std::string& name) {
                const IO::Back_end_choice format = input_format(name, options->input_format);
                return follow ? std::make_unique<IO::File>(name, format, *follow)
                              : std::make_unique<IO::File>(name, format);
            };
            // Every path is opened before anything is printed, so that a
            // missing or unreadable one fails the run before any output; a
            // regular file after the first is then closed until its turn, so
            // that a run over thousands of files holds one open at a time.
            std::vector<std::unique_ptr<IO::File>> files;
            std::vector<std::optional<IO::Snapshot>> snapshots;
            std::uint64_t total = 0;
            for (const std::string& name : line.operands) {
                files.push_back(open(name));
                total += files.back()->get_input_size();
                snapshots.push_back(files.back()->get_snapshot());
                if (snapshots.back() && files.size() > 1) files.back().reset();
            }
            std::uint64_t done_before = 0;  // the sizes of the files read
            IO::File* current = nullptr;
            progress.start(total, [&] {
                return done_before + (current != nullptr ? current->get_input_offset() : 0);
            });
            // A failure names its file when there are several: opening's
            // messages hold the path, reading's end with the record's place.
            for (std::size_t i = 0; i < files.size() && run.wants_more(); ++i) {
                const std::string& name = line.operands[i];
                if (!files[i])
                    files[i] = std::make_unique<IO::File>(
                        name, input_format(name, options->input_format), *snapshots[i]);
                current = files[i].get();
                current->set_threads(*threads);
                run.read(*current, name, *threads);
                done_before += current->get_input_size();
                current = nullptr;
                files[i].reset();
            }
            run.finish();
            // Anything skipped under --salvage ends the run with status 2.
            const std::string summary = run.salvage_summary();
            if (!summary.empty()) throw System::exception(summary);
        },
        &progress);
}
