#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "io/bzip2_block.h"
#include "io/bzip2_splitter.h"

namespace IO {
namespace bzip2 {

// Reads a compressed file on a thread of its own, cuts it into segments, and
// decodes every segment that can be a whole block on `threads` threads of
// their own, ahead of the one consumer that takes segments in file order.
// With threads 0 all of it runs on the consumer's thread, when asked.
//
// Memory stays bounded whatever the file: at most 2 * threads block segments
// (with their decoded bytes) are held, counting the one the consumer holds,
// and at most 2 MiB of compressed input per such block in all.
class Pipeline {
public:
    struct Entry {
        Segment segment;
        Block block;  // for a decodable segment, once decoded
        bool decoded = false;
        bool claimed = false;
    };

    // Reads `file` from where it stands; the file must stay open while the
    // pipeline lives. `input` counts the bytes read from it. Throws
    // std::system_error when a thread cannot be started, before reading.
    Pipeline(std::FILE* file, unsigned threads, std::atomic<std::uint64_t>& input);
    // Stops and joins the threads.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The segment of this number (0 is the first of the file), waiting until
    // it is read. Numbers below released ones are gone; none follows the
    // segment marked last. Throws std::bad_alloc when reading ran out of memory.
    std::shared_ptr<Entry> segment(std::size_t index);
    // The same once its block is decoded, for a decodable segment.
    std::shared_ptr<Entry> decoded(std::size_t index);
    // The consumer is done with every segment below `index`.
    void release(std::size_t index);

private:
    void stop() noexcept;
    void push(Segment&& segment);
    bool read_some();
    void read_loop();
    void decode_loop();
    bool has_room(const Segment& segment) const noexcept;
    std::shared_ptr<Entry> claim();

    std::FILE* file;
    std::atomic<std::uint64_t>& input;
    Splitter splitter;
    std::vector<unsigned char> chunk;
    const bool on_caller;
    const std::size_t max_blocks;
    const std::size_t max_bytes;

    std::mutex mutex;
    std::condition_variable room;   // the reader waits for the consumer
    std::condition_variable work;   // decoders wait for a segment
    std::condition_variable ready;  // the consumer waits for a segment or a block
    std::deque<std::shared_ptr<Entry>> entries;
    std::size_t base = 0;  // the number of entries.front()
    std::size_t next_claim = 0;
    std::size_t blocks_held = 0;
    std::size_t bytes_held = 0;
    bool read_done = false;
    bool out_of_memory = false;
    bool stopping = false;
    Decoder_memory caller_memory;
    std::vector<std::thread> threads;
};

}  // namespace bzip2
}  // namespace IO
