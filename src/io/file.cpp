#include "io/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "io/descriptor.h"
#include "io/descriptor_source.h"
#include "io/exception.h"
#include "io/follow_source.h"
#include "io/head_source.h"
#include "io/held_lock.h"
#include "io/interrupt_check.h"
#include "io/make_decoder.h"
#include "io/make_encoder.h"
#include "io/plain_decoder.h"
#include "io/plain_encoder.h"
#include "io/replay_source.h"
#include "system/exception.h"

namespace IO {

namespace {

const char* const standard_input_name = "standard input";
const char* const standard_output_name = "standard output";

[[noreturn]] void open_error(const std::string& path, mode_t mode, int error) {
    throw IO::exception("IO::File::File()", "IO error", file_open_error_text(path, mode, error), 1);
}

const char* opening_operation(Back_end back_end) noexcept {
    switch (back_end) {
        case Back_end::gzip:
            return "IO::gzip::File::File()";
        case Back_end::bzip2:
            return "IO::bzip2::File::File()";
        case Back_end::zstd:
            return "IO::zstd::File::File()";
        case Back_end::xz:
            return "IO::xz::File::File()";
        case Back_end::lz4:
            return "IO::lz4::File::File()";
        case Back_end::plain:
            break;
    }
    return "IO::File::File()";
}

// A compressed back end names itself when the file cannot be opened.
[[noreturn]] void back_end_open_error(Back_end back_end, const std::string& path, mode_t mode,
                                      int error) {
    throw IO::exception(opening_operation(back_end), "IO error", open_error_text(path, mode, error),
                        1);
}

// The descriptor for `path` in `mode`, or -1 with errno set.
int open_descriptor(const std::string& path, mode_t mode) {
    if (is_standard_stream(path))
        return ::fcntl(mode == IO::read ? STDIN_FILENO : STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (mode == IO::read) {
        // A FIFO waits here for its writer.
        int opened = -1;
        while ((opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR &&
               !is_interrupted()) {
        }
        return opened;
    }
    const int how = mode == IO::append ? O_APPEND : O_TRUNC;
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0666);
}

// Runs `call`; the back ends' own failures leave as IO::exception with their
// text unchanged.
template <class Call>
auto passing_on(Call&& call) {
    try {
        return call();
    } catch (const IO::exception&) {
        throw;
    } catch (const System::exception& error) {
        throw IO::exception(error.what(), 1);
    }
}

// A followed file's source, read through another that the file replaces
// at each restart (a new detection).
class Source_ref : public Byte_source {
public:
    explicit Source_ref(Byte_source& source) noexcept : source(source) {}
    std::size_t read(unsigned char* buffer, std::size_t max) override {
        return source.read(buffer, max);
    }
    std::uint64_t get_offset() const noexcept override { return source.get_offset(); }
    bool would_wait() override { return source.would_wait(); }

private:
    Byte_source& source;
};

}  // namespace

bool is_standard_stream(const std::string& path) noexcept {
    return path == "-";
}

File::File(const std::string& path, mode_t mode) : File(path, mode, back_end_for(path)) {}

File::File(const std::string& path, Back_end_choice format)
    : File(path, IO::read, format.back_end, format.detect, nullptr, std::nullopt, nullptr) {}

File::File(const std::string& path, Back_end_choice format, const Snapshot& snapshot)
    : File(path, IO::read, format.back_end, format.detect, &snapshot, std::nullopt, nullptr) {}

File::File(const std::string& path, Back_end_choice format, const Follow& follow)
    : File(path, IO::read, format.back_end, format.detect, nullptr, std::nullopt, &follow) {}

File::File(const std::string& path, mode_t mode, Back_end back_end, std::optional<int> level)
    : File(path, mode, back_end, false, nullptr, level, nullptr) {}

File::File(const std::string& path, mode_t mode, Back_end back_end, bool detect,
           const Snapshot* earlier, std::optional<int> level, const Follow* follow)
    : mode(mode),
      closed(false),
      path(!is_standard_stream(path) ? path
           : mode == IO::read        ? standard_input_name
                                     : standard_output_name),
      input_size(0),
      closed_offset(0) {
    const bool standard = is_standard_stream(path);
    if (mode != IO::read && detect)
        throw IO::exception(
            "IO::File::File()", "Logical error",
            "Attempt to detect the format of " + this->path + " in " + mode_name(mode) + " mode",
            1);
    if (standard && mode != IO::read && back_end != Back_end::plain)
        throw IO::exception("IO::File::File()", "Logical error",
                            "Attempt to open " + this->path + " with a compressed back end", 1);
    if (mode != IO::read) {
        encoder = passing_on([&] { return make_encoder(back_end, path, mode, level); });
        if (encoder) return;
        Descriptor descriptor(open_descriptor(path, mode));
        if (!descriptor) open_error(this->path, mode, errno);
        encoder = std::make_unique<Plain_encoder>(std::move(descriptor), this->path);
        return;
    }
    Descriptor descriptor(follow != nullptr && !standard ? open_followed(path, *follow)
                                                         : open_descriptor(path, mode));
    if (!descriptor) {
        if (back_end == Back_end::plain) open_error(this->path, mode, errno);
        back_end_open_error(back_end, path, mode, errno);
    }
    std::uint64_t limit = Descriptor_source::unlimited;
    struct stat status;
    if (::fstat(descriptor.get(), &status) == 0) {
        // A directory opens but can never be read: refuse it here rather
        // than let it look like data.
        if (S_ISDIR(status.st_mode)) open_error(this->path, mode, EISDIR);
        if (earlier != nullptr && (static_cast<std::uint64_t>(status.st_dev) != earlier->device ||
                                   static_cast<std::uint64_t>(status.st_ino) != earlier->inode))
            throw IO::exception("IO::File::File()", "IO error",
                                "Cannot open [" + this->path +
                                    "] in read mode: it was replaced after it was first opened",
                                1);
        if (follow != nullptr && S_ISREG(status.st_mode)) {
            Follow how = *follow;
            // Standard input has no path to follow.
            if (standard) how.by = Follow::By::descriptor;
            followed =
                std::make_unique<Follow_source>(std::move(descriptor), path, this->path, how);
            detected = detect;
            source = std::make_unique<Source_ref>(*followed);
            if (detect) back_end = detect_followed();
            open_reading(back_end, detect);
            return;
        }
        if (S_ISREG(status.st_mode)) {
            input_size = earlier != nullptr ? earlier->size
                                            : snapshot_size(descriptor.get(), this->path, status);
            if (!standard)
                snapshot = Snapshot{static_cast<std::uint64_t>(status.st_dev),
                                    static_cast<std::uint64_t>(status.st_ino), input_size};
            // Standard input may stand past the start of its file.
            const off_t at = standard ? ::lseek(descriptor.get(), 0, SEEK_CUR) : 0;
            if (at > 0) input_size -= std::min(input_size, static_cast<std::uint64_t>(at));
            // Pseudo-files (/proc) report 0 whatever they hold.
            if (input_size != 0) limit = input_size;
        }
    }
    source = std::make_unique<Descriptor_source>(std::move(descriptor), limit);
    if (detect) {
        auto replay =
            passing_on([&] { return std::make_unique<Replay_source>(std::move(source)); });
        back_end = replay->detect();
        source = std::move(replay);
    }
    open_reading(back_end, detect);
}

File::File(std::unique_ptr<Byte_source> source, Back_end back_end, const std::string& name)
    : source(std::move(source)),
      mode(IO::read),
      closed(false),
      path(name),
      input_size(0),
      closed_offset(0) {
    open_reading(back_end, false);
}

File::File(std::unique_ptr<Byte_source> source, Back_end_choice format, const std::string& name)
    : mode(IO::read), closed(false), path(name), input_size(0), closed_offset(0) {
    Back_end back_end = format.back_end;
    if (format.detect) {
        auto replay =
            passing_on([&] { return std::make_unique<Replay_source>(std::move(source)); });
        back_end = replay->detect();
        source = std::move(replay);
    }
    this->source = std::move(source);
    open_reading(back_end, format.detect);
}

// From the first bytes the file holds, not a whole detection's worth.
Back_end File::detect_followed() {
    followed->set_peeking(true);
    auto replay = passing_on([&] { return std::make_unique<Replay_source>(std::move(source)); });
    followed->set_peeking(false);
    const Back_end back_end = replay->detect();
    source = std::move(replay);
    return back_end;
}

void File::open_reading(Back_end back_end, bool detected) {
    read_as = back_end;
    // A back end the caller named may meet data of another kind: its first
    // bytes will say which.
    if (back_end != Back_end::plain && !detected) {
        auto kept = std::make_unique<Head_source>(std::move(source));
        head = kept.get();
        source = std::move(kept);
    }
    decoder = make_decoder(back_end, *source, path);
    if (followed) decoder->set_follow();
    // skip() passes over plain bytes without decoding them.
    if (back_end == Back_end::plain) plain = static_cast<Plain_decoder*>(decoder.get());
}

File::~File() {
    close();
}

void File::set_threads(unsigned count) noexcept {
    // One thread is the caller's: the decoders then start none. A followed
    // file is decoded unit by unit as its bytes come, on the caller's thread.
    if (!closed && decoder) decoder->set_threads(count > 1 && !followed ? count : 0);
    threads = count;
    threads_set = true;
}

void File::set_checkpoints(std::vector<Resume_point> points) {
    if (mode == IO::read && !closed && decoder && !followed && resumed_at == 0)
        decoder->set_checkpoints(std::move(points));
}

bool File::set_unit_listener(Unit_listener* listener) noexcept {
    if (mode != IO::read || closed || !decoder) return false;
    placed.to = listener;
    return decoder->set_unit_listener(listener != nullptr ? &placed : nullptr);
}

void File::resume(const Resume_point& point) {
    check_reading("IO::File::resume()");
    plain = nullptr;
    decoder.reset();
    const std::uint64_t first = point.first_byte();
    const std::uint64_t passed = passing_on([&] { return source->skip(first); });
    if (passed != first)
        throw IO::exception("IO::File::resume()", "IO error",
                            "Cannot resume [" + path + "] at stored offset " +
                                std::to_string(first) + ": the data ends at " +
                                std::to_string(passed),
                            1);
    resumed_at = first;
    placed.stored = first;
    placed.decoded = point.decoded;
    // The data was read as this back end to its end when the index was
    // made: its first bytes have nothing to show.
    head = nullptr;
    decoder = make_decoder(read_as, *source, path);
    if (read_as == Back_end::plain) plain = static_cast<Plain_decoder*>(decoder.get());
    if (threads_set) set_threads(threads);
    if (placed.to != nullptr) decoder->set_unit_listener(&placed);
    if (point.inside && !passing_on([&] { return decoder->resume_inside(point); }))
        throw IO::exception("IO::File::resume()", "Logical error",
                            "Attempt to resume [" + path + "] inside a unit of its format", 1);
}

void File::restart() {
    check_reading("IO::File::read()");
    if (!followed) return;
    plain = nullptr;
    head = nullptr;
    decoder.reset();
    source.reset();
    followed->restart();
    source = std::make_unique<Source_ref>(*followed);
    open_reading(detected ? detect_followed() : read_as, detected);
    decoder->set_threads(0);
    if (salvaging) decoder->set_salvage(unverified);
}

void File::refuse_reading(const char* operation) const {
    // Any mode but read holds an encoder: never read it.
    if (mode != IO::read)
        throw IO::exception(operation, "Logical error",
                            std::string("Attempt to call read() in ") + mode_name(mode) + " mode",
                            1);
    throw IO::exception(operation, "Logical error", "Attempt to call read() on already closed file",
                        1);
}

void File::read(unsigned char* buffer, unsigned int length) {
    check_reading("IO::File::read()");
    if (length == 0) return;
    const std::size_t got = passing_on([&] { return decoder->read(buffer, length); });
    if (got == 0) throw IO::exception("File completed", 0);
}

const unsigned char* File::decoder_view(unsigned int length) noexcept {
    return decoder->view(length);
}

const unsigned char* File::decoder_peek(std::size_t& size) noexcept {
    return decoder->peek(size);
}

std::optional<Back_end> File::get_shown_back_end() const noexcept {
    if (head == nullptr) return std::nullopt;
    const unsigned char* bytes = head->get_head();
    const std::size_t size = head->get_head_size();
    // Four bytes decide every magic; skippable frames at the start need
    // what follows them.
    const std::uint64_t needed = detection_length(bytes, size);
    if (size < 4 || (needed > 6 && size < needed)) return std::nullopt;
    const Back_end shown = detect_compressed(bytes, size).value_or(Back_end::plain);
    if (shown == read_as) return std::nullopt;
    return shown;
}

bool File::set_salvage(bool unverified) noexcept {
    salvaging = mode == IO::read && !closed && decoder && decoder->set_salvage(unverified);
    this->unverified = unverified;
    return salvaging;
}

std::uint64_t File::get_unverified_from() const noexcept {
    return decoder ? decoder->get_unverified_from() : Decoder::no_unverified;
}

std::uint64_t File::get_dropped() const noexcept {
    return decoder ? decoder->get_dropped() : 0;
}

bool File::failed_before_resume() const noexcept {
    return decoder && decoder->failed_before_resume();
}

std::size_t File::read_some(unsigned char* buffer, std::size_t length) {
    check_reading("IO::File::read()");
    if (length == 0) return 0;
    return passing_on([&] { return decoder->read(buffer, length); });
}

bool File::take_gap(Gap& gap) {
    check_reading("IO::File::read()");
    return passing_on([&] { return decoder->take_gap(gap); });
}

void File::skip(std::uint64_t count) {
    check_reading("IO::File::read()");
    if (count == 0) return;
    if (plain != nullptr) {
        const std::uint64_t done = plain->skip(count);
        if (done == count) return;
        if (done == 0) throw IO::exception("File completed", 0);
        throw data_end("IO::File::read()", short_read_text(done, count));
    }
    // A compressed back end decodes what it skips, into one buffer kept for
    // the next call: a walk skips every record.
    if (!scratch) scratch.reset(new unsigned char[scratch_size]);
    std::uint64_t done = 0;
    while (done < count) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(count - done, scratch_size));
        if (passing_on([&] { return decoder->read(scratch.get(), piece); }) == 0) break;
        done += piece;
    }
    if (done == count) return;
    if (done == 0) throw IO::exception("File completed", 0);
    throw data_end("IO::File::read()", short_read_text(done, count));
}

