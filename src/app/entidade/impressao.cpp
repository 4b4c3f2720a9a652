#include "app/entidade/impressao.h"

#include <algorithm>
#include <iterator>

#include <lumo/core/v0/fatal.h>

#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade {

namespace {

std::uint16_t codigoTipo(Impressao::TipoDocumento tipo) {
    const auto v = static_cast<std::int32_t>(tipo);
    if (v < 0 || v > 2) LUMO_UNREACHABLE();
    return static_cast<std::uint16_t>(v + 1);
}

registro::Parametros valores(const Impressao& i, std::optional<int> enviou) {
    return {{"idempresa", i.idEmpresa()},
            {"chave", i.chave()},
            {"prioridade", i.prioridade()},
            {"enviou", static_cast<std::uint8_t>(enviou.value_or(i.enviou() ? 1 : 0))},
            {"impressora", registro::ou_nulo(i.impressora())},
            {"tipo_documento", codigoTipo(i.tipoDocumento())},
            {"copias", i.copias()}};
}

}  // namespace

lumo::core::v0::optional<Impressao> Impressao::carregarDoRegistro(const TOVRA::Sql::Record& r, TOVRA::Sql::Error& error) {
    std::uint64_t tipo = 0;
    if (!registro::codigo(r, "tipo_documento", 3, tipo) || tipo < 1) {
        registro::valor_invalido(error, "impressao", "tipo_documento", r.value(QStringLiteral("tipo_documento")));
        return {};
    }
    Impressao i;
    i.id_ = registro::u64(r, "id");
    i.idempresa_ = registro::u64(r, "idempresa");
    i.chave_ = registro::texto(r, "chave");
    i.prioridade_ = static_cast<std::uint16_t>(registro::u32(r, "prioridade"));
    i.enviou_ = static_cast<std::uint8_t>(registro::u32(r, "enviou")) != 0;
    i.impressora_ = registro::texto_opcional(r, "impressora");
    i.tipo_documento_ = static_cast<TipoDocumento>(tipo - 1);
    i.copias_ = static_cast<std::uint16_t>(registro::u32(r, "copias"));
    return i;
}

Impressao Impressao::carregarDoRegistro(const TOVRA::Sql::Record& record) {
    TOVRA::Sql::Error error;
    auto i = carregarDoRegistro(record, error);
    if (!i) LUMO_UNREACHABLE();
    return std::move(i.value());
}

lumo::core::v0::optional<Impressao> Impressao::carregarPorChave(TOVRA::Sql::Database& db, const QString& chave,
                                                                TipoDocumento tipo, TOVRA::Sql::Error& error) {
    const std::uint16_t codigo = codigoTipo(tipo);
    auto result = registro::executar(
        db,
        QStringLiteral("SELECT id,idempresa,prioridade,enviou,impressora,chave,tipo_documento,"
                       "copias FROM impressao WHERE chave = :chave AND tipo_documento = "
                       ":tipo_documento "),
        {{"chave", chave}, {"tipo_documento", codigo}}, error);
    return registro::primeiro<Impressao>(result, error, [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error& e) {
        return carregarDoRegistro(r, e);
    });
}

bool Impressao::inserir(TOVRA::Sql::Database& db, Impressao& i, TOVRA::Sql::Error& error) {
    return inserirComo(db, i, {}, error);
}

bool Impressao::inserirComo(TOVRA::Sql::Database& db, Impressao& i, std::optional<int> enviou,
                            TOVRA::Sql::Error& error) {
    error.clear();
    auto result = registro::executar(db,
                                     QStringLiteral("INSERT INTO impressao(idempresa, chave, prioridade, enviou, "
                                                    "impressora,tipo_documento,copias )VALUES(:idempresa, :chave "
                                                    ",:prioridade ,:enviou ,:impressora, :tipo_documento,:copias )"),
                                     valores(i, enviou), error);
    if (error) return false;
    i.id_ = result.lastInsertId();
    return true;
}

bool Impressao::prometer(TOVRA::Sql::Database& db, const QString& chave, TipoDocumento tipo,
                         const std::function<void(Impressao&)>& preencher, TOVRA::Sql::Error& error) {
    Etapa etapa = Etapa::consulta;
    return gravar(db, chave, tipo, preencher, kPrometido, etapa, error);
}

bool Impressao::cumprirPrometidos(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error) {
    return registro::tornar_pendentes(db, kFila, chave, kPrometido, error);
}

bool Impressao::atualizar(TOVRA::Sql::Database& db, const Impressao& i, TOVRA::Sql::Error& error) {
    return atualizarComo(db, i, {}, error);
}

bool Impressao::atualizarComo(TOVRA::Sql::Database& db, const Impressao& i, std::optional<int> enviou,
                              TOVRA::Sql::Error& error) {
    error.clear();
    registro::Parametros p = valores(i, enviou);
    p.erase(p.begin() + 1);  // chave is never updated
    p.emplace_back("id", i.id_);
    auto result = registro::executar(db,
                                     QStringLiteral("UPDATE impressao SET idempresa = :idempresa, prioridade = "
                                                    ":prioridade, enviou = :enviou, impressora = :impressora, "
                                                    "tipo_documento = :tipo_documento, copias = :copias WHERE id = :id"),
                                     p, error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "impressao", i.id_);
        return false;
    }
    return true;
}

