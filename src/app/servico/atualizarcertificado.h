// Replaces the stored client certificate of a company that has one.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct atualizar_certificado_entrada {
    tovra::core::cnpj cnpj;
    QString senha;                              // password of the new container
    std::vector<std::uint8_t> dados_pkcs12;     // the new PKCS#12 container
};

void atualizar_certificado(const atualizar_certificado_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
