#include "io/back_end.h"

namespace IO {

Back_end back_end_for(const std::string& path) noexcept {
    if (path.size() <= 3) return Back_end::plain;
    if (path.compare(path.size() - 3, 3, "bz2") == 0) return Back_end::bzip2;
    if (path.compare(path.size() - 3, 3, ".gz") == 0) return Back_end::gzip;
    return Back_end::plain;
}

}  // namespace IO