void File::check_writing(const char* call) const {
    if (mode == IO::read)
        throw IO::exception(
            "IO::File::write()", "Logical error",
            std::string("Attempt to call ") + call + " in " + mode_name(mode) + " mode", 1);
    if (closed)
        throw IO::exception("IO::File::write()", "Logical error",
                            std::string("Attempt to call ") + call + " on already closed file", 1);
}

void File::write(const unsigned char* buffer, unsigned int length) {
    check_writing("write()");
    if (length == 0) return;
    if (records) {
        if (length > record_left)
            throw IO::exception("IO::File::write()", "Logical error",
                                "Attempt to write " + std::to_string(length) + "B where " +
                                    std::to_string(record_left) + "B of the record are left",
                                1);
        record_left -= length;
    }
    passing_on([&] { encoder->write(buffer, length); });
}

void File::begin_record(std::uint64_t size) {
    check_writing("begin_record()");
    if (record_left != 0)
        throw IO::exception("IO::File::write()", "Logical error",
                            "Attempt to begin a record where " + std::to_string(record_left) +
                                "B of the last one are left",
                            1);
    passing_on([&] { encoder->begin_record(size); });
    records = true;
    record_left = size;
}

// Destroys the back end; returns false (errno telling why) when pending
// output could not be written out.
bool File::release() noexcept {
    if (closed) return true;
    closed_offset = get_input_offset();
    closed = true;
    bool ok = true;
    int error = 0;
    if (encoder) {
        errno = 0;
        ok = encoder->close();
        error = errno;
        encoder.reset();
    }
    plain = nullptr;
    head = nullptr;
    decoder.reset();
    source.reset();
    followed.reset();
    errno = error;
    return ok;
}

std::uint64_t File::get_input_offset() const noexcept {
    if (mode != IO::read) return 0;
    if (closed || !decoder) return closed_offset;
    return resumed_at + decoder->get_input_offset();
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
