#include "app/printermanager/empresa.h"

#include "app/entidade/empresa.h"

namespace tovra::app::impressao {

lumo::core::v0::optional<empresa> carregar_empresa(TOVRA::Sql::Database& db, const tovra::core::cnpj& cnpj,
                                                   TOVRA::Sql::Error& error) {
    const auto e = TOVRA::App::Entidade::Empresa::carregar(db, cnpj, error);
    if (!e.has_value()) return {};
    return empresa{e.value().id(), e.value().dataAlteracao()};
}

}  // namespace tovra::app::impressao
