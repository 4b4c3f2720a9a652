// Text conversions of the calendar date and of the date-time.
//
// value_converter<date> reads an ISO 8601 calendar date, "YYYY-MM-DD", on its
// own or as the date part of a date-time ("YYYY-MM-DDThh:mm:ss...", also
// with a blank in place of the "T"; the time part is not read). Anything
// else, and a date that does not exist in the calendar, is an invalid value.
//
// A date-time's text is the NF-e form "AAAA-MM-DDThh:mm:ss+hh:mm" (or "-hh:mm"):
// its own date and time fields and its offset, seconds without a fraction.
// chars_converter<datetime> writes it (make_text gives it as a std::string);
// an empty value, a year outside 0..9999, a field outside its range or an
// offset that is not a whole number of minutes within 23:59 is an invalid
// value. value_converter<datetime> reads it, and also what the tax
// authorities send back: a fraction of a second (milliseconds kept) and "Z"
// for offset 0.
#pragma once

#include <cstddef>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/text_formatter.h>

namespace lumo::core::v0 {

template <>
struct value_converter<date> {
    static int make_value(date& out, const char* text, std::size_t size);
};

template <>
struct value_converter<datetime> {
    static int make_value(datetime& out, const char* text, std::size_t size);
};

template <>
struct chars_converter<datetime> {
    static int make_chars(char* buffer, std::size_t& size, const datetime& value);
};

}  // namespace lumo::core::v0
