// Switches a company between homologation (0) and production (1).
#pragma once

#include <cstdint>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct mudar_ambiente_entrada {
    tovra::core::cnpj cnpj;
    std::int32_t ambiente = 0;  // 0 homologação, 1 produção; any other value keeps the stored one
};

void mudar_ambiente(const mudar_ambiente_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
