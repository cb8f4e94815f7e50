#include "io/bzip2/pipeline.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <system_error>
#include <utility>

#include "io/bzip2/format.h"

namespace IO {
namespace bzip2 {

namespace {

constexpr std::size_t read_size = std::size_t{256} << 10;

// While it lives, the calling thread blocks every signal, and so do the
// threads it starts: signals keep going to the program's own thread, as if
// there were no other.
class Signals_blocked {
public:
    Signals_blocked() noexcept {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
    }
    ~Signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    Signals_blocked(const Signals_blocked&) = delete;
    Signals_blocked& operator=(const Signals_blocked&) = delete;

private:
    sigset_t old;
};
constexpr std::size_t bytes_per_block = Splitter::max_segment_bits / 8;

// Ends a decoding thread's block early once the pipeline stops.
struct Stopped {};

}  // namespace

Pipeline::Pipeline(Byte_source& source, unsigned thread_count, bool any_level, int level)
    : source(source),
      wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      splitter([this](Segment&& segment) { push(std::move(segment)); }),
      chunk(read_size),
      on_caller(thread_count == 0),
      any_level(any_level),
      decoding_threads(std::min(thread_count, max_decoding_threads)),
      max_blocks(thread_count == 0 ? 2 : 2 * std::size_t{decoding_threads}),
      max_bytes(std::min(max_blocks * bytes_per_block, compressed_bound)),
      decoded_limit(
          std::min(decoded_bound, state_and_output_bound - decoding_threads * thread_state)) {
    if (!wake) throw std::system_error(errno, std::generic_category());
    splitter.set_level(level);
    kept.mappings.reserve(64);
    if (on_caller) return;
    const Signals_blocked blocked;
    try {
        threads.reserve(decoding_threads + 1);
        for (unsigned i = 0; i < decoding_threads; ++i)
            threads.emplace_back(&Pipeline::decode_loop, this);
        // The reader starts last: when a thread cannot be had, nothing has
        // been read yet and the caller may start over without threads.
        threads.emplace_back(&Pipeline::read_loop, this);
    } catch (...) {
        stop();
        throw;
    }
}

Pipeline::~Pipeline() {
    stop();
}

void Pipeline::stop() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    const std::uint64_t one = 1;
    if (::write(wake.get(), &one, sizeof one) < 0) {
        // Already readable: the counter is full.
    }
    room.notify_all();
    work.notify_all();
    output.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

bool Pipeline::has_room(const Segment& segment) const noexcept {
    if (entries.empty()) return true;
    if (segment.kind == Segment::Kind::block && blocks_held >= max_blocks) return false;
    return bytes_held + segment.bytes.size() <= max_bytes;
}

bool Pipeline::worth_decoding(const Segment& segment) const noexcept {
    return any_level ? may_be_block(segment) : is_decodable(segment);
}

int Pipeline::decoding_level(const Segment& segment) const noexcept {
    return any_level ? max_level : segment.level;
}

void Pipeline::push(Segment&& segment) {
    auto entry = std::make_shared<Entry>();
    entry->segment = std::move(segment);
    const bool decodable = worth_decoding(entry->segment);
    entry->decoded = !decodable;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!on_caller) room.wait(lock, [&] { return stopping || has_room(entry->segment); });
        if (stopping) return;
        if (entry->segment.kind == Segment::Kind::block) ++blocks_held;
        bytes_held += entry->segment.bytes.size();
        read_done = entry->segment.last;
        entries.push_back(std::move(entry));
        provisional.reset();
    }
    ready.notify_all();
    if (decodable) work.notify_one();
}

// Reads and splits one more piece of the file; false once the file is done
// or the pipeline stops. Before waiting for a writer, first hands out what
// has been read (and returns, so that a consumer reading itself can look).
bool Pipeline::read_some() {
    const int descriptor = source.get_descriptor();
    if (descriptor >= 0) {
        pollfd now = {descriptor, POLLIN, 0};
        if (::poll(&now, 1, 0) == 0) {
            if (publish_open()) return true;
            if (!wait_readable(descriptor)) return false;
        }
    }
    std::size_t got = 0;
    int error = 0;
    try {
        got = source.read(chunk.data(), chunk.size());
    } catch (const Read_failure& failure) {
        error = failure.error_number != 0 ? failure.error_number : EIO;
    }
    if (got > 0) {
        splitter.feed(chunk.data(), got);
        return true;
    }
    splitter.finish(error);
    return false;
}

// Offers the open segment as read so far; false when there is nothing new.
bool Pipeline::publish_open() {
    Segment open = splitter.peek();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (open.end == open.start || (provisional && provisional->segment.start == open.start &&
                                       provisional->segment.end == open.end))
            return false;
    }
    auto entry = std::make_shared<Entry>();
    entry->segment = std::move(open);
    entry->decoded = true;
    entry->provisional = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        provisional = std::move(entry);
    }
    ready.notify_all();
    return true;
}

