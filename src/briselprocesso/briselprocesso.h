// What the Brisel processes share: the document situation as it travels on
// the wire, the document record of the query replies, and the
// company-information loader of the company list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include <lumo/core/v0/optional.h>
#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>

#include "app/situacaodocumento.h"

namespace TOVRA::Network::Brisel::data {
struct DocumentoEletronico;
struct InformacoesEmpresa;
}  // namespace TOVRA::Network::Brisel::data

namespace TOVRA::App::Entidade {
class DocumentoEletronico;
class Empresa;
}  // namespace TOVRA::App::Entidade

namespace TOVRA::App::Brisel {

// A situation flag (1, 2, 4 ... 128) as its bit position 0 to 7. A document
// without a situation (0), or a value that is no flag, travels as 0.
std::uint32_t situacaoNoFio(tovra::app::situacao_documento situacao) noexcept;
// The same, empty for 0 and for a value that is no flag: for a reply that
// must not pass those off as Registrado.
std::optional<std::uint32_t> situacaoFlagNoFio(std::uint32_t flag) noexcept;

// The reply record of a stored document: dates as their stored date part,
// protocols as decimal digits, absent values null or empty. chave is
// filled only when comChave (the list replies).
TOVRA::Network::Brisel::data::DocumentoEletronico registroDocumento(
    const TOVRA::App::Entidade::DocumentoEletronico& documento, bool comChave);

// The company of the CNPJ from this thread's main-database connection;
// empty when it is not registered or the database fails.
lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> carregarEmpresa(const tovra::core::cnpj& cnpj);

// One record with the text as it is and the argument "cnpj".
void logComCnpj(const lumo::log::v0::category& categoria, lumo::log::v0::level nivel, const std::string& texto,
                const tovra::core::cnpj& cnpj);

// The registered companies among the CNPJ texts, from this thread's
// connection to the main database; empty when the database fails (the
// store logs the SQL error).
std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> carregarInformacoesEmpresas(
    const std::vector<QString>& cnpjs);

}  // namespace TOVRA::App::Brisel
