// Which authorizer a request goes to.
#pragma once

#include <cstdint>

namespace lumo::erp::v0::erfb::nfe {

enum class servidor_emissao : std::int32_t {
    normal = 0,  // the state's own authorizer (or the virtual one it uses)
    svc_rs = 1,  // contingency server SVC-RS
    svc_an = 2,  // contingency server SVC-AN
};

}  // namespace lumo::erp::v0::erfb::nfe
