#include "app/entidade/documentoeletronico.h"

#include <QStringList>

#include <lumo/core/v0/fatal.h>

#include "app/database.h"
#include "app/entidade/empresa.h"
#include "app/entidade/impressao.h"
#include "app/entidade/registro.h"
#include "email/email.h"

namespace TOVRA::App::Entidade {

namespace {

using tovra::app::modelo_nota;
using tovra::app::situacao_documento;

const QString selecaoCompleta = QStringLiteral(
    "SELECT id, idempresa, modelo, serie, numero, codigo_numerico_interno, tipo_emissao, situacao, chave, "
    "data_emissao, data_autorizacao, protocolo_autorizacao, numero_recibo, motivo, data_cancelamento, "
    "protocolo_cancelamento, data_autorizacao_carta_correcao, protocolo_carta_correcao FROM documento_eletronico ");

// Emission type of each emission mode 0..6.
constexpr unsigned tipoDoModo[] = {0, 2, 3, 4, 1, 5, 6};

std::uint16_t codigoSituacao(situacao_documento s) {
    const unsigned flag = static_cast<unsigned>(s);
    for (std::uint16_t code = 1; code <= 8; ++code) {
        if (flag == (1u << (code - 1))) return code;
    }
    LUMO_UNREACHABLE();
}

std::uint8_t codigoTipoEmissao(unsigned tipo) {
    if (tipo > 7) LUMO_UNREACHABLE();
    return static_cast<std::uint8_t>(tipo + 1);
}

registro::Valor protocolo(const lumo::core::v0::optional<std::uint64_t>& p) {
    if (!p) return TOVRA::Sql::NullBindValue{};
    return QString::number(p.value());
}

lumo::core::v0::optional<std::uint64_t> lerProtocolo(const TOVRA::Sql::Record& r, const char* coluna) {
    const auto texto = registro::texto_opcional(r, coluna);
    if (!texto) return {};
    bool ok = false;
    const auto numero = texto.value().toULongLong(&ok, 10);
    return ok ? numero : 0;
}

// The eight mutable columns, in the order of the statements.
registro::Parametros opcionais(const DocumentoEletronico& d) {
    return {{"data_autorizacao", registro::ou_nulo(d.dataAutorizacao())},
            {"protocolo_autorizacao", protocolo(d.protocoloAutorizacao())},
            {"numero_recibo", registro::ou_nulo(d.numeroRecibo())},
            {"motivo", registro::ou_nulo(d.motivo())},
            {"data_cancelamento", registro::ou_nulo(d.dataCancelamento())},
            {"protocolo_cancelamento", protocolo(d.protocoloCancelamento())},
            {"data_autorizacao_carta_correcao", registro::ou_nulo(d.dataAutorizacaoCartaCorrecao())},
            {"protocolo_carta_correcao", protocolo(d.protocoloCartaCorrecao())}};
}

lumo::core::v0::optional<DocumentoEletronico> ler(const TOVRA::Sql::Record& r, TOVRA::Sql::Error& e) {
    return DocumentoEletronico::carregarDoRegistro(r, e);
}

std::vector<DocumentoEletronico> lista(TOVRA::Sql::Database& db, const QString& sql, const registro::Parametros& p,
                                       TOVRA::Sql::Error& error) {
    auto result = registro::executar(db, sql, p, error);
    return registro::todos<DocumentoEletronico>(result, error, ler);
}

QString filtroSituacao(unsigned situacoes) {
    const QString filtro = DocumentoEletronico::montarFiltroSituacao(situacoes);
    return filtro.isEmpty() ? QString() : QStringLiteral(" AND (") + filtro + QStringLiteral(")");
}

}  // namespace

DocumentoEletronico::DocumentoEletronico(const Empresa& empresa, const QString& chave, modelo_nota modelo,
                                         unsigned serie, unsigned numero, unsigned codigo_numerico_interno,
                                         unsigned tipo_emissao)
    : idempresa_(empresa.id()),
      modelo_(modelo),
      serie_(serie),
      numero_(numero),
      codigo_numerico_interno_(codigo_numerico_interno),
      tipo_emissao_(tipo_emissao),
      chave_(chave) {}

DocumentoEletronico::DocumentoEletronico(const Empresa& empresa, const QString& chave, modelo_nota modelo,
                                         unsigned serie, unsigned numero, unsigned codigo_numerico_interno)
    : DocumentoEletronico(empresa, chave, modelo, serie, numero, codigo_numerico_interno, [&] {
          const auto modo = static_cast<std::int32_t>(empresa.modoEmissao());
          if (modo < 0 || modo > 6) LUMO_UNREACHABLE();
          return tipoDoModo[modo];
      }()) {}

lumo::core::v0::optional<DocumentoEletronico> DocumentoEletronico::carregarDoRegistro(const TOVRA::Sql::Record& r,
                                                                                      TOVRA::Sql::Error& error) {
    DocumentoEletronico d;
    std::uint64_t tipo = 0, situacao = 0;
    if (!tovra::app::modelo_de_numero(registro::u64(r, "modelo"), d.modelo_)) {
        registro::valor_invalido(error, "documento_eletronico", "modelo", r.value(QStringLiteral("modelo")));
        return {};
    }
    if (!registro::codigo(r, "tipo_emissao", 8, tipo) || tipo < 1) {
        registro::valor_invalido(error, "documento_eletronico", "tipo_emissao", r.value(QStringLiteral("tipo_emissao")));
        return {};
    }
    if (!registro::codigo(r, "situacao", 8, situacao) || situacao < 1) {
        registro::valor_invalido(error, "documento_eletronico", "situacao", r.value(QStringLiteral("situacao")));
        return {};
    }
    d.id_ = registro::u64(r, "id");
    d.idempresa_ = registro::u64(r, "idempresa");
    d.serie_ = registro::u32(r, "serie");
    d.numero_ = registro::u32(r, "numero");
    d.codigo_numerico_interno_ = registro::u32(r, "codigo_numerico_interno");
    d.tipo_emissao_ = static_cast<std::uint32_t>(tipo - 1);
    d.situacao_ = static_cast<situacao_documento>(1u << (situacao - 1));
    d.chave_ = registro::texto(r, "chave");
    d.data_emissao_ = registro::data_hora(r, "data_emissao");
    d.data_autorizacao_ = registro::data_hora_opcional(r, "data_autorizacao");
    d.protocolo_autorizacao_ = lerProtocolo(r, "protocolo_autorizacao");
    d.numero_recibo_ = registro::texto_opcional(r, "numero_recibo");
    d.motivo_ = registro::texto_opcional(r, "motivo");
    d.data_cancelamento_ = registro::data_hora_opcional(r, "data_cancelamento");
    d.protocolo_cancelamento_ = lerProtocolo(r, "protocolo_cancelamento");
    d.data_autorizacao_carta_correcao_ = registro::data_hora_opcional(r, "data_autorizacao_carta_correcao");
    d.protocolo_carta_correcao_ = lerProtocolo(r, "protocolo_carta_correcao");
    return d;
}

DocumentoEletronico DocumentoEletronico::carregarDoRegistro(const TOVRA::Sql::Record& record) {
    TOVRA::Sql::Error error;
    auto d = carregarDoRegistro(record, error);
    if (!d) LUMO_UNREACHABLE();
    return std::move(d.value());
}

lumo::core::v0::optional<DocumentoEletronico> DocumentoEletronico::carregar(TOVRA::Sql::Database& db,
                                                                            const QString& chave,
                                                                            TOVRA::Sql::Error& error, bool travar) {
    auto result = registro::executar(
        db,
        selecaoCompleta + QStringLiteral("WHERE chave = :chave") + (travar ? QStringLiteral(" FOR UPDATE") : QString()),
        {{"chave", chave}}, error);
    return registro::primeiro<DocumentoEletronico>(result, error, ler);
}

std::vector<DocumentoEletronico> DocumentoEletronico::carregarPorChaves(TOVRA::Sql::Database& db,
                                                                        const std::vector<QString>& chaves,
                                                                        TOVRA::Sql::Error& error) {
    std::vector<DocumentoEletronico> lidos;
    error.clear();
    for (std::size_t inicio = 0; inicio < chaves.size(); inicio += registro::kMaxLista) {
        const std::size_t fim = std::min(chaves.size(), inicio + registro::kMaxLista);
        const std::vector<registro::Valor> lote(chaves.begin() + static_cast<std::ptrdiff_t>(inicio),
                                                chaves.begin() + static_cast<std::ptrdiff_t>(fim));
        registro::Parametros p;
        auto result = registro::executar(db,
                                         selecaoCompleta + QStringLiteral("WHERE chave IN (") +
                                             registro::lista(QStringLiteral("chave"), lote, p) + QStringLiteral(")"),
                                         p, error);
        auto parte = registro::todos<DocumentoEletronico>(result, error, ler);
        if (error) return {};
        lidos.insert(lidos.end(), std::make_move_iterator(parte.begin()), std::make_move_iterator(parte.end()));
    }
    return lidos;
}

lumo::core::v0::optional<DocumentoEletronico> DocumentoEletronico::carregarUltimo(TOVRA::Sql::Database& db,
                                                                                  const Empresa& empresa,
                                                                                  modelo_nota modelo, unsigned serie,
                                                                                  TOVRA::Sql::Error& error) {
    const std::uint32_t numeroModelo = tovra::app::numero_modelo(modelo);
    auto result = registro::executar(
        db,
        selecaoCompleta +
            QStringLiteral("WHERE idempresa = :idempresa AND modelo = :modelo AND serie = :serie ORDER BY data_emissao "
                           "DESC LIMIT 1"),
        {{"idempresa", empresa.id()}, {"modelo", numeroModelo}, {"serie", std::uint32_t{serie}}}, error);
    return registro::primeiro<DocumentoEletronico>(result, error, ler);
}

std::vector<DocumentoEletronico> DocumentoEletronico::carregarPorNumeracao(
    TOVRA::Sql::Database& db, const Empresa& empresa, unsigned numero_inicial, unsigned numero_final, modelo_nota modelo,
    unsigned situacoes, lumo::core::v0::optional<unsigned> serie, TOVRA::Sql::Error& error) {
    registro::Parametros p = {{"inicial", std::uint32_t{numero_inicial}},
                              {"final", std::uint32_t{numero_final}},
                              {"modelo", tovra::app::numero_modelo(modelo)},
                              {"idempresa", empresa.id()}};
    QString sql = selecaoCompleta +
                  QStringLiteral("WHERE numero >= :inicial AND numero <= :final AND modelo = :modelo AND idempresa = "
                                 ":idempresa") +
                  filtroSituacao(situacoes);
    if (serie) {
        sql += QStringLiteral(" AND serie = :serie");
        p.emplace_back("serie", std::uint32_t{serie.value()});
    }
    return lista(db, sql, p, error);
}

std::vector<DocumentoEletronico> DocumentoEletronico::carregarPorPeriodo(TOVRA::Sql::Database& db,
                                                                         const Empresa& empresa, QDate inicio, QDate fim,
                                                                         modelo_nota modelo, unsigned situacoes,
                                                                         TOVRA::Sql::Error& error) {
    const std::uint32_t numeroModelo = tovra::app::numero_modelo(modelo);
    return lista(db,
                 selecaoCompleta +
                     QStringLiteral("WHERE data_emissao >= :inicio AND data_emissao <= :fim AND modelo = :modelo AND "
                                    "idempresa = :idempresa") +
                     filtroSituacao(situacoes),
                 {{"inicio", QDateTime(inicio, QTime(0, 0, 0))},
                  {"fim", QDateTime(fim, QTime(23, 59, 59))},
                  {"modelo", numeroModelo},
                  {"idempresa", empresa.id()}},
                 error);
}

lumo::core::v0::optional<DocumentoEletronico> DocumentoEletronico::carregarPrimeiroPorTiposEmissao(
    TOVRA::Sql::Database& db, const std::vector<unsigned>& tipos_emissao, TOVRA::Sql::Error& error) {
    registro::Parametros p = {{"situacao", std::uint16_t{8}}};
    QString sql = selecaoCompleta + QStringLiteral("WHERE situacao = :situacao");
    if (!tipos_emissao.empty()) {
        QStringList condicoes;
        for (std::size_t i = 0; i < tipos_emissao.size(); ++i) {
            const QString nome = QStringLiteral("tipo%1").arg(i);
            condicoes << QStringLiteral("tipo_emissao = :") + nome;
            p.emplace_back(nome, codigoTipoEmissao(tipos_emissao[i]));
        }
        sql += QStringLiteral(" AND (") + condicoes.join(QStringLiteral(" OR ")) + QStringLiteral(")");
    }
    sql += QStringLiteral(" LIMIT 1");
    auto result = registro::executar(db, sql, p, error);
    return registro::primeiro<DocumentoEletronico>(result, error, ler);
}

bool DocumentoEletronico::existeNaFaixa(TOVRA::Sql::Database& db, const Empresa& empresa, unsigned numero_inicial,
                                        unsigned numero_final, modelo_nota modelo, unsigned serie,
                                        TOVRA::Sql::Error& error) {
    const std::uint32_t numeroModelo = tovra::app::numero_modelo(modelo);
    auto result = registro::executar(db,
                                     QStringLiteral("SELECT chave FROM documento_eletronico WHERE idempresa = :idempresa "
                                                    "AND modelo = :modelo AND serie = :serie AND numero >= :inicial AND "
                                                    "numero <= :final"),
                                     {{"idempresa", empresa.id()},
                                      {"modelo", numeroModelo},
                                      {"serie", std::uint32_t{serie}},
                                      {"inicial", std::uint32_t{numero_inicial}},
                                      {"final", std::uint32_t{numero_final}}},
                                     error);
    if (error) return false;
    const bool existe = result.fetch(error);
    return existe && !error;
}

bool DocumentoEletronico::persistir(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    if (id_ != 0) return atualizar(db, *this, error);
    error.clear();
    const std::uint64_t id = inserir(db, *this, error);
    if (error) return false;
    id_ = id;
    return true;
}

bool DocumentoEletronico::atualizar(TOVRA::Sql::Database& db, const DocumentoEletronico& d, TOVRA::Sql::Error& error) {
    error.clear();
    registro::Parametros p = {{"situacao", codigoSituacao(d.situacao_)}, {"data_emissao", d.data_emissao_}};
    for (auto& v : opcionais(d)) p.push_back(std::move(v));
    p.emplace_back("id", d.id_);
    auto result = registro::executar(
        db,
        QStringLiteral("UPDATE documento_eletronico SET situacao = :situacao, data_emissao = :data_emissao, "
                       "data_autorizacao = :data_autorizacao, protocolo_autorizacao = :protocolo_autorizacao, "
                       "numero_recibo = :numero_recibo, motivo = :motivo, data_cancelamento = :data_cancelamento, "
                       "protocolo_cancelamento = :protocolo_cancelamento, data_autorizacao_carta_correcao = "
                       ":data_autorizacao_carta_correcao, protocolo_carta_correcao = :protocolo_carta_correcao WHERE "
                       "id = :id"),
        p, error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "documento_eletronico", d.id_);
        return false;
    }
    return true;
}

