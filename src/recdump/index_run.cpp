#include "recdump/index_run.h"

#include "index/build_index.h"
#include "index/index_file.h"
#include "io/exception.h"
#include "io/file.h"

void index_file(const std::string& path, const Dump_options& options, unsigned threads) {
    if (IO::is_standard_stream(path))
        throw IO::exception("Index::build_index()", "IO error",
                            "Cannot index standard input: an index describes a file", 1);
    const IO::Back_end_choice format =
        options.input_format.value_or(IO::Back_end_choice{IO::back_end_for(path), false});
    try {
        IO::File file(path, format);
        file.set_threads(threads);
        const Index::Record_index index = Index::build_index(file, path, options.index_spacing);
        file.close();
        Index::write_index(path, index);
    } catch (...) {
        // An old index must not outlive a failed build.
        Index::remove_index(path);
        throw;
    }
}
