#pragma once

#include <bzlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "io/mode.h"

namespace IO {
namespace bzip2 {

class Pipeline;
class Reader;

// One file of one or more bzip2 streams stored back to back. Reading delivers
// all streams as one sequence, decoding blocks on several threads and
// handing out a block's bytes only once they passed its CRC check (see
// Reader); writing makes one stream through libbz2's stdio interface (block
// size 9, work factor 30), after the old contents in append mode. Failures
// are thrown as System::exception with the error class "IO error"; end of
// data is not a failure here: read() returns 0.
class File {
public:
    File(const std::string& path, mode_t mode);
    // Closes the file if it is still open.
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // How many threads decode blocks (default 1); 0 decodes on the caller's
    // thread, with no thread at all. Takes effect at the first read.
    void set_threads(unsigned count) noexcept { threads = count; }

    // Returns `length` when all of it was delivered, 0 at the end of the data.
    // A stream boundary inside a request is invisible. Bytes after the last
    // stream are read as a further stream, so trailing garbage is an error.
    // On an error the message counts, as "Read <n>B", the bytes delivered in
    // whole steps of 5000 (libbz2's read size) before the step that failed.
    unsigned int read(unsigned char* buffer, unsigned int length);

    // Bytes of the stored file read so far; any thread may ask.
    std::uint64_t get_input_offset() const noexcept {
        return input.load(std::memory_order_relaxed);
    }

    // Compresses all `length` bytes or throws. Refused by libbz2 on a file
    // opened for reading (BZ_SEQUENCE_ERROR).
    void write(const unsigned char* buffer, unsigned int length);

    // Skips `count` uncompressed bytes by reading them; a read failure ends
    // the skip silently.
    void seekg(unsigned int count) noexcept;

    // Closes once; later calls do nothing. Returns false when the stream could
    // not be finished or the file not flushed (pending output lost).
    bool close() noexcept;

private:
    [[noreturn]] void fail_read(const std::string& description);
    void start_reading();

    std::string path;
    std::FILE* file;
    BZFILE* bzfile;  // the write handle
    mode_t mode;
    bool closed;
    bool finished;
    unsigned threads = 1;
    std::atomic<std::uint64_t> input{0};
    std::unique_ptr<Pipeline> pipeline;
    std::unique_ptr<Reader> reader;
};

}  // namespace bzip2
}  // namespace IO
