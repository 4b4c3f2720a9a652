// The 27 Brazilian federative units (UF), in alphabetical order of their
// abbreviation (AC = 0 ... TO = 26), with their IBGE codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/text_formatter.h>

namespace lumo::erp::v0 {

enum class estado : std::int32_t {
    AC, AL, AM, AP, BA, CE, DF, ES, GO, MA, MG, MS, MT, PA,
    PB, PE, PI, PR, RJ, RN, RO, RR, RS, SC, SE, SP, TO,
};

inline constexpr int quantidade_estados = 27;

// True for the 27 values of the enumeration.
bool estado_valido(estado uf) noexcept;

// The abbreviation ("SP"). A value outside the enumeration ends the process.
const char* get_uf(estado uf);
// The IBGE code (SP = 35). A value outside the enumeration ends the process.
std::uint16_t get_codigo_ibge(estado uf);
// The state of an IBGE code; false (uf unchanged) when no state has it.
bool get_estado_por_codigo_ibge(std::uint16_t codigo, estado& uf) noexcept;

}  // namespace lumo::erp::v0

namespace lumo::core::v0 {

// Reads the abbreviation, upper or lower case ("SP", "sp"). Null text: 2;
// anything else that is not one of the 27 abbreviations: 3.
template <>
struct value_converter<erp::v0::estado> {
    static int make_value(erp::v0::estado& out, const char* text, std::size_t size);
};

// Writes the abbreviation; a value outside the enumeration gives 3.
template <>
struct chars_converter<erp::v0::estado> {
    static int make_chars(char* buffer, std::size_t& size, const erp::v0::estado& value);
};

}  // namespace lumo::core::v0
