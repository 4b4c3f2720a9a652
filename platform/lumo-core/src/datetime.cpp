#include <lumo/core/v0/datetime.h>

#include <chrono>

namespace lumo::core::v0 {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 to a civil date (proleptic Gregorian), and back: the
// era-based algorithms, exact for every year an int holds.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

date civil_from_days(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return date(d, m, static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2)));
}

}  // namespace

datetime datetime::now() {
    using namespace std::chrono;
    return from_milliseconds_since_epoch(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

datetime datetime::from_milliseconds_since_epoch(std::int64_t milliseconds, int offset) {
    std::int64_t local = 0;
    if (__builtin_add_overflow(milliseconds, static_cast<std::int64_t>(offset) * 1000, &local)) return datetime();
    std::int64_t days = local / kMsPerDay;
    std::int64_t rest = local % kMsPerDay;
    if (rest < 0) {
        rest += kMsPerDay;
        --days;
    }
    const auto r = static_cast<unsigned>(rest);
    return datetime(civil_from_days(days), time(static_cast<int>(r / 3600000), r / 60000 % 60, r / 1000 % 60, r % 1000),
                    offset);
}

std::int64_t datetime::to_milliseconds_since_epoch() const noexcept {
    if (empty_) return 0;
    return days_from_civil(date_.get_year(), date_.get_month(), date_.get_day()) * kMsPerDay + time_.to_milliseconds() -
           static_cast<std::int64_t>(offset_) * 1000;
}

datetime datetime::to_offset(int offset) const {
    if (empty_) return datetime();
    return from_milliseconds_since_epoch(to_milliseconds_since_epoch(), offset);
}

}  // namespace lumo::core::v0
