// The tax authority's environment of a company.
#pragma once

#include <cstdint>

namespace lumo::erp::v0::erfb {

// Stored values: 1 produção, 0 homologação.
enum class ambiente : std::int32_t {
    homologacao = 0,
    producao = 1,
};

// The NF-e tpAmb code: 1 produção, 2 homologação; 0 for any other value.
int get_codigo_tp_amb(ambiente valor) noexcept;
// The environment of a tpAmb code; false (valor unchanged) for other codes.
bool get_ambiente_por_tp_amb(int tp_amb, ambiente& valor) noexcept;

}  // namespace lumo::erp::v0::erfb
