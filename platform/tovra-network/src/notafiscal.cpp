#include <tovra/network/brisel/notafiscal.h>

#include <QDate>

namespace TOVRA::Network::Brisel::wire {

namespace {
constexpr std::uint32_t kNullTime = 0xFFFFFFFFu;
constexpr std::int64_t kMsecsPerDay = 86400000;
constexpr std::int32_t kMaxOffsetSeconds = 18 * 3600;
}  // namespace

void Codec<lumo::core::v0::datetime>::encode(Writer& w, const lumo::core::v0::datetime& v) {
    if (v.is_empty()) {
        w.putUnsigned(std::uint32_t(0));
        w.putUnsigned(kNullTime);
        w.putUnsigned(std::uint32_t(0));
        return;
    }
    const auto& d = v.get_date();
    w.putUnsigned(static_cast<std::uint16_t>(static_cast<std::int16_t>(d.get_year())));
    w.putUnsigned(static_cast<std::uint8_t>(d.get_month()));
    w.putUnsigned(static_cast<std::uint8_t>(d.get_day()));
    w.putUnsigned(static_cast<std::uint32_t>(v.get_time().to_milliseconds()));
    w.putUnsigned(static_cast<std::uint32_t>(v.get_offset()));
}

bool Codec<lumo::core::v0::datetime>::decode(Reader& r, lumo::core::v0::datetime& v) {
    std::uint16_t year = 0;
    std::uint8_t month = 0, day = 0;
    std::uint32_t ms = 0, offset = 0;
    if (!r.getUnsigned(year) || !r.getUnsigned(month) || !r.getUnsigned(day) || !r.getUnsigned(ms) ||
        !r.getUnsigned(offset))
        return false;
    const auto seconds = static_cast<std::int32_t>(offset);
    if (year == 0 && month == 0 && day == 0 && ms == kNullTime) {
        if (seconds != 0) return r.fail();
        v = lumo::core::v0::datetime();
        return true;
    }
    const int y = static_cast<std::int16_t>(year);
    if (!QDate(y, month, day).isValid() || ms >= kMsecsPerDay || seconds > kMaxOffsetSeconds ||
        seconds < -kMaxOffsetSeconds)
        return r.fail();
    const lumo::core::v0::time t(static_cast<int>(ms / 3600000), (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
    v = lumo::core::v0::datetime(lumo::core::v0::date(day, month, y), t, seconds);
    return true;
}

}  // namespace TOVRA::Network::Brisel::wire
