#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "io/byte_source.h"
#include "io/bzip2/block.h"
#include "io/bzip2/splitter.h"
#include "io/descriptor.h"

namespace IO {
namespace bzip2 {

// Reads a compressed file on a thread of its own, cuts it into segments, and
// decodes every segment that can be a whole block on `threads` threads of
// their own, ahead of the one consumer that takes segments in file order.
// With threads 0 all of it runs on the consumer's thread, when asked.
//
// Memory stays bounded whatever the file and the number of threads: at most
// 2 * threads block segments and compressed_bound bytes of compressed input
// are held (always at least one segment), and decoding threads wait while
// decoded_bound bytes of output are held, except for the segments the
// consumer has reached (their output is at most about 46 MB each). Each
// decoding thread's libbz2 state comes out of the same budget as that
// output: together they stay within state_and_output_bound, the threads
// being as many as leave least_decoded of it to the output.
//
// A source that can make a reader wait (a pipe) is polled: before the reading
// thread waits for a writer, the consumer gets the bytes read so far as a
// provisional segment, so that damage is found without waiting for more, and
// stopping never waits for a writer.
class Pipeline final : private Output_budget {
public:
    static constexpr std::size_t compressed_bound = std::size_t{64} << 20;
    static constexpr std::size_t decoded_bound = std::size_t{192} << 20;
    static constexpr std::size_t state_and_output_bound = std::size_t{224} << 20;
    static constexpr std::size_t least_decoded = std::size_t{64} << 20;
    // A decoding thread's memory: libbz2's state for the largest blocks
    // (3.6 MB), its stack and its heap as touched, measured on 900 kB
    // blocks of zeros.
    static constexpr std::size_t thread_state = std::size_t{9} << 19;
    static constexpr unsigned max_decoding_threads =
        (state_and_output_bound - least_decoded) / thread_state;
    // Freed output mappings kept for reuse, beside decoded_bound.
    static constexpr std::size_t kept_bound = std::size_t{16} << 20;

    struct Entry {
        Segment segment;
        Block block;  // for a decodable segment, once decoded
        bool decoded = false;
        bool claimed = false;
        // The open segment as far as it was read: the same number will
        // come again, longer or final.
        bool provisional = false;
    };

    // Reads `source` from where it stands; it must outlive the pipeline.
    // With `any_level`, every segment that may be a block is decoded, with
    // the largest level: the walk then need not trust the stream headers.
    // Throws std::system_error when a thread (or the wake-up descriptor)
    // cannot be had, before anything is read.
    // `level`, when not 0, is that of the stream the data begins inside.
    Pipeline(Byte_source& source, unsigned threads, bool any_level = false, int level = 0);
    // Stops and joins the threads, without waiting for a writer.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The segment of this number (0 is the first of the file), waiting until
    // it is read, or a provisional one of this number that ends after bit
    // `have_end`. Numbers below released ones are gone; none follows the
    // segment marked last. Throws std::bad_alloc when reading ran out of memory.
    std::shared_ptr<Entry> segment(std::size_t index, std::uint64_t have_end = 0);
    // The same once its block is decoded, for a decodable final segment.
    std::shared_ptr<Entry> decoded(std::size_t index);
    // The consumer is done with every segment below `index`.
    void release(std::size_t index);

private:
    void stop() noexcept;
    void push(Segment&& segment);
    bool read_some();
    bool publish_open();
    bool wait_readable(int descriptor);
    void read_loop();
    void decode_loop();
    bool has_room(const Segment& segment) const noexcept;
    bool worth_decoding(const Segment& segment) const noexcept;
    int decoding_level(const Segment& segment) const noexcept;
    std::shared_ptr<Entry> claim(std::size_t& index);
    void acquire(std::size_t bytes, std::size_t index) override;
    void give_back(std::size_t bytes) noexcept override;
    unsigned char* reuse(std::size_t bytes) noexcept override;
    bool keep(unsigned char* data, std::size_t bytes) noexcept override;

    // Mappings of freed output chunks, unmapped when it goes.
    struct Kept_mappings {
        struct Mapping {
            unsigned char* data;
            std::size_t size;
        };
        Kept_mappings() = default;
        ~Kept_mappings();
        Kept_mappings(const Kept_mappings&) = delete;
        Kept_mappings& operator=(const Kept_mappings&) = delete;
        std::vector<Mapping> mappings;
        std::size_t bytes = 0;
    };

    Byte_source& source;
    Descriptor wake;  // readable once stopping
    Splitter splitter;
    std::vector<unsigned char> chunk;
    const bool on_caller;
    const bool any_level;
    const unsigned decoding_threads;
    const std::size_t max_blocks;
    const std::size_t max_bytes;
    const std::size_t decoded_limit;  // decoded_bound, less the threads' state

    std::mutex mutex;
    std::condition_variable room;    // the reader waits for the consumer
    std::condition_variable work;    // decoders wait for a segment
    std::condition_variable ready;   // the consumer waits for a segment or a block
    std::condition_variable output;  // decoders wait for decoded bytes to go
    std::size_t decoded_held = 0;
    // Declared before the entries, whose outputs give their mappings here
    // as they go.
    Kept_mappings kept;
    std::size_t wanted = 0;  // the segment the consumer waits for
    std::deque<std::shared_ptr<Entry>> entries;
    std::shared_ptr<Entry> provisional;  // numbered base + entries.size()
    std::size_t base = 0;                // the number of entries.front()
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
