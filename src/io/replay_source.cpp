#include "io/replay_source.h"

#include <algorithm>
#include <cstring>

namespace IO {

Replay_source::Replay_source(std::unique_ptr<Byte_source> source) : source(std::move(source)) {
    // Enough for every magic, past skippable frames at the start: what
    // follows them decides.
    for (;;) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(detection_length(peeked.data(), length), peek_limit));
        if (length >= wanted) break;
        peeked.resize(std::max(wanted, peek_size));
        std::size_t got = 0;
        try {
            got = this->source->read(peeked.data() + length, peeked.size() - length);
        } catch (const Read_failure& failure) {
            // Reported by the back end where its reading gets to it.
            failed = failure.error_number;
            break;
        }
        if (got == 0) break;
        length += got;
    }
}

Back_end Replay_source::detect() const noexcept {
    return detect_back_end(peeked.data(), length);
}

std::size_t Replay_source::read(unsigned char* buffer, std::size_t max) {
    if (at == length) {
        if (!peeked.empty()) std::vector<unsigned char>().swap(peeked);
        pass_failure();
        return source->read(buffer, max);
    }
    const std::size_t n = std::min(max, length - at);
    std::memcpy(buffer, peeked.data() + at, n);
    at += n;
    return n;
}

std::uint64_t Replay_source::get_offset() const noexcept {
    return source->get_offset() - (length - at);
}

std::uint64_t Replay_source::skip(std::uint64_t count) {
    if (at == length) {
        pass_failure();
        return source->skip(count);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, length - at));
    at += n;
    return n + (count > n ? skip(count - n) : 0);
}

int Replay_source::get_descriptor() const noexcept {
    return at == length ? source->get_descriptor() : -1;
}

bool Replay_source::would_wait() {
    return at == length && source->would_wait();
}

void Replay_source::pass_failure() {
    if (failed == 0) return;
    const int error = failed;
    failed = 0;
    throw Read_failure(error);
}

}  // namespace IO
