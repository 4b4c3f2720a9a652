// The doce_xml store of DocumentoEletronico: generic column writes and
// reads, the fixed pair readers and the combined save of an imported document.
#include "app/entidade/documentoeletronico.h"

#include <QStringList>

#include "app/entidade/registro.h"
#include "app/xml.h"

namespace TOVRA::App::Entidade {

namespace {

// Column names are code constants, but only these reach the statement text.
bool colunaConhecida(const char* coluna) {
    // Column names cannot be bound as parameters and are joined into the SQL text. A new column of
    // doce_xml has to be added here before salvarXml or carregarXml will accept it. The comparison
    // is exact, including case.
    static const char* const conhecidas[] = {"xml_envio_autorizacao",   "xml_resposta_autorizacao",
                                             "xml_envio_cancelamento",  "xml_resposta_cancelamento",
                                             "xml_envio_cartacorrecao", "xml_resposta_cartacorrecao"};
    for (const char* c : conhecidas) {
        if (qstrcmp(c, coluna) == 0) return true;
    }
    return false;
}

// The entries before the terminator; false (Error set) for an unknown column.
bool entradas(const ColunaXml* colunas, std::vector<const ColunaXml*>& out, TOVRA::Sql::Error& error) {
    // The array ends at the first entry whose coluna is null, and a null array counts as empty.
    // The output holds pointers into the caller's array, so that array must outlive the list.
    for (const ColunaXml* c = colunas; c && c->coluna; ++c) {
        if (!colunaConhecida(c->coluna)) {
            error.set(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::unknown_parameter),
                      TOVRA::Sql::DriverError(QString(),
                                              QStringLiteral("coluna desconhecida de doce_xml: ") + QLatin1String(c->coluna),
                                              QString()));
            return false;
        }
        out.push_back(c);
    }
    return true;
}

registro::Valor bytesOuNulo(const std::vector<std::uint8_t>* valor) {
    // A null pointer writes SQL NULL, while an empty vector is still handed over as bytes.
    if (!valor) return TOVRA::Sql::NullBindValue{};
    return *valor;
}

std::vector<std::uint8_t> bytes(const QByteArray& b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

std::vector<std::uint8_t> bytesDaColuna(const TOVRA::Sql::Record& r, std::uint64_t indice) {
    const QVariant v = r.value(indice);
    // NULL becomes an empty vector, so callers cannot tell a NULL column from an empty one.
    if (v.isNull()) return {};
    return v.value<std::vector<std::uint8_t>>();
}

// The statement must select the request first and the answer second, since the columns are read by
// position. False means either no row or a failure, and only error tells which; in both cases the
// output vectors keep what they held.
bool carregarPar(TOVRA::Sql::Database& xml_db, const QString& sql, const QString& chave,
                 std::vector<std::uint8_t>& envio, std::vector<std::uint8_t>& resposta, TOVRA::Sql::Error& error) {
    auto result = registro::executar(xml_db, sql, {{"chave", chave}}, error);
    if (error || !result.fetch(error)) return false;
    const auto r = result.record();
    envio = bytesDaColuna(r, 0);
    resposta = bytesDaColuna(r, 1);
    return !error;
}

}  // namespace

// Probes which columns are already filled, drops those that may not be replaced, and then updates
// the row or inserts it. True means that nothing went wrong, not that every value was written.
bool DocumentoEletronico::salvarXml(TOVRA::Sql::Database& xml_db, const DocumentoEletronico& documento,
                                    const ColunaXml* colunas, TOVRA::Sql::Error& error) {
    error.clear();
    std::vector<const ColunaXml*> lista;
    if (!entradas(colunas, lista, error)) return false;
    if (lista.empty()) return true;

    // Two writers of a new row may both find none: the loser of the race
    // (a duplicate key, or a deadlock or lock time-out when the row was just
    // deleted) probes again and writes again.
    for (int tentativa = 1; tentativa <= registro::kTentativasCorrida; ++tentativa) {
        if (tentativa > 1) registro::esperar_nova_tentativa(tentativa);
        // The lost race of the previous attempt is still in error and has to go before the next
        // probe.
        error.clear();
        QStringList sondas;
        // Asks the server only whether each column is NULL, so the stored XMLs are not
        // transferred. The alias repeats the column name, which lets the result be looked up by
        // that name below.
        for (const ColunaXml* c : lista) sondas << QStringLiteral("ISNULL(%1) AS %1").arg(QLatin1String(c->coluna));
        auto sonda = registro::executar(
            xml_db, QStringLiteral("SELECT ") + sondas.join(QStringLiteral(", ")) +
                        QStringLiteral(" FROM doce_xml WHERE chave = :chave"),
            {{"chave", documento.chave_}}, error);
        if (error) return false;
        // No row and a failed fetch both give false, so error must be tested before existe can be
        // trusted to choose between INSERT and UPDATE.
        const bool existe = sonda.fetch(error);
        if (error) return false;

        // Suppose the row has a request but a NULL answer, and both entries come without
        // sobrescrever: only the answer is written. With no row, every entry goes in.
        std::vector<const ColunaXml*> escrever;
        for (const ColunaXml* c : lista) {
            bool nulo = false;
            if (existe) {
                const QVariant v = sonda.record().value(QString::fromLatin1(c->coluna));
                bool ok = false;
                nulo = v.toLongLong(&ok) == 1 && ok;
            }
            // A stored value is replaced only when its entry allows it.
            if (!existe || nulo || c->sobrescrever) escrever.push_back(c);
        }
        // Everything asked for is already stored and protected, which counts as success. Going on
        // would build an UPDATE with no assignments.
        if (escrever.empty()) return true;

        QStringList nomes, marcadores, atribuicoes;
        registro::Parametros p;
        for (const ColunaXml* c : escrever) {
            const QString nome = QLatin1String(c->coluna);
            nomes << nome;
            marcadores << QStringLiteral(":") + nome;
            atribuicoes << nome + QStringLiteral(" = :") + nome;
            p.emplace_back(nome, bytesOuNulo(c->valor));
        }
        p.emplace_back("chave", documento.chave_);
        // Both forms use the same parameters; chave is the condition in the UPDATE and a value in
        // the INSERT.
        const QString sql =
            existe ? QStringLiteral("UPDATE doce_xml SET ") + atribuicoes.join(QStringLiteral(", ")) +
                         QStringLiteral(" WHERE chave = :chave")
                   : QStringLiteral("INSERT INTO doce_xml (chave, ") + nomes.join(QStringLiteral(", ")) +
                         QStringLiteral(") VALUES (:chave, ") + marcadores.join(QStringLiteral(", ")) + QStringLiteral(")");
        registro::executar(xml_db, sql, p, error);
        if (!error) return true;
        // Only a lost race is worth another attempt; any other error goes straight to the caller.
        // When the attempts run out, error still holds the last one's failure.
        if (!registro::corrida_perdida(error)) return false;
    }
    return false;
}

// A missing row is not a failure here: the result is true and the destinations stay as they were,
// unlike the pair readers below, which return false for it.
bool DocumentoEletronico::carregarXml(TOVRA::Sql::Database& xml_db, const DocumentoEletronico& documento,
                                      const ColunaXml* colunas, TOVRA::Sql::Error& error) {
    error.clear();
    std::vector<const ColunaXml*> lista;
    if (!entradas(colunas, lista, error)) return false;
    if (lista.empty()) return true;
    QStringList nomes;
    for (const ColunaXml* c : lista) nomes << QLatin1String(c->coluna);
    auto result = registro::executar(xml_db,
                                     QStringLiteral("SELECT ") + nomes.join(QStringLiteral(", ")) +
                                         QStringLiteral(" FROM doce_xml WHERE chave = :chave"),
                                     {{"chave", documento.chave_}}, error);
    if (error) return false;
    if (result.fetch(error)) {
        const auto r = result.record();
        // The SELECT list was built from lista in the same order, so index i is both the column
        // and its entry. A NULL or empty column leaves the destination with its earlier content.
        for (std::size_t i = 0; i < lista.size(); ++i) {
            auto conteudo = bytesDaColuna(r, i);
            if (!conteudo.empty() && lista[i]->destino) *lista[i]->destino = std::move(conteudo);
        }
    }
    return !error;
}

bool DocumentoEletronico::carregarXmlAutorizacao(TOVRA::Sql::Database& xml_db, const QString& chave,
                                                 std::vector<std::uint8_t>& envio, std::vector<std::uint8_t>& resposta,
                                                 TOVRA::Sql::Error& error) {
    return carregarPar(xml_db,
                       QStringLiteral("SELECT xml_envio_autorizacao,xml_resposta_autorizacao FROM doce_xml WHERE chave = "
                                      ":chave"),
                       chave, envio, resposta, error);
}

bool DocumentoEletronico::carregarXmlCancelamento(TOVRA::Sql::Database& xml_db, const QString& chave,
                                                  std::vector<std::uint8_t>& envio, std::vector<std::uint8_t>& resposta,
                                                  TOVRA::Sql::Error& error) {
    return carregarPar(xml_db,
                       QStringLiteral("SELECT xml_envio_cancelamento,xml_resposta_cancelamento FROM doce_xml WHERE "
                                      "chave = :chave"),
                       chave, envio, resposta, error);
}

// Cleans the passed texts in place, so the caller sees the changed arrays afterwards. Unlike
// salvarXml it does not probe: stored values of the listed columns are replaced. If the XML row
// cannot be written, the document row is not attempted.
bool DocumentoEletronico::persistirComXml(TOVRA::Sql::Database& db, DocumentoEletronico& documento,
                                          TOVRA::Sql::Database& xml_db, QByteArray& envio_autorizacao,
                                          QByteArray& resposta_autorizacao, QByteArray& envio_cancelamento,
                                          QByteArray& resposta_cancelamento, TOVRA::Sql::Error& error) {
    error.clear();
    removerDeclaracaoXml(envio_autorizacao);
    resposta_autorizacao = tovra::app::xml::extrair_elementos(resposta_autorizacao, QStringLiteral("protNFe"));
    const bool cancelado = documento.situacao_ == tovra::app::situacao_documento::cancelado;
    // These pairs drive the column list, the markers and the bound values together, so leaving the
    // cancellation columns out of p leaves them out of the whole statement and the row keeps them.
    registro::Parametros p = {{"chave", documento.chave_},
                              {"xml_envio_autorizacao", bytes(envio_autorizacao)},
                              {"xml_resposta_autorizacao", bytes(resposta_autorizacao)}};
    // A cancelled document saved without its event XMLs keeps the stored ones.
    if (cancelado && !(envio_cancelamento.isEmpty() && resposta_cancelamento.isEmpty())) {
        removerDeclaracaoXml(envio_cancelamento);
        resposta_cancelamento = tovra::app::xml::extrair_elementos(resposta_cancelamento, QStringLiteral("retEvento"));
        p.emplace_back("xml_envio_cancelamento", bytes(envio_cancelamento));
        p.emplace_back("xml_resposta_cancelamento", bytes(resposta_cancelamento));
    }
    // The XML row first (inserted when missing), then the document row.
    QStringList nomes, marcadores, atualizacoes;
    for (const auto& [nome, valor] : p) {
        nomes << nome;
        marcadores << QStringLiteral(":") + nome;
        // In the update part, VALUES(column) stands for the value the INSERT would have stored, so
        // each text is bound only once. The key is left out because it is what identified the
        // existing row.
        if (nome != QLatin1String("chave")) atualizacoes << nome + QStringLiteral(" = VALUES(") + nome + QStringLiteral(")");
    }
    registro::executar(xml_db,
                       QStringLiteral("INSERT INTO doce_xml ( ") + nomes.join(QStringLiteral(", ")) +
                           QStringLiteral(" ) VALUES ( ") + marcadores.join(QStringLiteral(", ")) +
                           QStringLiteral(" ) ON DUPLICATE KEY UPDATE ") + atualizacoes.join(QStringLiteral(", ")),
                       p, error);
    if (error) return false;
    return documento.persistir(db, error);
}

void removerDeclaracaoXml(QByteArray& xml) {
    // Only these two exact spellings at the very start are removed. A declaration with single
    // quotes, another encoding or a space before it stays in the text.
    static const QByteArray comCodificacao = QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    static const QByteArray simples = QByteArrayLiteral("<?xml version=\"1.0\"?>");
    if (xml.startsWith(comCodificacao)) {
        xml.remove(0, comCodificacao.size());
    } else if (xml.startsWith(simples)) {
        xml.remove(0, simples.size());
    }
    // The two-character ending is tested first, since cutting only the line feed would leave a
    // carriage return behind. At most one line end goes: a text ending in two line feeds keeps
    // one.
    if (xml.endsWith("\r\n")) {
        xml.chop(2);
    } else if (xml.endsWith('\n')) {
        xml.chop(1);
    }
}

}  // namespace TOVRA::App::Entidade
