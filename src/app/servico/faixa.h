// Enumerated request values: only the values of the enumeration reach a
// service; any other is refused with the service layer's "invalid
// arguments" failure naming the field and the value received. Both
// front-ends check their requests with it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <lumo/core/v0/result.h>

#include "app/servico/status.h"

namespace tovra::app::servico {

inline bool dentroDaFaixa(const char* campo, std::uint32_t valor, std::uint32_t maximo,
                          lumo::core::v0::result::stack& stack) {
    if (valor <= maximo) return true;
    status::push<status::geral_result_category, 8>(stack,
                                                   std::unordered_map<std::string, std::string>{{campo, std::to_string(valor)}});
    return false;
}

}  // namespace tovra::app::servico
