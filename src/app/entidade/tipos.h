// Enumerations of a company's configuration, shared by the entities and the
// services that change them.
#pragma once

#include <cstdint>

#include <lumo/erp/v0/erfb/ambiente.h>

namespace tovra::app {

// The company's emission mode, 0 to 6 (stored as 1 to 7).
enum class modo_emissao : std::int32_t {
    normal = 0,
    scan = 1,
    epec = 2,
    fs_da = 3,
    fs = 4,
    svc_an = 5,
    svc_rs = 6,
};

// The company's NF-e layout version, 0 or 1 (stored as 1 or 2).
enum class versao_documento : std::int32_t {
    v3_10 = 0,
    v4_00 = 1,
};

}  // namespace tovra::app

namespace tovra::app {

// The company's environment: 1 produção, 0 homologação (stored as 1 and 2).
using ambiente = lumo::erp::v0::erfb::ambiente;

}  // namespace tovra::app
