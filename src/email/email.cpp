#include "email/email.h"

#include <algorithm>

#include <lumo/core/v0/fatal.h>

#include "app/entidade/registro.h"

namespace registro = TOVRA::App::Entidade::registro;

namespace {

const QString colunas = QStringLiteral(
    "SELECT id, idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, enviado, tipo_documento FROM email ");

std::uint16_t codigoTipo(Email::TipoDocumento tipo) {
    const auto v = static_cast<std::int32_t>(tipo);
    if (v < 0 || v > 3) LUMO_UNREACHABLE();
    return static_cast<std::uint16_t>(v + 1);
}

registro::Parametros valores(const Email& e) {
    return {{"idempresa", e.idEmpresa()},
            {"chave", e.chave()},
            {"destinatario", e.destinatario()},
            {"cc", e.cc()},
            {"cco", e.cco()},
            {"anexodanfe", std::uint8_t{e.anexoDanfe() ? std::uint8_t{1} : std::uint8_t{2}}},
            {"prioridade", e.prioridade()},
            {"enviado", e.enviado()},
            {"tipo_documento", codigoTipo(e.tipoDocumento())}};
}

lumo::core::v0::optional<Email> ler(const TOVRA::Sql::Record& r, TOVRA::Sql::Error& e) {
    return Email::carregarDoRegistro(r, e);
}

}  // namespace

lumo::core::v0::optional<Email> Email::carregarDoRegistro(const TOVRA::Sql::Record& r, TOVRA::Sql::Error& error) {
    std::uint64_t tipo = 0;
    if (!registro::codigo(r, "tipo_documento", 4, tipo) || tipo < 1) {
        registro::valor_invalido(error, "email", "tipo_documento", r.value(QStringLiteral("tipo_documento")));
        return {};
    }
    Email e;
    e.id_ = registro::u64(r, "id");
    e.idempresa_ = registro::u64(r, "idempresa");
    e.chave_ = registro::texto(r, "chave");
    e.destinatario_ = registro::texto(r, "destinatario");
    e.cc_ = registro::texto(r, "cc");
    e.cco_ = registro::texto(r, "cco");
    bool ok = false;
    const uint anexo = r.value(QStringLiteral("anexodanfe")).toUInt(&ok);
    e.anexodanfe_ = !(ok && anexo == 2);
    e.prioridade_ = static_cast<std::uint16_t>(registro::u32(r, "prioridade"));
    e.enviado_ = r.value(QStringLiteral("enviado")).toBool();
    e.tipo_documento_ = static_cast<TipoDocumento>(tipo - 1);
    return e;
}

Email Email::carregarDoRegistro(const TOVRA::Sql::Record& record) {
    TOVRA::Sql::Error error;
    auto e = carregarDoRegistro(record, error);
    if (!e) LUMO_UNREACHABLE();
    return std::move(e.value());
}

lumo::core::v0::optional<Email> Email::carregarPorChave(TOVRA::Sql::Database& db, const QString& chave,
                                                        TOVRA::Sql::Error& error) {
    auto result = registro::executar(db, colunas + QStringLiteral("WHERE chave = :chave"), {{"chave", chave}}, error);
    return registro::primeiro<Email>(result, error, ler);
}

lumo::core::v0::optional<Email> Email::carregarPorId(TOVRA::Sql::Database& db, std::uint64_t id,
                                                     TOVRA::Sql::Error& error) {
    auto result = registro::executar(db, colunas + QStringLiteral("WHERE id = :id"), {{"id", id}}, error);
    return registro::primeiro<Email>(result, error, ler);
}

bool Email::inserir(TOVRA::Sql::Database& db, Email& e, TOVRA::Sql::Error& error) {
    return inserirComo(db, e, e.enviado() ? 1 : 0, error);
}

bool Email::prometer(TOVRA::Sql::Database& db, Email& e, TOVRA::Sql::Error& error) {
    return inserirComo(db, e, kPrometido, error);
}

bool Email::inserirComo(TOVRA::Sql::Database& db, Email& e, int enviado, TOVRA::Sql::Error& error) {
    error.clear();
    registro::Parametros p = valores(e);
    for (auto& [nome, valor] : p)
        if (nome == QLatin1String("enviado")) valor = std::uint8_t(enviado);
    auto result = registro::executar(db,
                                     QStringLiteral("INSERT INTO email (idempresa, chave, destinatario, cc, cco, "
                                                    "anexodanfe, prioridade, enviado, tipo_documento) VALUES "
                                                    "(:idempresa, :chave, :destinatario, :cc, :cco, :anexodanfe, "
                                                    ":prioridade, :enviado, :tipo_documento)"),
                                     p, error);
    if (error) return false;
    e.id_ = result.lastInsertId();
    return true;
}

