// The company-information record of the Brisel company list and of the
// company-information change request.
#pragma once

#include <QString>

#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>

namespace TOVRA::Network::Brisel::data {

struct InformacoesEmpresa {
    tovra::core::cnpj cnpj;
    QString razaoSocial;
    QString email;                          // "" when the company has none
    lumo::core::v0::optional<QString> uf;   // never filled by the company list
};

}  // namespace TOVRA::Network::Brisel::data
