// recdump's run over arbitrary plain bytes, through the one record reader;
// the first byte picks the line format, whether the first record is skipped
// (--skip 1) and the reader's mode (strict, --salvage or --salvage-any).
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>

#include "fuzz_input.h"
#include "io/memory_source.h"
#include "recdump/dump_run.h"
#include "records/record_format.h"
#include "system/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    // Salvage notes go to std::cerr: dropped.
    std::cerr.rdbuf(nullptr);
    return 0;
}

// Most random length fields announce gigabytes, which the loop allocates
// before it finds the data missing; under ASan every such allocation costs
// seconds. That path is tested under a memory limit instead, so inputs that
// announce more than this are left out.
constexpr std::uint32_t max_announced = 1u << 20;

bool announces_too_much(const std::uint8_t* data, std::size_t size) {
    for (std::size_t at = 0; at + Records::length_size <= size;) {
        const std::uint32_t length = Records::decode_length(data + at);
        if (length > max_announced) return true;
        at += Records::length_size + std::size_t{length};
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || announces_too_much(data + 1, size - 1)) return -1;
    Dump_options options;
    options.format = static_cast<Line_format>(data[0] % 3);
    options.selection.skip = data[0] / 3 % 2;
    options.salvage = static_cast<Salvage>(data[0] / 6 % 3);
    try {
        IO::File file(std::make_unique<IO::Memory_source>(data + 1, size - 1), IO::Back_end::plain,
                      "fuzz input");
        Dump_run run(options, nullptr);
        run.read(file, "fuzz input");
        run.finish();
    } catch (const System::exception&) {
    }
    std::cout.clear();
    std::clearerr(stdout);
    return 0;
}
