// Sets a company's e-mail and name, and its state when one is given.
#pragma once

#include <QString>

#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct alterar_informacoes_empresa_entrada {
    tovra::core::cnpj cnpj;
    QString email;                               // stored as a present value, also when empty
    QString razao_social;
    lumo::core::v0::optional<QString> uf;        // empty = keep the stored state
};

void alterar_informacoes_empresa(const alterar_informacoes_empresa_entrada& entrada,
                                 lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
