#include "timestamp.h"

namespace Msgpack {
namespace timestamp {

namespace {

std::uint64_t read_big_endian(const unsigned char* data, unsigned size) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value = value << 8 | data[i];
    return value;
}

}  // namespace

bool decode(const unsigned char* data, std::size_t size, Civil& time) noexcept {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    if (size == 4) {
        seconds = static_cast<std::int64_t>(read_big_endian(data, 4));
    } else if (size == 8) {
        const std::uint64_t both = read_big_endian(data, 8);
        nanoseconds = static_cast<std::uint32_t>(both >> 34);
        seconds = static_cast<std::int64_t>(both & 0x3FFFFFFFFu);
    } else if (size == 12) {
        nanoseconds = static_cast<std::uint32_t>(read_big_endian(data, 4));
        seconds = static_cast<std::int64_t>(read_big_endian(data + 4, 8));
    } else {
        return false;
    }
    if (nanoseconds > 999999999u) return false;

    // Floor division, so that times before 1970 count back from a day's start.
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01, proleptic Gregorian calendar, in
    // 400-year eras of 146097 days counted from 0000-03-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t day_of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0 || year > 9999) return false;

    const auto u = [](std::int64_t value) { return static_cast<unsigned>(value); };
    time = Civil{year,
                 u(month),
                 u(day),
                 u(second_of_day / 3600),
                 u(second_of_day / 60 % 60),
                 u(second_of_day % 60),
                 nanoseconds};
    return true;
}

}  // namespace timestamp
}  // namespace Msgpack
