#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/back_end.h"
#include "io/byte_source.h"
#include "io/decoder.h"
#include "io/encoder.h"
#include "io/follow.h"
#include "io/gap.h"
#include "io/mode.h"
#include "io/resume_point.h"

namespace IO {

// The path "-" names standard input in read mode and standard output in the
// others; "./-" names a file. Messages name them "standard input" and
// "standard output". Standard output carries plain data only.
bool is_standard_stream(const std::string& path) noexcept;

class Head_source;
class Plain_decoder;
class Follow_source;

// A regular file as a reader first found it: which file, and how much of it
// was written when no writer was at work.
struct Snapshot {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};

// The one way to open a file. The back end is the one back_end_for() names
// for the path, unless the caller names it.
//
// Every exception leaving this class is an IO::exception. End of data is not a
// return value: read() throws "File completed" with is_error 0 when no byte at
// all is left; every real failure carries is_error 1.
class File {
public:
    // Throws IO::exception (is_error 1) when the file cannot be opened; a back
    // end's own message is passed on unchanged. A directory is refused in read
    // mode with "Cannot open [PATH] in read mode", whatever the back end.
    // A regular file is read up to its size once no writer holds its lock,
    // waited for unless this process holds the lock itself (IO::Held_lock);
    // an interrupt (IO::is_interrupted) ends the wait, or a FIFO's wait for
    // its writer, with "Cannot open [PATH] in read mode, error 4 (...)".
    File(const std::string& path, mode_t mode);
    // The same with the back end given: for a file that stands in for another
    // path (a staged copy) and must be stored the way that path will be read.
    // Standard output with a compressed back end is a "Logical error". In
    // write and append mode, `level` sets the compression level (see
    // make_encoder(); a "Logical error" outside level_range()).
    File(const std::string& path, mode_t mode, Back_end back_end,
         std::optional<int> level = std::nullopt);
    // Read mode with the format a user named: the back end given, or the one
    // the first bytes show (read ahead and handed to the back end again).
    File(const std::string& path, Back_end_choice format);
    // The same, opening again a file whose snapshot an earlier opening took:
    // the same bytes are read, without waiting for writers. A file removed
    // since fails as any missing file does; one replaced since is refused with "Cannot open [PATH]
    // in read mode: it was replaced after it was first opened".
    File(const std::string& path, Back_end_choice format, const Snapshot& snapshot);
    // Read mode, following the file as it grows (see IO::Follow): a regular
    // file is read past the size it had, with no lock taken and no snapshot,
    // and decoded on the caller's thread alone (set_threads() is ignored),
    // so that a unit is delivered once its last byte came and passed its
    // check. Its reading throws IO::Follow_restart where the file must be
    // read again from its start (restart()). Standard input, pipes and
    // terminals are read as without following. With follow.retry a path
    // that cannot be opened is waited for.
    File(const std::string& path, Back_end_choice format, const Follow& follow);
    // Read mode over bytes from elsewhere (memory, a range of a file): the
    // back end is the one given, `name` names the data in messages.
    File(std::unique_ptr<Byte_source> source, Back_end back_end, const std::string& name);
    // The same with the format a user named: the back end given, or the one
    // the first bytes show, as for a path.
    File(std::unique_ptr<Byte_source> source, Back_end_choice format, const std::string& name);
    ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // How many threads decode a bzip2, xz or zstd file: 0 or 1 decode on the
    // caller's thread and start none, N > 1 start up to N threads of their
    // own (zstd counts the caller's among them, and starts none for 2: see
    // Decoder::set_threads()); the other back ends ignore it. Without a
    // call, the back end's default. Call before the first read.
    void set_threads(unsigned count) noexcept;

    // Before the first read, from the data's start: the places inside its
    // units that an index of this very data holds (see
    // Decoder::set_checkpoints()), for a gzip member to be decoded from
    // several of them at once on the threads set.
    void set_checkpoints(std::vector<Resume_point> points);

