#include "recdump/index_run.h"

#include "index/build_index.h"

void index_file(const std::string& path, const Dump_options& options, unsigned threads) {
    Index::make_index(
        path, options.input_format.value_or(IO::Back_end_choice{IO::back_end_for(path), false}),
        threads, options.index_spacing);
}
