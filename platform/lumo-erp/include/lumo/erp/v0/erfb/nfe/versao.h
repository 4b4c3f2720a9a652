// The NF-e/NFC-e layout version of a company. Version 1 (4.00) is the one
// whose NFC-e carries the key-query URL (urlChave).
#pragma once

#include <cstddef>
#include <cstdint>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/text_formatter.h>

namespace lumo::erp::v0::erfb::nfe {

enum class versao : std::int32_t {
    v3_10 = 0,
    v4_00 = 1,
};

// The layout text: "3.10" or "4.00"; "" for a value outside the enumeration.
const char* get_texto_versao(versao valor) noexcept;

}  // namespace lumo::erp::v0::erfb::nfe

namespace lumo::core::v0 {

// Writes "3.10" or "4.00"; a value outside the enumeration gives 3.
template <>
struct chars_converter<erp::v0::erfb::nfe::versao> {
    static int make_chars(char* buffer, std::size_t& size, const erp::v0::erfb::nfe::versao& value);
};

// Reads "3.10" or "4.00"; null text 2, any other text 3.
template <>
struct value_converter<erp::v0::erfb::nfe::versao> {
    static int make_value(erp::v0::erfb::nfe::versao& out, const char* text, std::size_t size);
};

}  // namespace lumo::core::v0
