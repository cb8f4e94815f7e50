#include "fuzz_input.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "io/file.h"
#include "io/exception.h"

std::string write_input(const std::uint8_t* data, std::size_t size, const char* suffix) {
    const std::string path = "/tmp/recdump-fuzz-" + std::to_string(getpid()) + suffix;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
    return path;
}

void read_all(const std::string& path, const std::uint8_t* sizes, std::size_t count) {
    std::vector<unsigned char> buffer(1 << 16);
    try {
        IO::File file(path, IO::read);
        for (std::size_t i = 0;; ++i) {
            // Request sizes from the input: small ones cross every boundary.
            const unsigned length = count == 0 ? 4096u : 1u + sizes[i % count] * 97u;
            file.read(buffer.data(), length);
        }
    } catch (const IO::exception& error) {
        if (error.is_error != 0 && error.what()[0] != '[') std::abort();  // messages are framed
    }
}
