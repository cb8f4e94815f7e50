// Decodes a zstd, xz or lz4 file (by its first bytes) through the project's
// readers to standard output, for side-by-side timing with zstdcat, lz4cat
// and xz -dc:  decoder_cat FILE [threads [bulk]]; with "bulk", requests of
// 64 KiB instead of record by record.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "io/back_end.h"
#include "io/byte_source.h"
#include "io/make_decoder.h"

namespace {

class Descriptor_source : public IO::Byte_source {
public:
    explicit Descriptor_source(int descriptor) : descriptor(descriptor) {}
    std::size_t read(unsigned char* buffer, std::size_t max) override {
        const ssize_t n = ::read(descriptor, buffer, max);
        if (n < 0) std::exit(3);
        offset += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
    std::uint64_t get_offset() const noexcept override { return offset; }

private:
    int descriptor;
    std::uint64_t offset = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    const int descriptor = ::open(argv[1], O_RDONLY);
    if (descriptor < 0) return 1;
    unsigned char magic[6] = {};
    const ssize_t got = ::pread(descriptor, magic, sizeof magic, 0);
    Descriptor_source source(descriptor);
    const IO::Back_end back_end =
        IO::detect_back_end(magic, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (back_end == IO::Back_end::plain) return 1;
    const std::unique_ptr<IO::Decoder> decoder = IO::make_decoder(back_end, source, argv[1]);
    if (argc > 2) decoder->set_threads(static_cast<unsigned>(std::atoi(argv[2])));
    std::vector<unsigned char> buffer(1 << 16);
    try {
        if (argc > 3) {
            // The last request may end inside the data: what it got is lost.
            while (decoder->read(buffer.data(), buffer.size()) == buffer.size())
                std::fwrite(buffer.data(), 1, buffer.size(), stdout);
            return 0;
        }
        // Record-sized requests, as the record loop makes them.
        for (;;) {
            if (decoder->read(buffer.data(), 4) == 0) break;
            const std::size_t length = std::size_t{buffer[0]} << 24 | std::size_t{buffer[1]} << 16 |
                                       std::size_t{buffer[2]} << 8 | buffer[3];
            std::fwrite(buffer.data(), 1, 4, stdout);
            if (length > buffer.size()) buffer.resize(length);
            if (length > 0 && decoder->read(buffer.data(), length) != length) break;
            std::fwrite(buffer.data(), 1, length, stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
