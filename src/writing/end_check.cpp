#include "writing/end_check.h"

#include <bzlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "io/file.h"
#include "io/range_source.h"
#include "io/record_format.h"
#include "system_error.h"

namespace IO {

namespace {

constexpr std::size_t chunk_size = std::size_t{256} << 10;

std::string bytes(std::uint64_t count) {
    return std::to_string(count) + "B";
}

std::string length_field_cut(std::uint64_t present, std::uint64_t at) {
    return "it ends " + bytes(present) + " into the length field at offset " + std::to_string(at);
}

std::string payload_cut(std::uint64_t at, std::uint64_t announced, std::uint64_t present) {
    return "the record at offset " + std::to_string(at) + " announces " + bytes(announced) +
           " but " + bytes(present) + " follow";
}

// The file's first `size` bytes in order, by pread(2).
class Reader {
public:
    Reader(int descriptor, std::uint64_t size, const std::string& path)
        : descriptor(descriptor), size(size), path(path) {}

    // Fills `buffer` from `offset`; returns the count, 0 at `size`.
    std::size_t read_at(unsigned char* buffer, std::size_t capacity, std::uint64_t offset) {
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size - offset));
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t n =
                ::pread(descriptor, buffer + got, wanted - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw system_error("IO::check_end()", "Cannot read [" + path + "]", errno);
            // The file shrank under us: what is there is all there is.
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    std::uint64_t get_size() const noexcept { return size; }

private:
    int descriptor;
    std::uint64_t size;
    const std::string& path;
};

End_check clean_at(std::uint64_t end) {
    return {true, end, std::string()};
}

End_check damaged(std::uint64_t records_end, std::string problem) {
    return {false, records_end, std::move(problem)};
}

// Plain data: reads only the length fields (and what lies in the same
// window), jumping over large payloads.
End_check check_plain(Reader& in) {
    const std::uint64_t size = in.get_size();
    std::unique_ptr<unsigned char[]> window(new unsigned char[chunk_size]);
    std::uint64_t window_start = 0;
    std::size_t window_length = 0;
    std::uint64_t at = 0;
    while (at < size) {
        const std::uint64_t left = size - at;
        if (left < record::length_size) return damaged(at, length_field_cut(left, at));
        if (at < window_start || at + record::length_size > window_start + window_length) {
            window_start = at;
            window_length = in.read_at(window.get(), chunk_size, at);
            if (window_length < record::length_size)
                return damaged(at, length_field_cut(window_length, at));
        }
        const std::uint64_t length =
            record::decode_length(window.get() + static_cast<std::size_t>(at - window_start));
        if (length > left - record::length_size)
            return damaged(at, payload_cut(at, length, left - record::length_size));
        at += record::length_size + length;
    }
    return clean_at(at);
}

// Walks decompressed data record by record as it arrives.
class Record_walk {
public:
    void feed(const unsigned char* data, std::size_t count) {
        while (count > 0) {
            if (payload_left > 0) {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(count, payload_left));
                payload_left -= take;
                data += take;
                count -= take;
                offset += take;
                if (payload_left == 0) records_end = offset;
                continue;
            }
            const std::size_t take = std::min(count, record::length_size - header_have);
            std::copy(data, data + take, header + header_have);
            header_have += take;
            data += take;
            count -= take;
            offset += take;
            if (header_have < record::length_size) continue;
            header_have = 0;
            announced = record::decode_length(header);
            payload_left = announced;
            if (payload_left == 0) records_end = offset;
        }
    }

    bool at_record_end() const noexcept { return header_have == 0 && payload_left == 0; }
    std::uint64_t get_records_end() const noexcept { return records_end; }

