// The emission type: the NF-e tpEmis values 1, 2, 3, 4, 5, 6, 7, 9 numbered 0 to 7.
#pragma once

#include <cstdint>

namespace lumo::erp::v0::erfb {

enum class tipo_emissao : std::int32_t {
    normal = 0,                     // tpEmis 1
    contingencia_fs = 1,            // tpEmis 2, formulário de segurança
    contingencia_scan = 2,          // tpEmis 3
    contingencia_epec = 3,          // tpEmis 4
    contingencia_fs_da = 4,         // tpEmis 5, FS-DA
    contingencia_svc_an = 5,        // tpEmis 6
    contingencia_svc_rs = 6,        // tpEmis 7
    contingencia_offline_nfce = 7,  // tpEmis 9
};

// The tpEmis code; 0 for a value outside the enumeration.
int get_codigo_tp_emis(tipo_emissao valor) noexcept;
// The emission type of a tpEmis code; false (valor unchanged) for other codes.
bool get_tipo_emissao_por_tp_emis(int tp_emis, tipo_emissao& valor) noexcept;

}  // namespace lumo::erp::v0::erfb
