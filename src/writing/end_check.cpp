#include "writing/end_check.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "io/file.h"
#include "io/range_source.h"
#include "records/record_format.h"
#include "records/record_reader.h"
#include "system/cores.h"
#include "system_error.h"

namespace Writing {

namespace {

// Decoded bytes are counted in pieces of this size.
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
class Watched_source : public IO::Range_source {
public:
    Watched_source(int descriptor, std::uint64_t size, int& error) noexcept
        : IO::Range_source(descriptor, 0, size), error(error) {}

    std::size_t read(unsigned char* buffer, std::size_t max) override {
        try {
            return IO::Range_source::read(buffer, max);
        } catch (const IO::Read_failure& failure) {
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
    Data(int descriptor, std::uint64_t size, IO::Back_end back_end, const std::string& path)
        : path(path),
          file(std::make_unique<Watched_source>(descriptor, size, read_error), back_end, path) {
        file.set_threads(System::online_cores());
    }

    // A failing read is this check's own failure, whatever the reader made of it.
    void check_read() const {
        if (read_error != 0)
            throw system_error("IO::check_end()", "Cannot read [" + path + "]", read_error);
    }

    IO::File& get() noexcept { return file; }

private:
    const std::string& path;
    int read_error = 0;
    IO::File file;
};

// How many bytes compressed data decodes to, counted as they come; false
// when the back end passes over damage on the way, or cannot say.
bool decoded_size(int descriptor, std::uint64_t size, IO::Back_end back_end,
                  const std::string& path, std::uint64_t& decoded) {
    Data data(descriptor, size, back_end, path);
    IO::File& file = data.get();
    if (!file.set_salvage()) return false;
    std::unique_ptr<unsigned char[]> piece(new unsigned char[piece_size]);
    decoded = 0;
    for (;;) {
        std::size_t got = 0;
        try {
            got = file.read_some(piece.get(), piece_size);
        } catch (const IO::exception&) {
            data.check_read();
            throw;
        }
        decoded += got;
        if (got == piece_size) continue;
        IO::Gap gap;
        const bool damaged = file.take_gap(gap);
        data.check_read();
        return !damaged;
    }
}

// The data stops `present` bytes into the record at `at`, of `length` bytes
// when its length field is whole.
End_check torn(std::uint64_t at, std::uint64_t present, std::uint32_t length) {
    if (present < Records::length_size)
        return damaged(at, "it ends " + bytes(present) + " into the length field at offset " +
                               std::to_string(at));
    return damaged(at, "the record at offset " + std::to_string(at) + " announces " +
                           bytes(length) + " but " + bytes(present - Records::length_size) +
                           " follow");
}

}  // namespace

End_check check_end(int descriptor, std::uint64_t size, IO::Back_end back_end,
                    const std::string& path, const End_walk* walk) {
    if (size == 0) return clean_at(0);
    Data data(descriptor, size, back_end, path);
    IO::File& file = data.get();
    Records::Reader_settings settings;
    if (walk != nullptr) settings.start = walk->from;
    std::optional<Records::Record_reader> opened;
    // A walk from a checkpoint whose failure lies in a unit begun before it
    // knows less than one from the start: that one tells the problem.
    const auto from_start = [&] {
        return walk != nullptr && walk->from && file.failed_before_resume();
    };
    try {
        opened.emplace(file, std::move(settings));
    } catch (const IO::exception&) {
        data.check_read();
        if (from_start()) return check_end(descriptor, size, back_end, path);
        throw;
    }
    Records::Record_reader& reader = *opened;
    std::string failure;
    try {
        if (walk != nullptr && walk->records) {
            walk->records(file, reader);
        } else {
            while (reader.next()) reader.skip_payload();
        }
    } catch (const IO::exception& error) {
        data.check_read();
        if (from_start()) return check_end(descriptor, size, back_end, path);
        failure = error.what();
    }
    // Where the records walked to: the end, or the record the data stops in.
    const Records::Record_place& place = reader.get_place();
    if (failure.empty()) {
        // Bytes the reader passed over after the end of its data.
        const std::uint64_t data_end = file.get_input_offset();
        if (data_end < size)
            return damaged(place.offset, bytes(size - data_end) +
                                             " after the compressed data that ends at byte " +
                                             std::to_string(data_end) + " are not part of it");
        return clean_at(place.offset);
    }
    // Plain data is whole up to `size`: nothing but a tear stops the records.
    if (back_end == IO::Back_end::plain)
        return torn(place.offset, size - place.offset, place.length);
    // A strict decoder says only in its message how far its data went: the
    // decoded bytes are counted once more, through a decoder that returns
    // counts, to tell a tear in the records from damage in the data.
    std::uint64_t decoded = 0;
    if (!decoded_size(descriptor, size, back_end, path, decoded) || decoded <= place.offset)
        return damaged(place.offset, failure);
    return torn(place.offset, decoded - place.offset, place.length);
}

}  // namespace Writing
