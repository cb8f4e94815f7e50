// The parallel bzip2 reader over arbitrary bytes, against libbz2 read alone:
// the same checked bytes and the same end or error code, with 0 to 3
// decoding threads (picked by the first byte).
#include <bzlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bzip2_reference.h"
#include "fuzz_input.h"
#include "io/bzip2/pipeline.h"
#include "io/bzip2/reader.h"
#include "io/memory_source.h"

namespace {

// A few bytes of input can decode to many megabytes; past this much only
// the bytes so far are compared.
constexpr std::size_t limit = std::size_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned threads = data[0] % 4;
    ++data;
    --size;
    const test::Bzip2_reference want = test::bzip2_reference(data, size, limit);

    IO::Memory_source source(data, size);
    std::vector<unsigned char> got;
    int code = BZ_OK;
    {
        IO::bzip2::Pipeline pipeline(source, threads);
        IO::bzip2::Reader reader(pipeline);
        std::vector<unsigned char> buffer(1 << 16);
        while (got.size() < limit) {
            for (std::size_t n; (n = reader.take(buffer.data(), buffer.size())) > 0;)
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
            const IO::bzip2::Reader::Event event = reader.advance();
            if (event == IO::bzip2::Reader::Event::end) break;
            if (event == IO::bzip2::Reader::Event::failed) {
                code = reader.code();
                break;
            }
        }
    }
    if (want.stopped || got.size() >= limit) {
        const std::size_t common = std::min(got.size(), want.bytes.size());
        if (!std::equal(got.begin(), got.begin() + static_cast<long>(common), want.bytes.begin()))
            std::abort();
        return 0;
    }
    if (got != want.bytes || code != want.code) std::abort();
    return 0;
}
