// Sets a company's emission mode.
#pragma once

#include <cstdint>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct alterar_modo_emissao_entrada {
    tovra::core::cnpj cnpj;
    std::int32_t modo_emissao = 0;  // 0 to 6; any other value keeps the stored mode
};

void alterar_modo_emissao(const alterar_modo_emissao_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
