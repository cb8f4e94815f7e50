#include "io/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "io/bzip2_file.h"
#include "io/gzip_file.h"
#include "system/io_exception.h"

namespace IO {

namespace {

// Larger than the stream's default, so that small records cost no read(2).
constexpr std::size_t plain_buffer = std::size_t{128} << 10;

bool is_directory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

[[noreturn]] void open_error(const std::string& path, mode_t mode) {
    throw IO::exception("IO::File::File()", "IO error",
                        "Cannot open [" + path + "] in " + mode_name(mode) + " mode", 1);
}

// Comes first among Plain_input's bases, so the buffer outlives the stream.
struct Stream_buffer {
    std::unique_ptr<char[]> buffer{new char[plain_buffer]};
};

// Plain input stream with a buffer of its own, set before the file is opened.
class Plain_input : private Stream_buffer, public std::ifstream {
public:
    explicit Plain_input(const std::string& path) {
        rdbuf()->pubsetbuf(buffer.get(), plain_buffer);
        open(path, std::ios::in | std::ios::binary);
    }
};

template <class Back_end>
void* open_back_end(const std::string& path, mode_t mode) {
    try {
        return new Back_end(path, mode);
    } catch (const System::exception& error) {
        throw IO::exception(error.what(), 1);
    }
}

}  // namespace

File::File(const std::string& path, mode_t mode)
    : handle(nullptr), kind(none), mode(mode), closed(false), path(path) {
    if (path.size() > 3) {
        const std::string suffix = path.substr(path.size() - 3);
        if (suffix == "bz2") {
            kind = bzip2;
            handle = open_back_end<IO::bzip2::File>(path, mode);
            return;
        }
        if (suffix == ".gz") {
            kind = gzip;
            handle = open_back_end<IO::gzip::File>(path, mode);
            return;
        }
    }
    kind = plain;
    if (mode == IO::read) {
        // A directory opens as a stream but can never be read: refuse it here
        // rather than let it look like an empty file.
        if (is_directory(path)) open_error(path, mode);
        auto stream = std::make_unique<Plain_input>(path);
        if (!stream->is_open()) open_error(path, mode);
        handle = stream.release();
        return;
    }
    const auto how = mode == IO::append ? std::ios::out | std::ios::app | std::ios::binary
                                        : std::ios::out | std::ios::trunc | std::ios::binary;
    auto stream = std::make_unique<std::ofstream>(path, how);
    if (!stream->is_open()) open_error(path, mode);
    handle = stream.release();
}

File::~File() {
    close();
}

void File::read(unsigned char* buffer, unsigned int length) {
    // Any mode but read holds an output stream or a write handle: never read it.
    if (mode != IO::read)
        throw IO::exception("IO::File::read()", "Logical error",
                            std::string("Attempt to call read() in ") + mode_name(mode) + " mode",
                            1);
    if (closed)
        throw IO::exception("IO::File::read()", "Logical error",
                            "Attempt to call read() on already closed file", 1);
    if (length == 0) return;

    if (kind == bzip2 || kind == gzip) {
        unsigned int got;
        try {
            got = kind == bzip2 ? static_cast<IO::bzip2::File*>(handle)->read(buffer, length)
                                : static_cast<IO::gzip::File*>(handle)->read(buffer, length);
        } catch (const System::exception& error) {
            throw IO::exception(error.what(), 1);
        }
        if (got == 0) throw IO::exception("File completed", 0);
        return;
    }

    auto* stream = static_cast<std::ifstream*>(handle);
    errno = 0;
    stream->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
    if (!stream->fail()) return;
    const auto got = static_cast<unsigned long long>(stream->gcount());
    std::string description = "Cannot read the amount of data requested. Read " +
                              std::to_string(got) + "B out of " + std::to_string(length) +
                              "B requested";
    // A failing read(2) leaves the stream bad: that is an error, never the end.
    if (stream->bad()) {
        const int error = errno;
        if (error != 0)
            description += ", error " + std::to_string(error) + " (" + std::strerror(error) + ")";
        throw IO::exception("IO::File::read()", "IO error", description, 1);
    }
    if (got == 0) throw IO::exception("File completed", 0);
    throw IO::exception("IO::File::read()", "IO error", description, 1);
}

void File::write(const unsigned char* buffer, unsigned int length) {
    if (mode == IO::read)
        throw IO::exception("IO::File::write()", "Logical error",
                            std::string("Attempt to call write() in ") + mode_name(mode) + " mode",
                            1);
    if (closed)
        throw IO::exception("IO::File::write()", "Logical error",
                            "Attempt to call write() on already closed file", 1);
    if (length == 0) return;

    if (kind == bzip2 || kind == gzip) {
        try {
            if (kind == bzip2)
                static_cast<IO::bzip2::File*>(handle)->write(buffer, length);
            else
                static_cast<IO::gzip::File*>(handle)->write(buffer, length);
        } catch (const System::exception& error) {
            throw IO::exception(error.what(), 1);
        }
        return;
    }

    auto* stream = static_cast<std::ofstream*>(handle);
    errno = 0;
    stream->write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    if (stream->good()) return;
    const int error = errno;
    throw IO::exception("IO::File::write()", "IO error",
                        "Cannot write " + std::to_string(length) + "B to [" + path + "], error " +
                            std::to_string(error) + " (" + std::strerror(error) + ")",
                        1);
}

// Destroys the back end; returns false when pending output could not be
// written out.
bool File::release() noexcept {
    if (closed) return true;
    closed = true;
    if (handle == nullptr) return true;
    switch (kind) {
        case bzip2: {
            auto* back_end = static_cast<IO::bzip2::File*>(handle);
            const bool ok = back_end->close();
            delete back_end;
            return ok;
        }
        case gzip: {
            auto* back_end = static_cast<IO::gzip::File*>(handle);
            const bool ok = back_end->close();
            delete back_end;
            return ok;
        }
        default:
            if (mode == IO::read) {
                delete static_cast<Plain_input*>(handle);
                return true;
            } else {
                auto* stream = static_cast<std::ofstream*>(handle);
                stream->close();
                const bool ok = !stream->fail();
                delete stream;
                return ok;
            }
    }
}

void File::close() noexcept {
    release();
}

void File::close_checked() {
    if (closed) return;
    errno = 0;
    if (release()) return;
    const int error = errno;
    throw IO::exception("IO::File::close()", "IO error",
                        "Cannot finish writing [" + path + "], error " + std::to_string(error) +
                            " (" + std::strerror(error) + ")",
                        1);
}

}  // namespace IO