    // Before the first read: reads from `point` on instead of the start, a
    // fresh back end over the stored bytes from point.stored, with the
    // threads set before. The caller vouches that a unit starts there (an
    // index of this very data says so). Throws IO::exception (is_error 1)
    // when the data ends before point.stored.
    void resume(const Resume_point& point);

    // Before the first read after opening or resume(): see
    // Decoder::set_unit_listener(). After resume() the offsets told still
    // count from the start of the data.
    bool set_unit_listener(Unit_listener* listener) noexcept;

    // Salvage mode (see Decoder::set_salvage()), before the first read:
    // false when the back end cannot resume after damage. In salvage mode
    // records are read with read_some(), never read() or skip().
    // `unverified`: a unit that fails its check gives the bytes it decoded
    // before the failure (see Decoder::set_salvage()).
    bool set_salvage(bool unverified = false) noexcept;

    // Salvage mode: see Decoder::get_unverified_from().
    std::uint64_t get_unverified_from() const noexcept;

    // Strict mode, after a read failed: see Decoder::get_dropped().
    std::uint64_t get_dropped() const noexcept;
    // Strict mode, after a read failed: see Decoder::failed_before_resume().
    bool failed_before_resume() const noexcept;

    // Salvage mode: up to `length` bytes, the same checks as read(); fewer
    // where the decoded stream breaks at a gap or ends (take_gap() tells
    // which). Never "File completed": 0 is returned at the end. Otherwise,
    // read() with a count: `length`, or 0 where no byte at all was left;
    // anything else throws what read() throws.
    std::size_t read_some(unsigned char* buffer, std::size_t length);

    // Salvage mode, after a short read_some(): true with `gap` filled when
    // the stream goes on after a gap, false at the end of the data.
    bool take_gap(Gap& gap);

    // Delivers exactly `length` bytes or throws. Checks, in order: the mode
    // (read only), then closed, then a length of 0 (returns at once).
    // Bytes of a failing read may already stand in `buffer`.
    void read(unsigned char* buffer, unsigned int length);

    // The next `length` bytes in place, where the back end holds them all
    // decoded, checked and contiguous (see Decoder::view()): valid until the
    // next call of any member. Null, with nothing read, otherwise, and then
    // read() takes them. The same checks as read().
    const unsigned char* read_in_place(unsigned int length) {
        check_reading("IO::File::read()");
        return decoder_view(length);
    }

    // Every byte read_in_place() could hand out now, `size` of them, not
    // taken (0 where it would hand out none). The same checks as read().
    const unsigned char* peek_in_place(std::size_t& size) {
        check_reading("IO::File::read()");
        return decoder_peek(size);
    }

    // Moves `count` bytes forward without delivering them, as read() would
    // (the same checks and errors), but seeking over a plain regular file.
    // "File completed" only when no byte at all was left; fewer than `count`
    // left is an error.
    void skip(std::uint64_t count);

    // Whether the data is read plain: skip() then passes over bytes without
    // decoding them, a seek where they are not buffered yet.
    bool is_plain() const noexcept { return plain != nullptr; }

    // Read mode: the back end reading the data (plain in the other modes).
    Back_end get_back_end() const noexcept { return read_as; }

    // Read mode: the back end the first stored bytes show (detect_compressed(),
    // plain for none) when they show another than the compressed back end the
    // caller named for them; nothing when they agree, when the back end was
    // plain or found from them, or while too few were read to tell.
    std::optional<Back_end> get_shown_back_end() const noexcept;

    // Writes all `length` bytes or throws. Checks the mode (write or append),
    // then closed; a length of 0 writes nothing.
    void write(const unsigned char* buffer, unsigned int length);

    // A record of `size` bytes, its length field included, begins with the
    // next byte written: compressed files then begin every unit with a
    // record (see Encoder::begin_record()). Once a record was announced,
    // every byte written must belong to one. The checks of write(), then a
    // "Logical error" ("IO::File::write()") when the record announced last
    // is not written whole; write() throws the same for bytes past it.
    void begin_record(std::uint64_t size);

    // Whether reading follows the file (the constructor above, on a regular
    // file).
    bool is_following() const noexcept { return followed != nullptr; }

