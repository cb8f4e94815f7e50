#include "io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <memory>
#include <ostream>

#include "io/bzip2_file.h"
#include "io/exception.h"
#include "io/gzip_file.h"
#include "system/exception.h"

namespace IO {

namespace {

// Larger than the stream's default, so that small records cost no read(2).
constexpr std::size_t plain_buffer = std::size_t{128} << 10;

const char* const standard_input_name = "standard input";
const char* const standard_output_name = "standard output";

[[noreturn]] void open_error(const std::string& path, mode_t mode) {
    throw IO::exception("IO::File::File()", "IO error",
                        "Cannot open [" + path + "] in " + mode_name(mode) + " mode", 1);
}

using Descriptor_buffer = __gnu_cxx::stdio_filebuf<char>;

// Comes first among the plain streams' bases, so the buffer outlives the
// stream. Owns `fd` from the start, whether the buffer takes it or not.
struct Buffer_base {
    Buffer_base(int fd, std::ios::openmode mode) : buffer(fd, mode, plain_buffer) {
        if (!buffer.is_open()) ::close(fd);
    }
    Descriptor_buffer buffer;
};

// Plain data over a descriptor: a file opened here, or a duplicate of a
// standard stream's, so that closing never closes the standard stream.
class Plain_input : private Buffer_base, public std::istream {
public:
    explicit Plain_input(int fd) : Buffer_base(fd, std::ios::in), std::istream(&buffer) {}
    bool is_open() const { return buffer.is_open(); }
};

class Plain_output : private Buffer_base, public std::ostream {
public:
    explicit Plain_output(int fd) : Buffer_base(fd, std::ios::out), std::ostream(&buffer) {}
    bool is_open() const { return buffer.is_open(); }
    // Flushes and closes; false when pending output could not be written.
    bool close() { return buffer.close() != nullptr; }
};

// The descriptor for `path` in `mode`, or -1 with errno set.
int open_descriptor(const std::string& path, mode_t mode) {
    if (is_standard_stream(path))
        return ::fcntl(mode == IO::read ? STDIN_FILENO : STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (mode == IO::read) return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int how = mode == IO::append ? O_APPEND : O_TRUNC;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0666);
}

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

bool is_standard_stream(const std::string& path) noexcept {
    return path == "-";
}

File::File(const std::string& path, mode_t mode) : File(path, mode, back_end_for(path)) {}

File::File(const std::string& path, mode_t mode, Back_end back_end)
    : handle(nullptr),
      kind(back_end),
      mode(mode),
      closed(false),
      path(!is_standard_stream(path) ? path
           : mode == IO::read        ? standard_input_name
                                     : standard_output_name),
      input_size(0),
      plain_offset(0),
      closed_offset(0) {
    const bool standard = is_standard_stream(path);
    if (standard && kind != Back_end::plain)
        throw IO::exception("IO::File::File()", "Logical error",
                            "Attempt to open " + this->path + " with a compressed back end", 1);
    if (mode == IO::read) {
        struct stat status;
        const bool known =
            (standard ? ::fstat(STDIN_FILENO, &status) : ::stat(path.c_str(), &status)) == 0;
        // A directory opens as a stream (and zlib and libbz2 open it too) but
        // can never be read: refuse it here rather than let it look like data.
        if (known && S_ISDIR(status.st_mode)) open_error(this->path, mode);
        if (known && S_ISREG(status.st_mode)) {
            input_size = static_cast<std::uint64_t>(status.st_size);
            // Standard input may stand past the start of its file.
            const off_t at = standard ? ::lseek(STDIN_FILENO, 0, SEEK_CUR) : 0;
            if (at > 0) input_size -= std::min(input_size, static_cast<std::uint64_t>(at));
        }
    }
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
    const int fd = open_descriptor(path, mode);
    if (fd < 0) open_error(this->path, mode);
    if (mode == IO::read) {
        auto stream = std::make_unique<Plain_input>(fd);
        if (!stream->is_open()) open_error(this->path, mode);
        handle = stream.release();
        return;
    }
    auto stream = std::make_unique<Plain_output>(fd);
    if (!stream->is_open()) open_error(this->path, mode);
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
        const unsigned int got = on_compressed(
            kind, handle, [&](auto& back_end) { return back_end.read(buffer, length); });
        if (got == 0) throw IO::exception("File completed", 0);
        return;
    }

    auto* stream = static_cast<Plain_input*>(handle);
    errno = 0;
    stream->read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(length));
    if (!stream->fail()) {
        plain_offset += length;
        return;
    }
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

    auto* stream = static_cast<Plain_output*>(handle);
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
    closed_offset = get_input_offset();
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
    auto* stream = static_cast<Plain_output*>(handle);
    const bool ok = stream->close();
    delete stream;
    return ok;
}

std::uint64_t File::get_input_offset() const noexcept {
    if (mode != IO::read) return 0;
    if (closed || handle == nullptr) return closed_offset;
    switch (kind) {
        case Back_end::bzip2:
            return static_cast<const IO::bzip2::File*>(handle)->get_input_offset();
        case Back_end::gzip:
            return static_cast<const IO::gzip::File*>(handle)->get_input_offset();
        case Back_end::plain:
            break;
    }
    return plain_offset;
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
