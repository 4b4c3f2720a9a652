// Kept in a source of its own: it reads the company entity, whose header
// declares the company-information record itself.

#include "app/database.h"
#include "app/entidade/empresa.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> carregarInformacoesEmpresas(
    const std::vector<QString>& cnpjs) {
    TOVRA::Sql::Error error;
    TOVRA::Sql::Database& db = tovra::app::database::tovra_database(error);
    if (error) return {};
    auto empresas = TOVRA::App::Entidade::Empresa::carregarInformacoes(db, cnpjs, error);
    if (error) return {};
    return empresas;
}

}  // namespace TOVRA::App::Brisel