bool DocumentoEletronico::atualizarCartaCorrecao(TOVRA::Sql::Database& db, const DocumentoEletronico& d,
                                                 TOVRA::Sql::Error& error) {
    return atualizarColunas(db, d, ColunaDataAutorizacaoCartaCorrecao | ColunaProtocoloCartaCorrecao, error);
}

bool DocumentoEletronico::atualizarColunas(TOVRA::Sql::Database& db, const DocumentoEletronico& d, unsigned colunas,
                                           TOVRA::Sql::Error& error) {
    error.clear();
    // Fixed column names; only values are bound.
    const struct {
        unsigned coluna;
        const char* nome;
        registro::Valor valor;
    } todas[] = {
        {ColunaSituacao, "situacao", codigoSituacao(d.situacao_)},
        {ColunaMotivo, "motivo", registro::ou_nulo(d.motivo_)},
        {ColunaDataAutorizacao, "data_autorizacao", registro::ou_nulo(d.data_autorizacao_)},
        {ColunaProtocoloAutorizacao, "protocolo_autorizacao", protocolo(d.protocolo_autorizacao_)},
        {ColunaDataCancelamento, "data_cancelamento", registro::ou_nulo(d.data_cancelamento_)},
        {ColunaProtocoloCancelamento, "protocolo_cancelamento", protocolo(d.protocolo_cancelamento_)},
        {ColunaDataAutorizacaoCartaCorrecao, "data_autorizacao_carta_correcao",
         registro::ou_nulo(d.data_autorizacao_carta_correcao_)},
        {ColunaProtocoloCartaCorrecao, "protocolo_carta_correcao", protocolo(d.protocolo_carta_correcao_)},
        {ColunaNumeroRecibo, "numero_recibo", registro::ou_nulo(d.numero_recibo_)},
    };
    QString sql = QStringLiteral("UPDATE documento_eletronico SET ");
    registro::Parametros p;
    for (const auto& c : todas) {
        if ((colunas & c.coluna) == 0) continue;
        const QString nome = QLatin1String(c.nome);
        if (!p.empty()) sql += QStringLiteral(", ");
        sql += nome + QStringLiteral(" = :") + nome;
        p.emplace_back(nome, c.valor);
    }
    if (p.empty()) LUMO_UNREACHABLE();
    sql += QStringLiteral(" WHERE id = :id");
    p.emplace_back("id", d.id_);
    auto result = registro::executar(db, sql, p, error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "documento_eletronico", d.id_);
        return false;
    }
    return true;
}

