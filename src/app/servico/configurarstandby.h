// Puts a company in standby for every tax-authority service for a number of
// minutes from now; 0 minutes ends every open window.
#pragma once

#include <cstdint>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct configurar_standby_entrada {
    tovra::core::cnpj cnpj;
    std::uint32_t minutos = 0;
};

void configurar_standby(const configurar_standby_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