bool Impressao::persistir(TOVRA::Sql::Database& db, Impressao& i, TOVRA::Sql::Error& error) {
    return persistirComo(db, i, {}, error);
}

bool Impressao::persistirComo(TOVRA::Sql::Database& db, Impressao& i, std::optional<int> enviou,
                              TOVRA::Sql::Error& error) {
    return i.id_ == 0 ? inserirComo(db, i, enviou, error) : atualizarComo(db, i, enviou, error);
}

bool Impressao::registrar(TOVRA::Sql::Database& db, const QString& chave, TipoDocumento tipo,
                          const std::function<void(Impressao&)>& preencher, Etapa& falhou, TOVRA::Sql::Error& error) {
    return gravar(db, chave, tipo, preencher, {}, falhou, error);
}

bool Impressao::gravar(TOVRA::Sql::Database& db, const QString& chave, TipoDocumento tipo,
                       const std::function<void(Impressao&)>& preencher, std::optional<int> enviou, Etapa& falhou,
                       TOVRA::Sql::Error& error) {
    auto encontrada = carregarPorChave(db, chave, tipo, error);
    if (error) {
        falhou = Etapa::consulta;
        return false;
    }
    Impressao impressao = encontrada ? std::move(encontrada.value()) : Impressao();
    preencher(impressao);
    if (!persistirComo(db, impressao, enviou, error)) {
        falhou = Etapa::gravacao;
        return false;
    }
    return true;
}

const registro::Fila Impressao::kFila{"impressao", "enviou", true};

std::vector<registro::Grupo> Impressao::grupos(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                               const std::vector<QString>& lista_impressoras, bool todos,
                                               TOVRA::Sql::Error& error) {
    // Any printer (NULL or ""), then each name once.
    std::vector<QString> nomes;
    for (const QString& nome : lista_impressoras)
        if (!nome.isEmpty()) nomes.push_back(nome);
    std::sort(nomes.begin(), nomes.end());
    nomes.erase(std::unique(nomes.begin(), nomes.end()), nomes.end());
    std::vector<lumo::core::v0::optional<QString>> impressoras{{}, QString(QLatin1String(""))};
    for (auto& nome : nomes) impressoras.emplace_back(std::move(nome));
    auto grupos = registro::grupos(db, kFila, idempresa, impressoras, error);
    return todos ? grupos : registro::sem_tipo(std::move(grupos), codigoTipo(Fsda));
}

std::vector<Impressao> Impressao::travar(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                         const std::vector<registro::Pendente>& pendentes, bool& mudou,
                                         TOVRA::Sql::Error& error) {
    return registro::travar<Impressao>(
        db, kFila,
        QStringLiteral("SELECT id, idempresa, chave, prioridade, enviou, impressora, tipo_documento, copias FROM "
                       "impressao WHERE id IN (%1) FOR UPDATE"),
        idempresa, pendentes, mudou, error,
        [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error& e) { return carregarDoRegistro(r, e); });
}

bool Impressao::marcarEmEnvio(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                              TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(
        db,
        QStringLiteral("UPDATE impressao SET enviou = ") + QString::number(kEmEnvio) +
            QStringLiteral(" WHERE id IN (%1) AND enviou = 0"),
        ids, error);
}

bool Impressao::marcarEnviados(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                               TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(
        db,
        QStringLiteral("UPDATE impressao SET enviou = 1 WHERE id IN (%1) AND enviou = ") + QString::number(kEmEnvio),
        ids, error);
}

bool Impressao::devolverPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                                  TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(
        db,
        QStringLiteral("UPDATE impressao SET enviou = 0 WHERE id IN (%1) AND enviou = ") + QString::number(kEmEnvio),
        ids, error);
}

bool Impressao::removerPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                                 TOVRA::Sql::Error& error) {
    return registro::executar_por_ids(db, QStringLiteral("DELETE FROM impressao WHERE id IN (%1) AND enviou = 0"), ids,
                                      error);
}

bool Impressao::removerNaoEnviados(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error) {
    // Found first, then deleted by id: a delete by key runs on the key's
    // index, (chave, tipo_documento), and locks the rows in that order,
    // which crosses the order of a look that holds some of them.
    const auto ids = registro::ids(
        db, QStringLiteral("SELECT id FROM impressao WHERE chave = :chave AND enviou != 1 ORDER BY id"),
        {{"chave", chave}}, error);
    return !error && registro::executar_por_ids(
                         db, QStringLiteral("DELETE FROM impressao WHERE id IN (%1) AND enviou != 1"), ids, error);
}

std::vector<std::uint64_t> Impressao::emEnvio(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                              TOVRA::Sql::Error& error) {
    return registro::ids(db,
                         QStringLiteral("SELECT id FROM impressao WHERE idempresa = :idempresa AND enviou = :em_envio"),
                         {{"idempresa", idempresa}, {"em_envio", std::uint16_t{kEmEnvio}}}, error);
}

}  // namespace TOVRA::App::Entidade
