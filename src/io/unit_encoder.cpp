#include "io/unit_encoder.h"

#include <algorithm>
#include <cstring>

#include "io/exception.h"
#include "io/unit_mark.h"
#include "system/exception.h"

namespace IO {

Unit_encoder::Unit_encoder(const std::string& path, mode_t mode, const char* format,
                           const unsigned char* mark, std::size_t mark_size, std::size_t unit)
    : file(path, mode, format_operation(format, "File()").c_str()),
      unit(std::max<std::size_t>(unit, 1)),
      format(format),
      mark(mark),
      mark_size(mark_size) {}

Unit_encoder::~Unit_encoder() = default;

void Unit_encoder::fail(const std::string& text, long code) {
    failed = true;
    throw System::exception(format_operation(format, "write()"), "IO error",
                            write_error_text(file.get_path(), text, code));
}

void Unit_encoder::put(const unsigned char* bytes, std::size_t size) {
    if (size == 0) return;
    const int error = file.write(bytes, size);
    if (error != 0) fail(std::strerror(error), error);
}

void Unit_encoder::write(const unsigned char* buffer, std::size_t length) {
    if (length == 0) return;
    if (closed || failed) fail("file already closed", -1);
    encode(buffer, length);
}

void Unit_encoder::begin_record(std::uint64_t size) {
    if (closed || failed) fail("file already closed", -1);
    records = true;
    if (in_unit && unit_mark::starts_unit(held, size, unit)) end_unit();
    if (in_unit) return;
    put(mark, mark_size);
    begin_unit(size);
}

bool Unit_encoder::close() noexcept {
    if (closed) return true;
    closed = true;
    bool good = !failed;
    if (good) {
        try {
            good = finish();
        } catch (...) {
            good = false;
        }
    }
    if (file.close() != 0) good = false;
    return good;
}

}  // namespace IO
