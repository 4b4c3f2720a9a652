// Answers a company's NF-e layout version.
#pragma once

#include <cstdint>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct obter_versao_layout_entrada {
    tovra::core::cnpj cnpj;
};

// The platform's layout version value (0 or 1); 0 on failure, so test the stack first.
std::int32_t obter_versao_layout(const obter_versao_layout_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
