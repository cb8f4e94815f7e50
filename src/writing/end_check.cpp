#include "writing/end_check.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "io/file.h"
#include "io/range_source.h"
#include "records/record_format.h"
#include "system_error.h"

namespace IO {

namespace {

// Payloads are passed over in pieces of this size, so that a tear is found
// again within one piece.
constexpr std::uint64_t piece_size = std::uint64_t{1} << 16;

std::string bytes(std::uint64_t count) {
    return std::to_string(count) + "B";
}

End_check clean_at(std::uint64_t end) {
    return {true, end, std::string()};
}

End_check damaged(std::uint64_t records_end, std::string problem) {
    return {false, records_end, std::move(problem)};
}

// A pread range that remembers a failing read, so that reading errors are
// told apart from damage whatever the back end made of them.
class Watched_source : public Range_source {
public:
    Watched_source(int descriptor, std::uint64_t size, int& error) noexcept
        : Range_source(descriptor, 0, size), error(error) {}

    std::size_t read(unsigned char* buffer, std::size_t max) override {
        try {
            return Range_source::read(buffer, max);
        } catch (const Read_failure& failure) {
            error = failure.error_number;
            throw;
        }
    }

private:
    int& error;
};

// The first `size` bytes of the descriptor, read as the back end reads them.
class Data {
public:
    Data(int descriptor, std::uint64_t size, Back_end back_end, const std::string& path)
        : path(path),
          file(std::make_unique<Watched_source>(descriptor, size, read_error), back_end, path) {
        file.set_threads(std::max(1u, std::thread::hardware_concurrency()));
    }

    enum Outcome { went, ended, failed };

    // Runs `step`, which reads the data: `ended` when it stopped at the
    // data's clean end, `failed` (the reader's message kept) when it stopped
    // anywhere else. A failing read is thrown as this check's own failure.
    template <class Step>
    Outcome attempt(Step&& step) {
        try {
            step();
            return went;
        } catch (const IO::exception& error) {
            if (read_error != 0)
                throw system_error("IO::check_end()", "Cannot read [" + path + "]", read_error);
            if (error.is_error == 0) return ended;
            failure = error.what();
            return failed;
        }
    }

    File& get() noexcept { return file; }
    const std::string& get_failure() const noexcept { return failure; }

private:
    const std::string& path;
    int read_error = 0;
    std::string failure;
    File file;
};

struct Stop {
    std::uint64_t present;  // bytes after `from`
    std::string failure;    // empty when the data simply ended there
};

// Where the data stops, counted again byte by byte from `from` (a point the
// first pass reached) for at most `limit` bytes: a failed read does not say
// how many of its bytes were there.
Stop find_stop(int descriptor, std::uint64_t size, Back_end back_end, const std::string& path,
               std::uint64_t from, std::uint64_t limit) {
    Data data(descriptor, size, back_end, path);
    Stop stop{0, std::string()};
    unsigned char byte = 0;
    if (data.attempt([&] {
            if (from > 0) data.get().skip(from);
            for (; stop.present < limit; ++stop.present) data.get().read(&byte, 1);
        }) == Data::failed)
        stop.failure = data.get_failure();
    return stop;
}

}  // namespace

End_check check_end(int descriptor, std::uint64_t size, Back_end back_end,
                    const std::string& path) {
    if (size == 0) return clean_at(0);
    Data data(descriptor, size, back_end, path);
    File& file = data.get();
    std::uint64_t at = 0;  // where the next record begins in the data
    unsigned char field[Records::length_size];
    for (;;) {
        Data::Outcome outcome = data.attempt([&] { file.read(field, Records::length_size); });
        if (outcome == Data::ended) break;
        // Where the data stops, when it stops inside the record at `at`.
        std::uint64_t reached = at;
        std::uint64_t length = 0;
        if (outcome == Data::went) {
            reached += Records::length_size;
            length = Records::decode_length(field);
        }
        for (std::uint64_t done = 0; outcome == Data::went && done < length;) {
            const std::uint64_t piece = std::min(length - done, piece_size);
            outcome = data.attempt([&] { file.skip(piece); });
            if (outcome == Data::ended)
                return damaged(at, "the record at offset " + std::to_string(at) + " announces " +
                                       bytes(length) + " but " + bytes(done) + " follow");
            if (outcome == Data::went) {
                done += piece;
                reached += piece;
            }
        }
        if (outcome == Data::went) {
            at = reached;
            continue;
        }
        // Only the bytes of one piece are in doubt: count them again.
        const Stop stop = find_stop(descriptor, size, back_end, path, reached,
                                    reached == at ? Records::length_size : piece_size);
        if (!stop.failure.empty()) return damaged(at, data.get_failure());
        const std::uint64_t present = reached - at + stop.present;
        if (present < Records::length_size)
            return damaged(at, "it ends " + bytes(present) + " into the length field at offset " +
                                   std::to_string(at));
        return damaged(at, "the record at offset " + std::to_string(at) + " announces " +
                               bytes(length) + " but " + bytes(present - Records::length_size) +
                               " follow");
    }
    // Bytes the reader passed over after the end of its data.
    const std::uint64_t data_end = file.get_input_offset();
    if (data_end < size)
        return damaged(at, bytes(size - data_end) +
                               " after the compressed data that ends at byte " +
                               std::to_string(data_end) + " are not part of it");
    return clean_at(at);
}

}  // namespace IO