bool Email::cumprirPrometidos(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error) {
    return registro::tornar_pendentes(db, kFila, chave, kPrometido, error);
}

bool Email::atualizar(TOVRA::Sql::Database& db, const Email& e, TOVRA::Sql::Error& error) {
    error.clear();
    registro::Parametros p = valores(e);
    p.emplace_back("id", e.id_);
    auto result = registro::executar(db,
                                     QStringLiteral("UPDATE email SET idempresa = :idempresa, chave = :chave, "
                                                    "destinatario = :destinatario, cc = :cc, cco = :cco, anexodanfe = "
                                                    ":anexodanfe, prioridade = :prioridade, enviado = :enviado, "
                                                    "tipo_documento = :tipo_documento WHERE id = :id"),
                                     p, error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "email", e.id_);
        return false;
    }
    return true;
}

bool Email::persistir(TOVRA::Sql::Database& db, Email& e, TOVRA::Sql::Error& error) {
    return e.id_ == 0 ? inserir(db, e, error) : atualizar(db, e, error);
}

const registro::Fila Email::kFila{"email", "enviado", false};

std::vector<registro::Grupo> Email::grupos(TOVRA::Sql::Database& db, std::uint64_t idempresa, bool todos,
                                           TOVRA::Sql::Error& error) {
    auto grupos = registro::grupos(db, kFila, idempresa, {}, error);
    return todos ? grupos : registro::sem_tipo(std::move(grupos), codigoTipo(Fsda));
}

std::vector<Email> Email::travar(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                 const std::vector<registro::Pendente>& pendentes, bool& mudou,
                                 TOVRA::Sql::Error& error) {
    return registro::travar<Email>(db, kFila, colunas + QStringLiteral("WHERE id IN (%1) FOR UPDATE"), idempresa,
                                   pendentes, mudou, error, ler);
}

bool Email::marcarEmEnvio(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids, TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(
        db, QStringLiteral("UPDATE email SET enviado = ") + QString::number(kEmEnvio) +
                QStringLiteral(" WHERE id IN (%1) AND enviado = 0"),
        ids, error);
}

bool Email::marcarEnviados(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids, TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(
        db, QStringLiteral("UPDATE email SET enviado = 1 WHERE id IN (%1) AND enviado = ") + QString::number(kEmEnvio),
        ids, error);
}

bool Email::devolverPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                              TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(
        db, QStringLiteral("UPDATE email SET enviado = 0 WHERE id IN (%1) AND enviado = ") + QString::number(kEmEnvio),
        ids, error);
}

bool Email::marcarPendentePorChave(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error) {
    const auto alvo = registro::ids(db,
                                    QStringLiteral("SELECT id FROM email WHERE chave = :chave AND tipo_documento != "
                                                   ":carta ORDER BY id LIMIT 1"),
                                    {{"chave", chave}, {"carta", codigoTipo(CartaCorrecao)}}, error);
    if (error || alvo.empty()) return !error;
    registro::executar(db, QStringLiteral("UPDATE email SET enviado = 0 WHERE id = :id"), {{"id", alvo.front()}},
                       error);
    return !error;
}

bool Email::removerPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                             TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(db, QStringLiteral("DELETE FROM email WHERE id IN (%1) AND enviado = 0"), ids,
                                      error);
}

bool Email::removerNaoEnviados(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error) {
    registro::executar(db, QStringLiteral("DELETE FROM email WHERE chave = :chave AND enviado != 1 ORDER BY id"),
                       {{"chave", chave}}, error);
    return !error;
}

std::vector<std::uint64_t> Email::emEnvio(TOVRA::Sql::Database& db, std::uint64_t idempresa, TOVRA::Sql::Error& error) {
    return registro::ids(db,
                         QStringLiteral("SELECT id FROM email WHERE idempresa = :idempresa AND enviado = :em_envio"),
                         {{"idempresa", idempresa}, {"em_envio", std::uint16_t{kEmEnvio}}}, error);
}
