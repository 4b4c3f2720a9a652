// Text conversions of the calendar date.
//
// value_converter<date> reads an ISO 8601 calendar date, "YYYY-MM-DD", on its
// own or as the date part of a date-time ("YYYY-MM-DDThh:mm:ss...", also
// with a blank in place of the "T"; the time part is not read). Anything
// else, and a date that does not exist in the calendar, is an invalid value.
#pragma once

#include <cstddef>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/datetime.h>

namespace lumo::core::v0 {

template <>
struct value_converter<date> {
    static int make_value(date& out, const char* text, std::size_t size);
};

}  // namespace lumo::core::v0
