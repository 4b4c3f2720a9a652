#include <tovra/network/brisel/wire.h>

namespace TOVRA::Network::Brisel::wire {

namespace {
constexpr std::uint32_t kNullTime = 0xFFFFFFFFu;
constexpr std::uint32_t kMsecsPerDay = 86400000u;
constexpr std::int32_t kMaxOffsetSeconds = 18 * 3600;
}  // namespace

void Codec<QString>::encode(Writer& w, const QString& v) {
    const QByteArray utf8 = v.toUtf8();
    w.putBlock(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

bool Codec<QString>::decode(Reader& r, QString& v) {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    if (!r.getBlock(p, n)) return false;
    v = QString::fromUtf8(reinterpret_cast<const char*>(p), static_cast<int>(n));
    return true;
}

// A date is year (i16), month (u8), day (u8); all zero is the null date.
void Codec<QDate>::encode(Writer& w, const QDate& v) {
    if (!v.isValid()) {
        w.putUnsigned(std::uint32_t(0));
        return;
    }
    w.putUnsigned(static_cast<std::uint16_t>(static_cast<std::int16_t>(v.year())));
    w.putUnsigned(static_cast<std::uint8_t>(v.month()));
    w.putUnsigned(static_cast<std::uint8_t>(v.day()));
}

bool Codec<QDate>::decode(Reader& r, QDate& v) {
    std::uint16_t year = 0;
    std::uint8_t month = 0, day = 0;
    if (!r.getUnsigned(year) || !r.getUnsigned(month) || !r.getUnsigned(day)) return false;
    if (year == 0 && month == 0 && day == 0) {
        v = QDate();
        return true;
    }
    const QDate d(static_cast<std::int16_t>(year), month, day);
    if (!d.isValid()) return r.fail();
    v = d;
    return true;
}

// A time is milliseconds since midnight (u32); 0xFFFFFFFF is the null time.
void Codec<QTime>::encode(Writer& w, const QTime& v) {
    w.putUnsigned(v.isValid() ? static_cast<std::uint32_t>(v.msecsSinceStartOfDay()) : kNullTime);
}

bool Codec<QTime>::decode(Reader& r, QTime& v) {
    std::uint32_t ms = 0;
    if (!r.getUnsigned(ms)) return false;
    if (ms == kNullTime) {
        v = QTime();
        return true;
    }
    if (ms >= kMsecsPerDay) return r.fail();
    v = QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms));
    return true;
}

// A date-time is its local date, its local time and its offset from UTC in
// seconds (i32); the null date-time has a null date and a null time.
void Codec<QDateTime>::encode(Writer& w, const QDateTime& v) {
    if (!v.isValid()) {
        Codec<QDate>::encode(w, QDate());
        Codec<QTime>::encode(w, QTime());
        w.putUnsigned(std::uint32_t(0));
        return;
    }
    Codec<QDate>::encode(w, v.date());
    Codec<QTime>::encode(w, v.time());
    w.putUnsigned(static_cast<std::uint32_t>(v.offsetFromUtc()));
}

bool Codec<QDateTime>::decode(Reader& r, QDateTime& v) {
    QDate date;
    QTime time;
    std::uint32_t offset = 0;
    if (!Codec<QDate>::decode(r, date) || !Codec<QTime>::decode(r, time) || !r.getUnsigned(offset)) return false;
    const auto seconds = static_cast<std::int32_t>(offset);
    if (date.isNull() && time.isNull()) {
        if (seconds != 0) return r.fail();
        v = QDateTime();
        return true;
    }
    if (date.isNull() || time.isNull() || seconds > kMaxOffsetSeconds || seconds < -kMaxOffsetSeconds) return r.fail();
    v = QDateTime(date, time, Qt::OffsetFromUTC, seconds);
    return true;
}

// A CNPJ is its number (u64); 0 is the empty CNPJ. A number that is not a
// valid CNPJ decodes as the empty one, so that the request reaches its
// process and is answered there.
void Codec<tovra::core::cnpj>::encode(Writer& w, const tovra::core::cnpj& v) { w.putUnsigned(v.to_number()); }

bool Codec<tovra::core::cnpj>::decode(Reader& r, tovra::core::cnpj& v) {
    std::uint64_t value = 0;
    if (!r.getUnsigned(value)) return false;
    v = tovra::core::cnpj();
    if (value != 0) v.set_cnpj(value);
    return true;
}

}  // namespace TOVRA::Network::Brisel::wire
