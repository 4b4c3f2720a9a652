#include <lumo/core/v0/datetime_converter.h>

#include <cstdio>
#include <cstring>

namespace lumo::core::v0 {

namespace {

bool digits(const char* text, std::size_t count, unsigned& out) {
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    out = v;
    return true;
}

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(unsigned month, unsigned year) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

bool valid_date(unsigned day, unsigned month, int year) {
    return year >= 0 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(month, static_cast<unsigned>(year));
}

bool valid_time(int hour, unsigned minute, unsigned second, unsigned milliseconds) {
    return hour >= 0 && hour <= 23 && minute <= 59 && second <= 59 && milliseconds <= 999;
}

constexpr int kMaxOffset = 23 * 3600 + 59 * 60;

// "+hh:mm" or "-hh:mm" at text; the offset in seconds.
bool read_offset(const char* text, int& offset) {
    if (text[0] != '+' && text[0] != '-') return false;
    unsigned hours = 0, minutes = 0;
    if (!digits(text + 1, 2, hours) || text[3] != ':' || !digits(text + 4, 2, minutes) || minutes > 59) return false;
    const int seconds = static_cast<int>(hours * 3600 + minutes * 60);
    offset = text[0] == '-' ? -seconds : seconds;
    return true;
}

}  // namespace

int value_converter<date>::make_value(date& out, const char* text, std::size_t size) {
    if (text == nullptr) return converter_invalid_parameter;
    if (size < 10 || text[4] != '-' || text[7] != '-') return converter_invalid_value;
    if (size > 10 && text[10] != 'T' && text[10] != ' ') return converter_invalid_value;
    unsigned year = 0, month = 0, day = 0;
    if (!digits(text, 4, year) || !digits(text + 5, 2, month) || !digits(text + 8, 2, day))
        return converter_invalid_value;
    if (year == 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(month, year))
        return converter_invalid_value;
    out = date(day, month, static_cast<int>(year));
    return converter_done;
}

int value_converter<datetime>::make_value(datetime& out, const char* text, std::size_t size) {
    if (text == nullptr) return converter_invalid_parameter;
    if (size < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return converter_invalid_value;
    date d;
    if (value_converter<date>::make_value(d, text, 10) != converter_done) return converter_invalid_value;
    unsigned hour = 0, minute = 0, second = 0;
    if (!digits(text + 11, 2, hour) || !digits(text + 14, 2, minute) || !digits(text + 17, 2, second))
        return converter_invalid_value;
    std::size_t pos = 19;
    unsigned milliseconds = 0;
    if (text[pos] == '.') {
        std::size_t places = 0;
        for (++pos; pos < size && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++places)
            if (places < 3) milliseconds = milliseconds * 10 + static_cast<unsigned>(text[pos] - '0');
        if (places == 0) return converter_invalid_value;
        for (; places < 3; ++places) milliseconds *= 10;
    }
    int offset = 0;
    if (pos + 1 == size && text[pos] == 'Z') {
    } else if (pos + 6 != size || !read_offset(text + pos, offset) || offset > kMaxOffset || offset < -kMaxOffset) {
        return converter_invalid_value;
    }
    if (!valid_time(static_cast<int>(hour), minute, second, milliseconds)) return converter_invalid_value;
    out = datetime(d, time(static_cast<int>(hour), minute, second, milliseconds), offset);
    return converter_done;
}

int chars_converter<datetime>::make_chars(char* buffer, std::size_t& size, const datetime& value) {
    if (buffer == nullptr) return converter_invalid_parameter;
    const date& d = value.get_date();
    const time& t = value.get_time();
    const int offset = value.get_offset();
    if (value.is_empty() || !valid_date(d.get_day(), d.get_month(), d.get_year()) ||
        !valid_time(t.get_hour(), t.get_minute(), t.get_second(), t.get_milliseconds()) || offset % 60 != 0 ||
        offset > kMaxOffset || offset < -kMaxOffset)
        return converter_invalid_value;
    constexpr std::size_t kLength = 25;  // AAAA-MM-DDThh:mm:ss+hh:mm
    if (size < kLength) {
        size = kLength;
        return converter_buffer_too_small;
    }
    const int magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02u:%02u%c%02d:%02d", d.get_year(), d.get_month(),
                  d.get_day(), t.get_hour(), t.get_minute(), t.get_second(), offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude % 3600 / 60);
    std::memcpy(buffer, text, kLength);
    size = kLength;
    return converter_done;
}

}  // namespace lumo::core::v0
