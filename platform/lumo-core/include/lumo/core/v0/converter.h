// Text-to-value conversion and the failures of conversions.
//
// value_converter<T>::make_value(T& out, const char* text, std::size_t size)
// reads the value of T from text (size bytes, no terminator needed) and
// returns 0 when done, 2 for an invalid parameter or 3 for an invalid value;
// out is left unchanged on failure. Libraries specialise it for their types,
// as they specialise chars_converter (text_formatter.h) for the other way.
#pragma once

#include <cstddef>
#include <string_view>

#include <lumo/core/v0/result.h>

namespace lumo::core::v0 {

template <typename T>
struct value_converter;

// Results of make_value and make_chars.
enum converter_status : int {
    converter_done = 0,
    converter_buffer_too_small = 1,
    converter_invalid_parameter = 2,
    converter_invalid_value = 3,
};

// value_converter<T>::make_value over a string view.
template <typename T>
int make_value(T& out, std::string_view text) {
    return value_converter<T>::make_value(out, text.data(), text.size());
}

// Codes: 1 invalid parameter (a converter result 2), 2 invalid value (a
// converter result 3).
class converter_result_category final : public result::category {
public:
    static const converter_result_category& instance();
    const char* name() const noexcept override;
    const char* message(int code) const noexcept override;

private:
    converter_result_category() = default;
};

}  // namespace lumo::core::v0