std::uint64_t DocumentoEletronico::inserir(TOVRA::Sql::Database& db, const DocumentoEletronico& d,
                                           TOVRA::Sql::Error& error) {
    // Codes are converted (and validated) before the first bind.
    const std::uint32_t modelo = tovra::app::numero_modelo(d.modelo_);
    const std::uint8_t tipo = codigoTipoEmissao(d.tipo_emissao_);
    const std::uint16_t situacao = codigoSituacao(d.situacao_);
    registro::Parametros p = {{"idempresa", d.idempresa_},
                              {"modelo", modelo},
                              {"serie", d.serie_},
                              {"numero", d.numero_},
                              {"codigo_numerico_interno", d.codigo_numerico_interno_},
                              {"tipo_emissao", tipo},
                              {"situacao", situacao},
                              {"chave", d.chave_},
                              {"data_emissao", d.data_emissao_}};
    for (auto& v : opcionais(d)) p.push_back(std::move(v));
    auto result = registro::executar(
        db,
        QStringLiteral("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, codigo_numerico_interno, "
                       "tipo_emissao, situacao, chave, data_emissao, data_autorizacao, protocolo_autorizacao, "
                       "numero_recibo, motivo,data_cancelamento, protocolo_cancelamento, "
                       "data_autorizacao_carta_correcao, protocolo_carta_correcao) VALUES (:idempresa, :modelo, :serie, "
                       ":numero, :codigo_numerico_interno, :tipo_emissao, :situacao, :chave, :data_emissao, "
                       ":data_autorizacao, :protocolo_autorizacao, :numero_recibo, :motivo,:data_cancelamento, "
                       ":protocolo_cancelamento, :data_autorizacao_carta_correcao, :protocolo_carta_correcao)"),
        p, error);
    return error ? 0 : result.lastInsertId();
}

