#include "app/entidade/standby.h"

#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade::Standby {

lumo::core::v0::optional<Janela> carregarJanela(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                                std::uint32_t servico, TOVRA::Sql::Error& error) {
    auto result = registro::executar(
        db, QStringLiteral("SELECT data_inicio, data_fim FROM standby WHERE idempresa = :idempresa AND servico = :servico"),
        {{"idempresa", idempresa}, {"servico", servico}}, error);
    return registro::primeiro<Janela>(result, error, [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error&) {
        return lumo::core::v0::optional<Janela>(Janela{registro::data_hora(r, "data_inicio"), registro::data_hora(r, "data_fim")});
    });
}

lumo::core::v0::optional<std::uint64_t> carregarId(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                                   std::uint32_t servico, TOVRA::Sql::Error& error) {
    auto result = registro::executar(
        db, QStringLiteral("SELECT id FROM standby WHERE idempresa = :idempresa AND servico = :servico"),
        {{"idempresa", idempresa}, {"servico", servico}}, error);
    return registro::primeiro<std::uint64_t>(result, error, [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error&) {
        return lumo::core::v0::optional<std::uint64_t>(registro::u64(r, "id"));
    });
}

bool atualizarJanela(TOVRA::Sql::Database& db, std::uint64_t id, const QDateTime& inicio, const QDateTime& fim,
                     TOVRA::Sql::Error& error) {
    auto result = registro::executar(
        db, QStringLiteral("UPDATE standby SET data_inicio = :inicio, data_fim = :fim WHERE id = :id"),
        {{"id", id}, {"inicio", inicio}, {"fim", fim}}, error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "standby", id);
        return false;
    }
    return true;
}

bool inserirJanela(TOVRA::Sql::Database& db, std::uint64_t idempresa, std::uint32_t servico,
                   const QDateTime& inicio, const QDateTime& fim, TOVRA::Sql::Error& error) {
    registro::executar(db,
                       QStringLiteral("INSERT INTO standby (idempresa, servico, data_inicio, data_fim) VALUES "
                                      "(:idempresa, :servico, :inicio, :fim)"),
                       {{"idempresa", idempresa}, {"servico", servico}, {"inicio", inicio}, {"fim", fim}}, error);
    return !error;
}

bool inserirFaltantesDaUf(TOVRA::Sql::Database& db, std::uint32_t servico, const QString& uf,
                          TOVRA::Sql::Error& error) {
    registro::executar(db,
                       QStringLiteral("INSERT INTO standby (idempresa, servico) SELECT empresa.id, :servico AS "
                                      "codigo_servico FROM empresa LEFT JOIN standby AS sub_standby ON empresa.id = "
                                      "sub_standby.idempresa AND sub_standby.servico = :servico WHERE "
                                      "sub_standby.idempresa IS NULL AND empresa.uf = :uf"),
                       {{"servico", servico}, {"uf", uf}}, error);
    return !error;
}

bool atualizarJanelaDaUf(TOVRA::Sql::Database& db, const QString& uf, std::uint32_t servico,
                         const QDateTime& inicio, const QDateTime& fim, TOVRA::Sql::Error& error) {
    registro::executar(db,
                       QStringLiteral("UPDATE standby LEFT JOIN empresa ON empresa.id = standby.idempresa SET "
                                      "standby.data_inicio = :inicio, standby.data_fim = :fim WHERE empresa.uf = :uf "
                                      "AND standby.servico = :servico"),
                       {{"uf", uf}, {"servico", servico}, {"inicio", inicio}, {"fim", fim}}, error);
    return !error;
}

bool chaveDuplicada(const TOVRA::Sql::Error& error) { return registro::chave_duplicada(error); }

}  // namespace TOVRA::App::Entidade::Standby
