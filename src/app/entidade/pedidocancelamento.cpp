#include "app/entidade/pedidocancelamento.h"

#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade {

namespace {

lumo::core::v0::optional<PedidoCancelamento> ler(const TOVRA::Sql::Record& r, TOVRA::Sql::Error&) {
    return PedidoCancelamento::carregarDoRegistro(r);
}

registro::Valor respostaOuNulo(const lumo::core::v0::optional<QDateTime>& data) {
    // A null date-time binds as NULL too, so a loaded pending request stays pending.
    if (!data) return TOVRA::Sql::NullBindValue{};
    return data.value();
}

registro::Parametros valores(const PedidoCancelamento& p) {
    return {{"chave", p.chave()},
            {"chave_substituta", registro::ou_nulo(p.chaveSubstituta())},
            {"cnpj", QString::fromStdString(p.cnpj().to_string())},
            {"justificativa", p.justificativa()},
            {"data_resposta", respostaOuNulo(p.dataResposta())}};
}

}  // namespace

PedidoCancelamento PedidoCancelamento::carregarDoRegistro(const TOVRA::Sql::Record& r) {
    PedidoCancelamento p;
    p.id_ = registro::u64(r, "id");
    // A stored CNPJ that the CNPJ type refuses leaves cnpj empty; the rest of
    // the row is still read so that answering the request loses nothing.
    tovra::core::cnpj cnpj;
    if (cnpj.set_cnpj(registro::texto(r, "cnpj"))) p.cnpj_ = cnpj;
    p.chave_ = registro::texto(r, "chave");
    p.chave_substituta_ = registro::texto_opcional(r, "chave_substituta");
    p.data_pedido_ = registro::data_hora(r, "data_pedido");
    p.data_resposta_ = registro::data_hora(r, "data_resposta");
    p.justificativa_ = registro::texto(r, "justificativa");
    return p;
}

lumo::core::v0::optional<PedidoCancelamento> PedidoCancelamento::carregarPorChave(TOVRA::Sql::Database& db,
                                                                                  const QString& chave,
                                                                                  TOVRA::Sql::Error& error) {
    auto result = registro::executar(
        db, QStringLiteral("SELECT * FROM pedido_cancelamento WHERE pedido_cancelamento.chave = :chave"),
        {{"chave", chave}}, error);
    return registro::primeiro<PedidoCancelamento>(result, error, ler);
}

lumo::core::v0::optional<PedidoCancelamento> PedidoCancelamento::carregarPorId(TOVRA::Sql::Database& db,
                                                                               std::uint64_t id,
                                                                               TOVRA::Sql::Error& error) {
    auto result = registro::executar(db, QStringLiteral("SELECT * FROM pedido_cancelamento WHERE id = :id"),
                                     {{"id", id}}, error);
    return registro::primeiro<PedidoCancelamento>(result, error, ler);
}

QVector<PedidoCancelamento> PedidoCancelamento::carregarPendentes(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    QVector<PedidoCancelamento> lista;
    error.clear();
    auto result = db.executeQuery(QStringLiteral("SELECT * FROM pedido_cancelamento WHERE data_resposta IS NULL"), error);
    if (error) return lista;
    while (result.fetch(error)) lista.push_back(carregarDoRegistro(result.record()));
    return lista;
}

bool PedidoCancelamento::inserir(TOVRA::Sql::Database& db, PedidoCancelamento& p, TOVRA::Sql::Error& error) {
    error.clear();
    auto result = registro::executar(db,
                                     QStringLiteral("INSERT INTO pedido_cancelamento (chave, chave_substituta, cnpj, "
                                                    "justificativa, data_resposta ) VALUES ( :chave, :chave_substituta, "
                                                    ":cnpj, :justificativa, :data_resposta )"),
                                     valores(p), error);
    if (error) return false;
    const std::uint64_t id = result.lastInsertId();
    auto releitura = registro::executar(db, QStringLiteral("SELECT id, data_pedido FROM pedido_cancelamento WHERE id = :id"),
                                        {{"id", id}}, error);
    if (!error && releitura.fetch(error)) p.data_pedido_ = registro::data_hora(releitura.record(), "data_pedido");
    if (error) return false;
    p.id_ = id;
    return true;
}

bool PedidoCancelamento::atualizar(TOVRA::Sql::Database& db, const PedidoCancelamento& p, TOVRA::Sql::Error& error) {
    error.clear();
    registro::Parametros v = valores(p);
    v.insert(v.begin(), {"id", p.id_});
    auto result = registro::executar(db,
                                     QStringLiteral("UPDATE pedido_cancelamento SET chave = :chave, chave_substituta = "
                                                    ":chave_substituta, cnpj = COALESCE(NULLIF(:cnpj, ''), cnpj), justificativa = :justificativa, "
                                                    "data_resposta = :data_resposta WHERE id = :id"),
                                     v, error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "pedido_cancelamento", p.id_);
        return false;
    }
    return true;
}

bool PedidoCancelamento::persistir(TOVRA::Sql::Database& db, PedidoCancelamento& p, TOVRA::Sql::Error& error) {
    return p.id_ == 0 ? inserir(db, p, error) : atualizar(db, p, error);
}

}  // namespace TOVRA::App::Entidade