// Waits until `descriptor` has data (or its writer went); false when the
// pipeline stops first.
bool Pipeline::wait_readable(int descriptor) {
    pollfd watched[] = {{descriptor, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    for (;;) {
        const int count = ::poll(watched, 2, -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return true;  // read() reports the failure
        return watched[1].revents == 0;
    }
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
std::shared_ptr<Pipeline::Entry> Pipeline::claim(std::size_t& index) {
    if (next_claim < base) next_claim = base;
    for (; next_claim < base + entries.size(); ++next_claim) {
        const std::shared_ptr<Entry>& entry = entries[next_claim - base];
        if (!entry->decoded && !entry->claimed) {
            entry->claimed = true;
            index = next_claim++;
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
        std::size_t index = 0;
        work.wait(lock, [&] { return stopping || (entry = claim(index)) != nullptr; });
        if (stopping) return;
        lock.unlock();
        Block block;
        try {
            block =
                decode_block(entry->segment, decoding_level(entry->segment), memory, this, index);
        } catch (const Stopped&) {
            return;
        } catch (const std::bad_alloc&) {
            // Left undecoded, the consumer decodes it the slow way, or itself
            // reports the lack of memory.
            block = Block();
        }
        lock.lock();
        entry->block = std::move(block);
        entry->decoded = true;
        ready.notify_all();
        // The last owner frees the block's output, which takes the lock.
        lock.unlock();
        entry.reset();
        lock.lock();
    }
}

std::shared_ptr<Pipeline::Entry> Pipeline::segment(std::size_t index, std::uint64_t have_end) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (out_of_memory) throw std::bad_alloc();
        if (index < base + entries.size()) return entries[index - base];
        if (read_done) return nullptr;
        if (provisional && index == base + entries.size() && provisional->segment.end > have_end)
            return provisional;
        if (on_caller) {
            lock.unlock();
            read_some();
            lock.lock();
        } else {
            ready.wait(lock);
        }
    }
}

std::shared_ptr<Pipeline::Entry> Pipeline::decoded(std::size_t index) {
    std::shared_ptr<Entry> entry = segment(index);
    std::unique_lock<std::mutex> lock(mutex);
    if (index > wanted) {
        wanted = index;
        output.notify_all();
    }
    if (on_caller && !entry->decoded) {
        lock.unlock();
        entry->block = decode_block(entry->segment, decoding_level(entry->segment), caller_memory,
                                    this, index);
        lock.lock();
        entry->decoded = true;
    }
    ready.wait(lock, [&] { return entry->decoded; });
    return entry;
}

void Pipeline::release(std::size_t index) {
    // Entries go once the lock is let go: their output gives bytes back.
    std::vector<std::shared_ptr<Entry>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (index <= base) return;
        while (base < index && !entries.empty()) {
            const Segment& segment = entries.front()->segment;
            if (segment.kind == Segment::Kind::block) --blocks_held;
            bytes_held -= segment.bytes.size();
            gone.push_back(std::move(entries.front()));
            entries.pop_front();
            ++base;
        }
    }
    room.notify_all();
    output.notify_all();
}

void Pipeline::acquire(std::size_t bytes, std::size_t index) {
    std::unique_lock<std::mutex> lock(mutex);
    // A segment the consumer has reached never waits: its output is what
    // frees the rest.
    output.wait(lock, [&] {
        return stopping || decoded_held + bytes <= decoded_limit || index <= std::max(wanted, base);
    });
    decoded_held += bytes;
}

unsigned char* Pipeline::reuse(std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    auto& mappings = kept.mappings;
    for (std::size_t i = 0; i < mappings.size(); ++i) {
        if (mappings[i].size != bytes) continue;
        unsigned char* data = mappings[i].data;
        mappings[i] = mappings.back();
        mappings.pop_back();
        kept.bytes -= bytes;
        return data;
    }
    return nullptr;
}

bool Pipeline::keep(unsigned char* data, std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    // Room reserved beforehand: keeping never allocates.
    if (kept.bytes + bytes > kept_bound || kept.mappings.size() == kept.mappings.capacity())
        return false;
    kept.mappings.push_back({data, bytes});
    kept.bytes += bytes;
    return true;
}

Pipeline::Kept_mappings::~Kept_mappings() {
    for (const Mapping& mapping : mappings) ::munmap(mapping.data, mapping.size);
}

void Pipeline::give_back(std::size_t bytes) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex);
        decoded_held -= bytes;
    }
    output.notify_all();
}

}  // namespace bzip2
}  // namespace IO
