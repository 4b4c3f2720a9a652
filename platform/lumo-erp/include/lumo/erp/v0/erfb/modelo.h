// The document model.
#pragma once

#include <cstdint>

namespace lumo::erp::v0::erfb {

enum class modelo : std::int32_t {
    nfe = 0,   // model 55
    nfce = 1,  // model 65
};

// 55 or 65; 0 for a value outside the enumeration.
std::uint16_t get_codigo_modelo(modelo valor) noexcept;
// The model of code 55 or 65; false (valor unchanged) for other codes.
bool get_modelo_por_codigo(int codigo, modelo& valor) noexcept;

}  // namespace lumo::erp::v0::erfb