    // After IO::Follow_restart: the file (or, following by name, the file
    // its path names now) from its start, through a new back end set as
    // the old one was (format detected again, salvage mode). Throws the
    // opening's failure.
    void restart();

    // Closes the file and destroys the back end; later calls do nothing.
    // Reports nothing: pending plain output that cannot be written is lost,
    // so a writer that must know calls write() for everything and then
    // close_checked().
    void close() noexcept;

    // Like close(), but throws IO::exception when the data written could not
    // be flushed to the file. The file is closed either way.
    void close_checked();

    // Read mode: bytes of the stored file consumed so far (compressed bytes
    // for a compressed file; for bzip2, as far as libbz2 has read ahead),
    // counted from the start of the data even after resume().
    // 0 in the other modes.
    std::uint64_t get_input_offset() const noexcept;

    // Read mode: the size of the stored file when it is a regular file, as
    // it was at opening; 0 otherwise (a pipe, a terminal, the other modes).
    std::uint64_t get_input_size() const noexcept { return input_size; }

    // Read mode: the snapshot of a regular file named by its path, which the
    // constructor above opens again; nothing for standard input, pipes and
    // the other modes, which must stay open to be read.
    const std::optional<Snapshot>& get_snapshot() const noexcept { return snapshot; }

    // The name messages use ("standard input" for "-").
    const std::string& get_name() const noexcept { return path; }

private:
    File(const std::string& path, mode_t mode, Back_end back_end, bool detect,
         const Snapshot* earlier, std::optional<int> level, const Follow* follow);
    bool release() noexcept;
    const unsigned char* decoder_view(unsigned int length) noexcept;
    const unsigned char* decoder_peek(std::size_t& size) noexcept;
    // Inline: the record reader calls it for every length field and payload.
    void check_reading(const char* operation) const {
        if (mode != IO::read || closed) refuse_reading(operation);
    }
    [[noreturn]] void refuse_reading(const char* operation) const;
    void check_writing(const char* call) const;
    void open_reading(Back_end back_end, bool detected);
    Back_end detect_followed();

    // Read mode: a followed file's bytes, which `source` reads (through a
    // detection) while it is followed; then the bytes, then the back end
    // reading them (destroyed first).
    std::unique_ptr<Follow_source> followed;
    bool detected = false;    // the back end was found from the first bytes
    bool salvaging = false;   // set_salvage() succeeded
    bool unverified = false;  // and was asked to deliver unverified bytes
    std::unique_ptr<Byte_source> source;
    std::unique_ptr<Decoder> decoder;
    Plain_decoder* plain = nullptr;  // `decoder` when the file is plain
    Back_end read_as = Back_end::plain;
    Head_source* head = nullptr;  // in `source`, when the back end was named
    unsigned threads = 0;         // as set_threads() gave them, when given
    bool threads_set = false;
    std::uint64_t resumed_at = 0;  // the stored offset resume() started at
    // Tells a listener the offsets of the whole data after resume().
    struct Placed_listener : Unit_listener {
        Unit_listener* to = nullptr;
        std::uint64_t stored = 0;
        std::uint64_t decoded = 0;
        void unit_start(std::uint64_t at, std::uint64_t output) override {
            to->unit_start(stored + at, decoded + output);
        }
        void resume_point(Resume_point&& point) override {
            point.stored += stored;
            point.decoded += decoded;
            to->resume_point(std::move(point));
        }
        bool wants(std::uint64_t output) const noexcept override {
            return to->wants(decoded + output);
        }
    } placed;
    std::unique_ptr<Encoder> encoder;  // the other modes
    bool records = false;              // a record was announced
    std::uint64_t record_left = 0;     // bytes of it still to write
    mode_t mode;
    bool closed;
    std::string path;  // as messages name it
    std::uint64_t input_size;
    std::optional<Snapshot> snapshot;
    std::uint64_t closed_offset;  // get_input_offset() once closed
    static constexpr std::size_t scratch_size = std::size_t{1} << 16;
    std::unique_ptr<unsigned char[]> scratch;  // what skip() decodes and drops
};

}  // namespace IO