    // What the data lacks when it stops here.
    std::string describe_tear() const {
        if (header_have > 0) return length_field_cut(header_have, records_end);
        return payload_cut(records_end, announced, announced - payload_left);
    }

private:
    unsigned char header[record::length_size] = {};
    std::size_t header_have = 0;
    std::uint64_t announced = 0;
    std::uint64_t payload_left = 0;
    std::uint64_t offset = 0;
    std::uint64_t records_end = 0;
};

End_check after_decoding(const Record_walk& walk) {
    if (walk.at_record_end()) return clean_at(walk.get_records_end());
    return damaged(walk.get_records_end(), walk.describe_tear());
}

// Buffers shared by the two decoders.
struct Buffers {
    std::unique_ptr<unsigned char[]> in{new unsigned char[chunk_size]};
    std::unique_ptr<unsigned char[]> out{new unsigned char[chunk_size]};
};

class Inflater {
public:
    Inflater() {
        // 16 + window bits: gzip members only, so anything else is an error.
        const int status = inflateInit2(&stream, 16 + MAX_WBITS);
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK)
            throw IO::exception("IO::check_end()", "IO error", "zlib cannot start", 1);
    }
    ~Inflater() { inflateEnd(&stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream stream{};
};

// Bytes after the last whole member that do not make another (zero
// padding, garbage, the start of a member cut short): zlib's own reader
// would stop there silently.
End_check after_members(const Record_walk& walk, const Reader& in, std::uint64_t members_end) {
    return damaged(walk.get_records_end(), bytes(in.get_size() - members_end) +
                                               " after the gzip member that ends at byte " +
                                               std::to_string(members_end) +
                                               " are not a whole gzip member");
}

End_check check_gzip(Reader& in) {
    Buffers buffers;
    Inflater inflater;
    z_stream& zs = inflater.stream;
    Record_walk walk;
    std::uint64_t read_to = 0;       // compressed bytes read so far
    std::uint64_t member_start = 0;  // compressed offset of the member being decoded
    bool member_has_output = false;
    bool members_done = false;
    for (;;) {
        if (zs.avail_in == 0) {
            const std::size_t got = in.read_at(buffers.in.get(), chunk_size, read_to);
            if (got == 0) break;
            read_to += got;
            zs.next_in = buffers.in.get();
            zs.avail_in = static_cast<uInt>(got);
        }
        zs.next_out = buffers.out.get();
        zs.avail_out = static_cast<uInt>(chunk_size);
        const int status = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = chunk_size - zs.avail_out;
        walk.feed(buffers.out.get(), produced);
        member_has_output = member_has_output || produced > 0;
        const std::uint64_t consumed = read_to - zs.avail_in;
        if (status == Z_STREAM_END) {
            members_done = true;
            member_start = consumed;
            member_has_output = false;
            if (consumed == in.get_size()) return after_decoding(walk);
            inflateReset(&zs);
            continue;
        }
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        // Z_BUF_ERROR: no progress without more input.
        if (status == Z_OK || status == Z_BUF_ERROR) continue;
        if (members_done && !member_has_output) return after_members(walk, in, member_start);
        return damaged(walk.get_records_end(),
                       "the gzip member at byte " + std::to_string(member_start) +
                           " is damaged: " + (zs.msg != nullptr ? zs.msg : "data error"));
    }
    if (read_to == 0) return clean_at(0);
    if (members_done && !member_has_output) return after_members(walk, in, member_start);
    return damaged(walk.get_records_end(),
                   "the gzip member at byte " + std::to_string(member_start) + " is cut short");
}

const char* bzip2_code_name(int code) {
    switch (code) {
        case BZ_DATA_ERROR:
            return "BZ_DATA_ERROR";
        case BZ_DATA_ERROR_MAGIC:
            return "BZ_DATA_ERROR_MAGIC";
        case BZ_PARAM_ERROR:
            return "BZ_PARAM_ERROR";
        default:
            return "Unknown";
    }
}

class Bunzipper {
public:
    Bunzipper() { start(); }
    ~Bunzipper() { BZ2_bzDecompressEnd(&stream); }
    Bunzipper(const Bunzipper&) = delete;
    Bunzipper& operator=(const Bunzipper&) = delete;

    // Starts the next stream, keeping the input not yet consumed.
    void restart() {
        char* const next_in = stream.next_in;
        const unsigned int avail_in = stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        start();
        stream.next_in = next_in;
        stream.avail_in = avail_in;
    }

    bz_stream stream{};

private:
    void start() {
        stream = bz_stream{};
        const int status = BZ2_bzDecompressInit(&stream, 0, 0);
        if (status == BZ_MEM_ERROR) throw std::bad_alloc();
        if (status != BZ_OK)
            throw IO::exception("IO::check_end()", "IO error", "libbz2 cannot start", 1);
    }
};

End_check check_bzip2(Reader& in) {
    Buffers buffers;
    Bunzipper bunzipper;
    bz_stream& bs = bunzipper.stream;
    Record_walk walk;
    std::uint64_t read_to = 0;
    std::uint64_t stream_start = 0;
    bool streams_done = false;
    for (;;) {
        if (bs.avail_in == 0) {
            const std::size_t got = in.read_at(buffers.in.get(), chunk_size, read_to);
            if (got == 0) break;
            read_to += got;
            bs.next_in = reinterpret_cast<char*>(buffers.in.get());
            bs.avail_in = static_cast<unsigned int>(got);
        }
        bs.next_out = reinterpret_cast<char*>(buffers.out.get());
        bs.avail_out = static_cast<unsigned int>(chunk_size);
        const int status = BZ2_bzDecompress(&bs);
        walk.feed(buffers.out.get(), chunk_size - bs.avail_out);
        const std::uint64_t consumed = read_to - bs.avail_in;
        if (status == BZ_STREAM_END) {
            streams_done = true;
            stream_start = consumed;
            if (consumed == in.get_size()) return after_decoding(walk);
            bunzipper.restart();
            continue;
        }
        if (status == BZ_MEM_ERROR) throw std::bad_alloc();
        if (status == BZ_DATA_ERROR_MAGIC && streams_done)
            return damaged(walk.get_records_end(),
                           bytes(in.get_size() - stream_start) + " after the bzip2 stream " +
                               "that ends at byte " + std::to_string(stream_start) +
                               " are not bzip2 data");
        if (status != BZ_OK)
            return damaged(walk.get_records_end(), "the bzip2 stream at byte " +
                                                       std::to_string(stream_start) +
                                                       " is damaged: " + std::to_string(status) +
                                                       ": " + bzip2_code_name(status));
    }
    if (read_to == 0) return clean_at(0);
    return damaged(walk.get_records_end(),
                   "the bzip2 stream at byte " + std::to_string(stream_start) + " is cut short");
}

// The formats without a walker of their own: the reader's own checks, record
// by record. An empty file is clean, as for the others.
End_check check_by_reading(int descriptor, std::uint64_t size, Back_end back_end,
                           const std::string& path) {
    if (size == 0) return clean_at(0);
    File file(std::make_unique<Range_source>(descriptor, 0, size), back_end, path);
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[chunk_size]);
    std::uint64_t records_end = 0;
    for (;;) {
        try {
            file.read(scratch.get(), record::length_size);
        } catch (const IO::exception& error) {
            if (error.is_error == 0) return clean_at(records_end);
            return damaged(records_end, error.what());
        }
        const std::uint64_t length = record::decode_length(scratch.get());
        for (std::uint64_t left = length; left > 0;) {
            const auto piece = static_cast<unsigned int>(std::min<std::uint64_t>(left, chunk_size));
            try {
                file.read(scratch.get(), piece);
            } catch (const IO::exception& error) {
                if (error.is_error == 0)
                    return damaged(records_end, payload_cut(records_end, length, length - left));
                return damaged(records_end, error.what());
            }
            left -= piece;
        }
        records_end += record::length_size + length;
    }
}

}  // namespace

End_check check_end(int descriptor, std::uint64_t size, Back_end back_end,
                    const std::string& path) {
    Reader in(descriptor, size, path);
    switch (back_end) {
        case Back_end::gzip:
            return check_gzip(in);
        case Back_end::bzip2:
            return check_bzip2(in);
        case Back_end::zstd:
        case Back_end::xz:
        case Back_end::lz4:
            return check_by_reading(descriptor, size, back_end, path);
        case Back_end::plain:
            break;
    }
    return check_plain(in);
}

}  // namespace IO
