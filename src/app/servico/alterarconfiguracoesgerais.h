// Sets a company's time zone and NF-e layout version; a layout version is
// never taken back from 1 to 0.
#pragma once

#include <cstdint>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct alterar_configuracoes_gerais_entrada {
    tovra::core::cnpj cnpj;
    std::int32_t versao_documento = 0;  // 0 or 1; anything else is refused
    std::int32_t fuso_horario = 0;      // stored as it comes
};

void alterar_configuracoes_gerais(const alterar_configuracoes_gerais_entrada& entrada,
                                  lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
