#pragma once

#include <cstdint>
#include <string>

#include "io/byte_source.h"
#include "io/descriptor.h"
#include "io/follow.h"

namespace IO {

// A regular file read as it grows (see IO::Follow): at its current end,
// read() waits for more, with inotify(7) where the file system gives it and
// a poll of at most a second otherwise, and returns 0 only once the process
// `follow.pid` names has ended and no byte is left. The fatal signals
// (System::fatal_signal_set()) are let in while it waits, should the
// reading thread hold them. Throws Follow_restart where the bytes read are
// no longer the file's, Read_failure for a failing read and for an
// interrupt (IO::is_interrupted()) while waiting.
class Follow_source : public Byte_source {
public:
    Follow_source(Descriptor descriptor, const std::string& path, const std::string& name,
                  Follow follow);
    ~Follow_source() override;

    std::size_t read(unsigned char* buffer, std::size_t max) override;
    std::uint64_t get_offset() const noexcept override { return offset; }

    // While on, the current end ends the data once some bytes were read: for
    // finding the format from the bytes there are (IO::Replay_source),
    // which would otherwise wait for a whole detection's worth.
    void set_peeking(bool on) noexcept { peeking = on; }

    // After a Follow_restart: the file from its start, or (following by
    // name) the file the path names now, waited for with `retry`. Throws
    // the opening's failure otherwise.
    void restart();

private:
    // At the current end: waits, and returns true when reading should go
    // on; false when the data has ended (the process followed is gone).
    bool at_end();
    void watch() noexcept;

    Descriptor descriptor;
    Descriptor notes;  // inotify, or none
    int watched = -1;
    std::string path;
    std::string name;  // as messages name it
    Follow follow;
    std::uint64_t start = 0;   // where the descriptor stood at first
    std::uint64_t offset = 0;  // bytes read since
    bool pending_truncation = false;
    bool peeking = false;
};

// Opens `path` to read, waiting while it cannot be opened when
// follow.retry (running follow.waiting before each wait when `reopening`
// after a rotation: nothing was read yet at first). -1 with errno set
// otherwise.
int open_followed(const std::string& path, const Follow& follow, bool reopening = false);

}  // namespace IO
