#include "app/entidade/grupo.h"

#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade {

Grupo Grupo::carregarDoRegistro(const TOVRA::Sql::Record& record) {
    Grupo grupo(registro::u32(record, "codigo"), registro::texto(record, "nome"));
    grupo.id_ = registro::u64(record, "id");
    grupo.token_ = registro::texto_opcional(record, "token");
    return grupo;
}

lumo::core::v0::optional<Grupo> Grupo::carregarPorCodigo(TOVRA::Sql::Database& db, std::uint32_t codigo,
                                                         TOVRA::Sql::Error& error) {
    auto result = registro::executar(db, QStringLiteral("SELECT id, codigo, nome, token FROM grupo WHERE codigo = :codigo"),
                                     {{"codigo", codigo}}, error);
    return registro::primeiro<Grupo>(result, error, [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error&) {
        return lumo::core::v0::optional<Grupo>(carregarDoRegistro(r));
    });
}

bool Grupo::persistir(Grupo& grupo, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    error.clear();
    registro::Parametros valores = {
        {"codigo", grupo.codigo_}, {"nome", grupo.nome_}, {"token", registro::ou_nulo(grupo.token_)}};
    if (grupo.id_ == 0) {
        auto result = registro::executar(
            db, QStringLiteral("INSERT INTO grupo (codigo, nome, token) VALUES (:codigo, :nome, :token)"), valores, error);
        if (error) return false;
        grupo.id_ = result.lastInsertId();
        return true;
    }
    valores.insert(valores.begin(), {"id", grupo.id_});
    auto result = registro::executar(
        db, QStringLiteral("UPDATE grupo SET codigo = :codigo, nome = :nome, token = :token WHERE id = :id"), valores,
        error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "grupo", grupo.id_);
        return false;
    }
    return true;
}

}  // namespace TOVRA::App::Entidade
