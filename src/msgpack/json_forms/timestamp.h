#pragma once

#include <cstddef>
#include <cstdint>

namespace Msgpack {
namespace timestamp {

// A timestamp extension's instant in the proleptic Gregorian calendar, UTC.
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
    std::uint32_t nanoseconds;
};

// The one rule for which ext -1 values JSON Lines shows as a date: `size`
// bytes at `data` are a valid timestamp (4, 8 or 12 bytes, nanoseconds at
// most 999999999) whose year is 0000 to 9999, the years RFC 3339 writes.
// Fills `time` and returns true then; false for any other ext -1.
bool decode(const unsigned char* data, std::size_t size, Civil& time) noexcept;

}  // namespace timestamp
}  // namespace Msgpack
