#include <lumo/core/v0/datetime_converter.h>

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

}  // namespace lumo::core::v0