lumo::core::v0::optional<situacao_documento> DocumentoEletronico::situacaoTravada(TOVRA::Sql::Database& db,
                                                                                  const QString& chave,
                                                                                  TOVRA::Sql::Error& error) {
    auto result = registro::executar(
        db, QStringLiteral("SELECT situacao FROM documento_eletronico WHERE chave = :chave FOR UPDATE"),
        {{"chave", chave}}, error);
    if (error || !result.fetch(error)) return {};
    std::uint64_t codigo = 0;
    if (!registro::codigo(result.record(), "situacao", 8, codigo) || codigo < 1) {
        registro::valor_invalido(error, "documento_eletronico", "situacao",
                                 result.record().value(QStringLiteral("situacao")));
        return {};
    }
    return static_cast<situacao_documento>(1u << (codigo - 1));
}

bool DocumentoEletronico::remover(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Database& xml_db,
                                  TOVRA::Sql::Error& error, unsigned situacoes, situacao_documento* atual) {
    namespace database = tovra::app::database;
    bool transacao_xml = false;
    const auto desfazer = [&] {
        TOVRA::Sql::Error ignorado;
        if (transacao_xml) database::rollback(xml_db, ignorado);
        database::rollback(db, ignorado);
        return false;
    };
    error.clear();
    if (!database::start_transaction(db, error)) return false;
    if (situacoes != 0) {
        const auto encontrada = situacaoTravada(db, chave, error);
        if (error) return desfazer();
        if (encontrada && (situacoes & static_cast<unsigned>(encontrada.value())) == 0) {
            if (atual) *atual = encontrada.value();
            return desfazer();
        }
    }
    const registro::Parametros parametros = {{"chave", chave}};
    registro::executar(db, QStringLiteral("DELETE FROM documento_eletronico WHERE chave = :chave"), parametros, error);
    // Its print and e-mail jobs not sent could never go without it.
    if (error || !Email::removerNaoEnviados(db, chave, error) || !Impressao::removerNaoEnviados(db, chave, error))
        return desfazer();
    transacao_xml = database::start_transaction(xml_db, error);
    if (error) return desfazer();
    registro::executar(xml_db, QStringLiteral("DELETE FROM doce_xml WHERE chave = :chave"), parametros, error);
    if (error || !database::commit(db, error)) return desfazer();
    if (database::commit(xml_db, error)) return true;
    TOVRA::Sql::Error ignorado;
    database::rollback(xml_db, ignorado);
    return false;
}

QString DocumentoEletronico::montarFiltroSituacao(unsigned situacoes) {
    static constexpr unsigned ordem[] = {8, 64, 32, 2, 128, 4, 1, 16};
    QStringList condicoes;
    for (unsigned flag : ordem) {
        if (situacoes & flag) {
            condicoes << QStringLiteral("situacao = %1").arg(codigoSituacao(static_cast<situacao_documento>(flag)));
        }
    }
    return condicoes.join(QStringLiteral(" OR "));
}

}  // namespace TOVRA::App::Entidade
