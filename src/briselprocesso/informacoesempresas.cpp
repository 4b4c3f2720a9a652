// Kept in a source of its own: it reads the company entity, whose header
// declares the company-information record itself.

#include "briselprocesso/briselprocesso.h"

#include <algorithm>

#include <QSet>

#include "app/database.h"
#include "app/entidade/empresa.h"

namespace TOVRA::App::Brisel {

namespace {
// CNPJs per query: a statement takes at most 65535 parameters, and a list
// that long would only make one huge statement text.
constexpr std::size_t kPorConsulta = 1000;
}  // namespace

std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> carregarInformacoesEmpresas(
    const std::vector<QString>& cnpjs) {
    TOVRA::Sql::Error error;
    TOVRA::Sql::Database& db = tovra::app::database::tovra_database(error);
    if (error) return {};

    // Each CNPJ once, so that one asked twice still gives one record when
    // its two copies would fall into different queries.
    std::vector<QString> unicos;
    QSet<QString> vistos;
    for (const QString& cnpj : cnpjs) {
        if (vistos.contains(cnpj)) continue;
        vistos.insert(cnpj);
        unicos.push_back(cnpj);
    }

    std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> empresas;
    for (std::size_t inicio = 0; inicio < unicos.size(); inicio += kPorConsulta) {
        const auto fim = unicos.begin() + static_cast<std::ptrdiff_t>(std::min(unicos.size(), inicio + kPorConsulta));
        const std::vector<QString> lote(unicos.begin() + static_cast<std::ptrdiff_t>(inicio), fim);
        auto parte = TOVRA::App::Entidade::Empresa::carregarInformacoes(db, lote, error);
        if (error) return {};
        for (auto& empresa : parte) empresas.push_back(std::move(empresa));
    }
    return empresas;
}

}  // namespace TOVRA::App::Brisel
