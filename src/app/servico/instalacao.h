// The installation service: registers a new company with its group,
// configuration and client certificate.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct instalacao_entrada {
    tovra::core::cnpj cnpj;                    // the company to register
    QString razao_social;                      // company name
    QString uf;                                // the company's state; required
    std::uint32_t codigo_grupo = 0;            // the company group
    QString nome_grupo;                        // used only when the group is new
    QString token_grupo;                       // used only when the group is new
    std::int32_t fuso_horario = 0;             // stored as it comes
    QString senha_certificado;                 // password of the PKCS#12 file
    QString email;                             // empty when the client gave none
    std::vector<std::uint8_t> certificado_pkcs12;  // the PKCS#12 file, byte for byte
};

// Success leaves the stack without failure. A failed installation leaves no
// row behind, so it can be repeated.
void instalacao(const instalacao_entrada& entrada, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
