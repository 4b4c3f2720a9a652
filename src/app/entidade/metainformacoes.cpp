#include "app/entidade/metainformacoes.h"

#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade {

lumo::core::v0::optional<MetaInformacoes> MetaInformacoes::carregar(TOVRA::Sql::Database& db,
                                                                    TOVRA::Sql::Error& error) {
    error.clear();
    auto result = db.executeQuery(QStringLiteral("SELECT versao_bd FROM meta_informacoes"), error);
    return registro::primeiro<MetaInformacoes>(result, error, [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error&) {
        return lumo::core::v0::optional<MetaInformacoes>(MetaInformacoes(registro::u64(r, "versao_bd")));
    });
}

}  // namespace TOVRA::App::Entidade
