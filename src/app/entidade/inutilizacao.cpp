#include "app/entidade/inutilizacao.h"

#include <lumo/core/v0/fatal.h>

#include "app/database.h"
#include "app/entidade/empresa.h"
#include "app/entidade/registro.h"
#include "app/log.h"

namespace TOVRA::App::Entidade {

namespace {

lumo::core::v0::optional<Inutilizacao> ler(const TOVRA::Sql::Record& r, TOVRA::Sql::Error& e) {
    return Inutilizacao::carregarDoRegistro(r, e);
}

// The bound key of a void's XML row.
registro::Parametros chaveXml(const Inutilizacao& i, const tovra::core::cnpj& cnpj) {
    return {{"cnpj", QString::fromStdString(cnpj.to_string())},
            {"ano", i.ano()},
            {"modelo", tovra::app::numero_modelo(i.modelo())},
            {"serie", i.serie()},
            {"numero_inicial", i.numeroNotaInicial()},
            {"numero_final", i.numeroNotaFinal()}};
}

}  // namespace

Inutilizacao::Inutilizacao(const Empresa& empresa, std::uint32_t ano, tovra::app::modelo_nota modelo,
                           std::uint32_t serie, std::uint32_t numero_nota_inicial, std::uint32_t numero_nota_final)
    : idempresa_(empresa.id()),
      ano_(ano),
      serie_(serie),
      modelo_(modelo),
      numero_nota_inicial_(numero_nota_inicial),
      numero_nota_final_(numero_nota_final) {}

lumo::core::v0::optional<Inutilizacao> Inutilizacao::carregarDoRegistro(const TOVRA::Sql::Record& r,
                                                                        TOVRA::Sql::Error& error) {
    Inutilizacao i;
    if (!tovra::app::modelo_de_numero(registro::u64(r, "modelo"), i.modelo_)) {
        registro::valor_invalido(error, "inutilizacao", "modelo", r.value(QStringLiteral("modelo")));
        return {};
    }
    i.idempresa_ = registro::u64(r, "idempresa");
    i.ano_ = registro::u32(r, "ano");
    i.serie_ = registro::u32(r, "serie");
    i.numero_nota_inicial_ = registro::u32(r, "numero_nota_inicial");
    i.numero_nota_final_ = registro::u32(r, "numero_nota_final");
    i.id_ = registro::u64(r, "id");
    i.data_emissao_ = registro::data_hora(r, "data_emissao");
    return i;
}

Inutilizacao Inutilizacao::carregarDoRegistro(const TOVRA::Sql::Record& record) {
    TOVRA::Sql::Error error;
    auto i = carregarDoRegistro(record, error);
    if (!i) LUMO_UNREACHABLE();
    return std::move(i.value());
}

bool Inutilizacao::persistir(Inutilizacao& i, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    if (i.id_ != 0) {
        tovra::app::log::logger record;
        tovra::app::log::error(record, tovra::app::log::categories::entidade_inutilizacao,
                               "Foi feita a tentativa de atualizar uma inutilização no banco de dados")
            << lumo::log::v0::flush;
        return false;
    }
    error.clear();
    const std::uint64_t id = inserir(db, i, i.data_emissao_, error);
    if (error) return false;
    i.id_ = id;
    return true;
}

std::uint64_t Inutilizacao::inserir(TOVRA::Sql::Database& db, const Inutilizacao& i, QDateTime& data_emissao,
                                    TOVRA::Sql::Error& error) {
    auto result = registro::executar(db,
                                     QStringLiteral("INSERT INTO inutilizacao (ano, modelo, serie, idempresa, "
                                                    "numero_nota_inicial, numero_nota_final) VALUES (:ano, :modelo, "
                                                    ":serie, :idempresa, :numero_nota_inicial, :numero_nota_final)"),
                                     {{"ano", i.ano_},
                                      {"modelo", tovra::app::numero_modelo(i.modelo_)},
                                      {"serie", i.serie_},
                                      {"idempresa", i.idempresa_},
                                      {"numero_nota_inicial", i.numero_nota_inicial_},
                                      {"numero_nota_final", i.numero_nota_final_}},
                                     error);
    if (error) return 0;
    const std::uint64_t id = result.lastInsertId();
    TOVRA::Sql::Error leitura;
    auto releitura = registro::executar(db, QStringLiteral("SELECT data_emissao FROM inutilizacao WHERE id = :id"),
                                        {{"id", id}}, leitura);
    if (!leitura && releitura.fetch(leitura)) data_emissao = registro::data_hora(releitura.record(), "data_emissao");
    if (leitura) {
        tovra::app::database::log_sql_error(leitura);
        tovra::app::log::logger record;
        tovra::app::log::warning(record, tovra::app::log::categories::entidade_inutilizacao,
                                 "Inutilização {0} gravada sem a leitura da data de emissão", id)
            << lumo::log::v0::flush;
    }
    return id;
}

lumo::core::v0::optional<lumo::core::v0::byte_array> Inutilizacao::carregarXmlResposta(
    TOVRA::Sql::Database& xml_db, const Inutilizacao& i, const tovra::core::cnpj& cnpj, TOVRA::Sql::Error& error) {
    auto result = registro::executar(xml_db,
                                     QStringLiteral("SELECT xml_resposta FROM doce_inutilizacao_xml WHERE cnpj = :cnpj "
                                                    "AND ano = :ano AND modelo = :modelo AND serie = :serie AND "
                                                    "numero_inicial = :numero_inicial AND numero_final = :numero_final"),
                                     chaveXml(i, cnpj), error);
    if (error || !result.fetch(error)) return {};
    const QVariant v = result.record().value(0);
    if (v.isNull()) return {};
    const auto bytes = v.value<std::vector<std::uint8_t>>();
    return lumo::core::v0::byte_array(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool Inutilizacao::salvarXml(TOVRA::Sql::Database& xml_db, const Inutilizacao& i, const tovra::core::cnpj& cnpj,
                             const lumo::core::v0::byte_array& xml_envio,
                             const lumo::core::v0::byte_array& xml_resposta, TOVRA::Sql::Error& error) {
    const registro::Parametros chave = chaveXml(i, cnpj);
    const QString sondar = QStringLiteral(
        "SELECT ISNULL(xml_envio), ISNULL(xml_resposta) FROM doce_inutilizacao_xml WHERE cnpj = :cnpj AND ano = :ano "
        "AND modelo = :modelo AND serie = :serie AND numero_inicial = :numero_inicial AND numero_final = "
        ":numero_final");
    const QString atualizar = QStringLiteral(
        "UPDATE doce_inutilizacao_xml SET xml_envio = :xml_envio, xml_resposta = :xml_resposta WHERE cnpj = :cnpj AND "
        "ano = :ano AND modelo = :modelo AND serie = :serie AND numero_inicial = :numero_inicial AND numero_final = "
        ":numero_final");
    const QString inserir = QStringLiteral(
        "INSERT INTO doce_inutilizacao_xml (cnpj, ano, modelo,serie,numero_inicial,numero_final,xml_envio,xml_resposta) "
        "VALUES ( :cnpj, :ano, :modelo, :serie, :numero_inicial, :numero_final, :xml_envio, :xml_resposta)");
    registro::Parametros p = chave;
    p.emplace_back("xml_envio", xml_envio.bytes());
    p.emplace_back("xml_resposta", xml_resposta.bytes());
    // Two writers of a new row may both find none: the loser of the race
    // (a duplicate key, or a deadlock or lock time-out when the row was just
    // deleted) probes again and writes its pair over the winner's, as a
    // second save would.
    for (int tentativa = 1; tentativa <= registro::kTentativasCorrida; ++tentativa) {
        if (tentativa > 1) registro::esperar_nova_tentativa(tentativa);
        error.clear();
        auto probe = registro::executar(xml_db, sondar, chave, error);
        if (error) return false;
        const bool existe = probe.fetch(error);
        if (error) return false;
        registro::executar(xml_db, existe ? atualizar : inserir, p, error);
        if (!registro::corrida_perdida(error)) break;
    }
    return !error;
}

std::vector<Inutilizacao> Inutilizacao::carregar(TOVRA::Sql::Database& db, const Empresa& empresa, std::uint32_t ano,
                                                 tovra::app::modelo_nota modelo, std::uint32_t serie, Faixa faixa,
                                                 TOVRA::Sql::Error& error) {
    auto result = registro::executar(db,
                                     QStringLiteral("SELECT * FROM inutilizacao WHERE ano = :ano AND numero_nota_inicial "
                                                    "= :inicial AND numero_nota_final = :final AND idempresa = "
                                                    ":idempresa AND modelo = :modelo AND serie = :serie"),
                                     {{"ano", ano},
                                      {"inicial", faixa.first},
                                      {"final", faixa.second},
                                      {"idempresa", empresa.id()},
                                      {"modelo", tovra::app::numero_modelo(modelo)},
                                      {"serie", serie}},
                                     error);
    return registro::todos<Inutilizacao>(result, error, ler);
}

std::vector<Inutilizacao> Inutilizacao::carregarPorFiltros(TOVRA::Sql::Database& db, const Empresa& empresa,
                                                           const lumo::core::v0::optional<Periodo>& periodo,
                                                           const lumo::core::v0::optional<std::uint32_t>& modelo,
                                                           const lumo::core::v0::optional<std::uint32_t>& serie,
                                                           const lumo::core::v0::optional<Faixa>& faixa,
                                                           TOVRA::Sql::Error& error) {
    QString sql = QStringLiteral("SELECT * FROM inutilizacao WHERE idempresa = :idempresa");
    registro::Parametros p = {{"idempresa", empresa.id()}};
    if (periodo) {
        sql += QStringLiteral(" AND data_emissao >= :de AND data_emissao <= :ate");
        p.emplace_back("de", periodo->first);
        p.emplace_back("ate", periodo->second);
    }
    if (modelo) {
        sql += QStringLiteral(" AND modelo = :modelo");
        p.emplace_back("modelo", modelo.value());
    }
    if (serie) {
        sql += QStringLiteral(" AND serie = :serie");
        p.emplace_back("serie", serie.value());
    }
    if (faixa) {
        sql += QStringLiteral(" AND numero_nota_inicial >= :inicial AND numero_nota_final <= :final");
        p.emplace_back("inicial", faixa->first);
        p.emplace_back("final", faixa->second);
    }
    auto result = registro::executar(db, sql, p, error);
    return registro::todos<Inutilizacao>(result, error, ler);
}

}  // namespace TOVRA::App::Entidade
