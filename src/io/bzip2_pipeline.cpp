/*
 * Turns a bzip2 file into a queue of segments that the consumer fetches by index, with blocks
 * decoded ahead on worker threads. A reader thread feeds file pieces to the splitter, whose
 * callback push() queues segments; decode_loop() claims the decodable ones, and segment() or
 * decoded() waits for them. One mutex guards the queue, its counters and the flags. The consumer
 * must call release() as it advances, since that is what makes room for the reader. With no
 * threads, the consumer's own calls do the reading and decoding.
 */
#include "io/bzip2_pipeline.h"

#include <cerrno>
#include <new>
#include <utility>

namespace IO {
namespace bzip2 {

namespace {

constexpr std::size_t read_size = std::size_t{256} << 10;
constexpr std::size_t bytes_per_block = Splitter::max_segment_bits / 8;

}  // namespace

Pipeline::Pipeline(std::FILE* file, unsigned thread_count, std::atomic<std::uint64_t>& input)
    : file(file),
      input(input),
      splitter([this](Segment&& segment) { push(std::move(segment)); }),
      chunk(read_size),
      on_caller(thread_count == 0),
      max_blocks(thread_count == 0 ? 2 : 2 * std::size_t{thread_count}),
      max_bytes(max_blocks * bytes_per_block) {
    if (on_caller) return;
    try {
        threads.reserve(thread_count + 1);
        for (unsigned i = 0; i < thread_count; ++i)
            threads.emplace_back(&Pipeline::decode_loop, this);
        // The reader starts last: when a thread cannot be had, nothing has
        // been read yet and the caller may start over without threads.
        threads.emplace_back(&Pipeline::read_loop, this);
    } catch (...) {
        // The destructor does not run for a constructor that throws, and destroying a joinable
        // std::thread terminates the process, so the threads already started are joined here.
        stop();
        throw;
    }
}

Pipeline::~Pipeline() {
    stop();
}

void Pipeline::stop() noexcept {
    {
        // Setting the flag under the mutex keeps a thread from testing it, missing the
        // notification and then sleeping through the join.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    room.notify_all();
    work.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

bool Pipeline::has_room(const Segment& segment) const noexcept {
    // An empty queue takes a segment of any size; otherwise one larger than max_bytes would wait
    // forever.
    if (entries.empty()) return true;
    if (segment.kind == Segment::Kind::block && blocks_held >= max_blocks) return false;
    return bytes_held + segment.bytes.size() <= max_bytes;
}

void Pipeline::push(Segment&& segment) {
    auto entry = std::make_shared<Entry>();
    entry->segment = std::move(segment);
    const bool decodable = is_decodable(entry->segment);
    // Segments with nothing to decode count as decoded at once, so claim() passes over them and
    // decoded() does not wait.
    entry->decoded = !decodable;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!on_caller) room.wait(lock, [&] { return stopping || has_room(entry->segment); });
        if (stopping) return;
        if (entry->segment.kind == Segment::Kind::block) ++blocks_held;
        bytes_held += entry->segment.bytes.size();
        read_done = entry->segment.last;
        entries.push_back(std::move(entry));
    }
    ready.notify_all();
    if (decodable) work.notify_one();
}

// Reads and splits one more piece of the file; false once the file is done.
bool Pipeline::read_some() {
    errno = 0;
    const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
    // Saved before the splitter runs, since its work may change errno.
    const int error = errno;
    input.fetch_add(got, std::memory_order_relaxed);
    if (got > 0) splitter.feed(chunk.data(), got);
    // A short fread means end of file or an error: finish() gets 0 for the former, else the errno,
    // or EIO when none was set.
    if (got == chunk.size()) return true;
    splitter.finish(std::ferror(file) == 0 ? 0 : error != 0 ? error : EIO);
    return false;
}

void Pipeline::read_loop() {
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping) return;
            }
            if (!read_some()) return;
        }
    } catch (const std::bad_alloc&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            out_of_memory = true;
        }
        ready.notify_all();
    }
}

// The first decodable segment nobody has taken; null when there is none.
std::shared_ptr<Pipeline::Entry> Pipeline::claim() {
    // Indexes count from the start of the file and entries[0] has index base. Releases may have
    // moved base past next_claim, and the subtraction below would then wrap.
    if (next_claim < base) next_claim = base;
    for (; next_claim < base + entries.size(); ++next_claim) {
        const std::shared_ptr<Entry>& entry = entries[next_claim - base];
        if (!entry->decoded && !entry->claimed) {
            entry->claimed = true;
            ++next_claim;
            return entry;
        }
    }
    return nullptr;
}

void Pipeline::decode_loop() {
    Decoder_memory memory;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        std::shared_ptr<Entry> entry;
        // The predicate itself claims the entry, under the mutex, so two workers cannot take the
        // same one.
        work.wait(lock, [&] { return stopping || (entry = claim()) != nullptr; });
        if (stopping) return;
        // Decoding runs unlocked so that workers overlap; the shared pointer keeps the entry alive
        // even if it is released meanwhile.
        lock.unlock();
        Block block;
        try {
            block = decode_block(entry->segment, memory);
        } catch (const std::bad_alloc&) {
            // Left undecoded, the consumer decodes it the slow way, or itself
            // reports the lack of memory.
            block = Block();
        }
        lock.lock();
        entry->block = std::move(block);
        entry->decoded = true;
        ready.notify_all();
    }
}

std::shared_ptr<Pipeline::Entry> Pipeline::segment(std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (out_of_memory) throw std::bad_alloc();
        if (index < base + entries.size()) return entries[index - base];
        if (read_done) return nullptr;
        if (on_caller) {
            // read_some() can reach push(), which locks this same mutex.
            lock.unlock();
            read_some();
            lock.lock();
        } else {
            ready.wait(lock);
        }
    }
}

std::shared_ptr<Pipeline::Entry> Pipeline::decoded(std::size_t index) {
    // The index must be that of an existing segment: past the last one segment() returns null,
    // which is dereferenced below.
    std::shared_ptr<Entry> entry = segment(index);
    std::unique_lock<std::mutex> lock(mutex);
    if (on_caller && !entry->decoded) {
        lock.unlock();
        entry->block = decode_block(entry->segment, caller_memory);
        lock.lock();
        entry->decoded = true;
    }
    ready.wait(lock, [&] { return entry->decoded; });
    return entry;
}

void Pipeline::release(std::size_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Releases everything below index but not index itself: with base 3, release(5) drops 3
        // and 4.
        if (index <= base) return;
        while (base < index && !entries.empty()) {
            const Segment& segment = entries.front()->segment;
            if (segment.kind == Segment::Kind::block) --blocks_held;
            bytes_held -= segment.bytes.size();
            entries.pop_front();
            ++base;
        }
    }
    room.notify_all();
}

}  // namespace bzip2
}  // namespace IO
