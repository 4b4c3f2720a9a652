// What the Brisel processes share: the document situation as it travels on
// the wire, and the company-information loader of the company list.
#pragma once

#include <cstdint>
#include <vector>

#include <QString>

#include "app/situacaodocumento.h"

namespace TOVRA::Network::Brisel::data {
struct InformacoesEmpresa;
}

namespace TOVRA::App::Brisel {

// A situation flag (1, 2, 4 ... 128) as its bit position 0 to 7. A document
// without a situation (0), or a value that is no flag, travels as 0.
std::uint32_t situacaoNoFio(tovra::app::situacao_documento situacao) noexcept;

// The registered companies among the CNPJ texts, from this thread's
// connection to the main database; empty when the database fails (the
// store logs the SQL error).
std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> carregarInformacoesEmpresas(
    const std::vector<QString>& cnpjs);

}  // namespace TOVRA::App::Brisel
