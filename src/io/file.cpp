#include "io/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "io/bzip2_file.h"
#include "io/gzip_file.h"
#include "io/exception.h"
#include "system/exception.h"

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

template <class Compressed>
void* open_compressed(const std::string& path, mode_t mode) {
    try {
        return new Compressed(path, mode);
    } catch (const System::exception& error) {
        throw IO::exception(error.what(), 1);
    }
}

// Runs `call` on the compressed back end behind `handle`; the back ends' own
// failures leave as IO::exception with their text unchanged.
template <class Call>
auto on_compressed(Back_end kind, void* handle, Call&& call) {
    try {
        if (kind == Back_end::bzip2) return call(*static_cast<IO::bzip2::File*>(handle));
        return call(*static_cast<IO::gzip::File*>(handle));
    } catch (const IO::exception&) {
        throw;
    } catch (const System::exception& error) {
        throw IO::exception(error.what(), 1);
    }
}

}  // namespace

File::File(const std::string& path, mode_t mode) : File(path, mode, back_end_for(path)) {}

File::File(const std::string& path, mode_t mode, Back_end back_end)
    : handle(nullptr), kind(back_end), mode(mode), closed(false), path(path) {
    // A directory opens as a stream (and zlib and libbz2 open it too) but can
    // never be read: refuse it here rather than let it look like data.
    if (mode == IO::read && is_directory(path)) open_error(path, mode);
    switch (kind) {
        case Back_end::bzip2:
            handle = open_compressed<IO::bzip2::File>(path, mode);
            return;
        case Back_end::gzip:
            handle = open_compressed<IO::gzip::File>(path, mode);
            return;
        case Back_end::plain:
            break;
    }
    if (mode == IO::read) {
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

void File::set_threads(unsigned count) noexcept {
    if (!closed && kind == Back_end::bzip2)
        static_cast<IO::bzip2::File*>(handle)->set_threads(count);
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

    if (kind != Back_end::plain) {
        const unsigned int got =
            on_compressed(kind, handle, [&](auto& back_end) { return back_end.read(buffer, length); });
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

    if (kind != Back_end::plain) {
        on_compressed(kind, handle, [&](auto& back_end) { back_end.write(buffer, length); });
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
    if (kind != Back_end::plain) {
        // close() never throws, so neither does this.
        return on_compressed(kind, handle, [](auto& back_end) noexcept {
            const bool ok = back_end.close();
            delete &back_end;
            return ok;
        });
    }
    if (mode == IO::read) {
        delete static_cast<Plain_input*>(handle);
        return true;
    }
    auto* stream = static_cast<std::ofstream*>(handle);
    stream->close();
    const bool ok = !stream->fail();
    delete stream;
    return ok;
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
