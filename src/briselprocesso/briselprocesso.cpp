#include "briselprocesso/briselprocesso.h"

#include "app/database.h"
#include "app/entidade/empresa.h"
#include "app/log.h"

namespace TOVRA::App::Brisel {

std::uint32_t situacaoNoFio(tovra::app::situacao_documento situacao) noexcept {
    return situacaoFlagNoFio(static_cast<std::uint32_t>(situacao)).value_or(0);
}

std::optional<std::uint32_t> situacaoFlagNoFio(std::uint32_t flag) noexcept {
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
        if (flag == (1u << bit)) return bit;
    }
    return std::nullopt;
}

lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> carregarEmpresa(const tovra::core::cnpj& cnpj) {
    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    if (error) return {};
    auto empresa = TOVRA::App::Entidade::Empresa::carregar(db, cnpj, error);
    if (error) return {};
    return empresa;
}

void logComCnpj(const lumo::log::v0::category& categoria, lumo::log::v0::level nivel, const std::string& texto,
                const tovra::core::cnpj& cnpj) {
    tovra::app::log::logger record;
    tovra::app::log::detail::make(record, categoria, nivel, "{0}", texto)
        << tovra::app::log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
}

}  // namespace TOVRA::App::Brisel
