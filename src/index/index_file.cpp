#include "index/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "io/descriptor.h"
#include "io/exception.h"
#include "writing/staged_file.h"

namespace Index {

namespace {

constexpr std::size_t edge = std::size_t{64} << 10;

std::string error_text(int error) {
    return "error " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

[[noreturn]] void cannot_read(const std::string& path, int error) {
    throw IO::exception("Index::identify()", "IO error",
                        "Cannot read [" + path + "], " + error_text(error), 1);
}

// Reads `length` bytes at `offset`; false with errno set when it cannot.
bool read_at(int descriptor, unsigned char* buffer, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t got = ::pread(descriptor, buffer, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;
            return false;
        }
        buffer += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::uint32_t crc_at(int descriptor, const std::string& path, std::uint64_t offset,
                     std::size_t length) {
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[edge]);
    if (!read_at(descriptor, bytes.get(), length, offset)) cannot_read(path, errno);
    return static_cast<std::uint32_t>(::crc32(0, bytes.get(), static_cast<uInt>(length)));
}

}  // namespace

Identity identify_open(int descriptor, std::uint64_t size, const std::string& path) {
    struct stat status;
    if (::fstat(descriptor, &status) != 0) cannot_read(path, errno);
    Identity identity;
    identity.size = size;
    identity.mtime_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    identity.mtime_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(edge, size));
    identity.head_crc = crc_at(descriptor, path, 0, length);
    identity.tail_crc = crc_at(descriptor, path, size - length, length);
    return identity;
}

Identity identify(const std::string& path, const IO::Snapshot& snapshot) {
    IO::Descriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) cannot_read(path, errno);
    struct stat status;
    if (::fstat(descriptor.get(), &status) != 0) cannot_read(path, errno);
    if (static_cast<std::uint64_t>(status.st_dev) != snapshot.device ||
        static_cast<std::uint64_t>(status.st_ino) != snapshot.inode)
        throw IO::exception("Index::identify()", "IO error",
                            "Cannot read [" + path + "]: it was replaced after it was first opened",
                            1);
    return identify_open(descriptor.get(), snapshot.size, path);
}

namespace {

// The index stored at `at`, or the reason it cannot be used; empty for none.
Decoded read_stored(const std::string& at) {
    IO::Descriptor descriptor(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) {
        if (errno == ENOENT) return {};
        return {std::nullopt, "cannot be read, " + error_text(errno)};
    }
    struct stat status;
    if (::fstat(descriptor.get(), &status) != 0)
        return {std::nullopt, "cannot be read, " + error_text(errno)};
    if (!S_ISREG(status.st_mode)) return {std::nullopt, "not an index"};
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    if (!read_at(descriptor.get(), reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), 0))
        return {std::nullopt, "cannot be read, " + error_text(errno)};
    return decode(bytes);
}

}  // namespace

Lookup look_up(const std::string& path, const IO::File& file) {
    if (!file.get_snapshot()) return {};
    Decoded decoded = read_stored(index_path(path));
    if (!decoded.index) return {std::nullopt, decoded.problem};
    if (decoded.index->back_end != file.get_back_end())
        return {std::nullopt, "made for another format"};
    try {
        if (!(identify(path, *file.get_snapshot()) == decoded.index->identity))
            return {std::nullopt, "changed since it was written"};
    } catch (const IO::exception&) {
        return {std::nullopt, "changed since it was written"};
    }
    return {std::move(decoded.index), {}};
}

std::optional<Record_index> open_index(const std::string& path, IO::Back_end back_end,
                                       int descriptor, std::uint64_t size) {
    Decoded decoded = read_stored(index_path(path));
    if (!decoded.index || decoded.index->back_end != back_end) return std::nullopt;
    try {
        if (!(identify_open(descriptor, size, path) == decoded.index->identity))
            return std::nullopt;
    } catch (const IO::exception&) {
        return std::nullopt;
    }
    return std::move(decoded.index);
}

std::string unused_text(const std::string& path, const std::string& problem) {
    return "index [" + index_path(path) + "] does not match [" + path + "] (" + problem +
           "); reading without it";
}

void write_index(const std::string& path, const Record_index& index) {
    const std::string bytes = encode(index);
    // An index is written beside its file, never through a link planted
    // where it goes.
    struct stat status;
    if (::lstat(index_path(path).c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        throw IO::exception("Index::write_index()", "IO error",
                            "Cannot write [" + index_path(path) + "]: it is a symbolic link", 1);
    Writing::Staged_file staged(index_path(path));
    IO::File out(staged.get_path(), IO::write, IO::Back_end::plain);
    for (std::size_t at = 0; at < bytes.size();) {
        const auto piece =
            static_cast<unsigned>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
        out.write(reinterpret_cast<const unsigned char*>(bytes.data() + at), piece);
        at += piece;
    }
    out.close_checked();
    staged.commit();
}

void remove_index(const std::string& path) noexcept {
    ::unlink(index_path(path).c_str());
}

}  // namespace Index
