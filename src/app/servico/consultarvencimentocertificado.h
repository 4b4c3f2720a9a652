// The expiry date of a company's stored client certificate.
#pragma once

#include <QDate>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

namespace tovra::app::servico {

struct consultar_vencimento_certificado_entrada {
    tovra::core::cnpj cnpj;
};

// The date of the certificate's not-after; a null QDate with a failed stack on failure.
QDate consultar_vencimento_certificado(const consultar_vencimento_certificado_entrada& entrada,
                                       lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
