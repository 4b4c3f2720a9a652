// An electronic document, NF-e or NFC-e (table documento_eletronico of the
// main database), and the store of its XMLs (table doce_xml of the XML
// database, one row per access key).
//
// XMLs are written before the document row that points to them: the two
// databases use two connections, so a failure leaves an XML without a row,
// never a row without its XML.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <tovra/sql/database.h>

#include "app/modelonota.h"
#include "app/situacaodocumento.h"

namespace TOVRA::App::Entidade {

class Empresa;

// One entry of a column selection of doce_xml; a list ends with an entry
// whose coluna is null.
struct ColunaXml {
    const char* coluna;                                               // a doce_xml column; null ends the list
    const std::vector<std::uint8_t>* valor;                           // write: the bytes; null = NULL
    lumo::core::v0::optional<std::vector<std::uint8_t>>* destino;     // read: where the bytes go
    bool sobrescrever;                                                // write: may replace a stored value
};

// The three distribution XMLs of a document; empty when absent or not built.
struct XmlDistribuicao {
    lumo::core::v0::byte_array autorizacao;
    lumo::core::v0::byte_array cancelamento;
    lumo::core::v0::byte_array carta_correcao;
};

class DocumentoEletronico {
public:
    DocumentoEletronico(const Empresa& empresa, const QString& chave, tovra::app::modelo_nota modelo, unsigned serie,
                        unsigned numero, unsigned codigo_numerico_interno, unsigned tipo_emissao);
    // The emission type follows the company's emission mode.
    DocumentoEletronico(const Empresa& empresa, const QString& chave, tovra::app::modelo_nota modelo, unsigned serie,
                        unsigned numero, unsigned codigo_numerico_interno);

    std::uint64_t id() const { return id_; }
    std::uint64_t idEmpresa() const { return idempresa_; }
    tovra::app::modelo_nota modelo() const { return modelo_; }
    std::uint32_t serie() const { return serie_; }
    std::uint32_t numero() const { return numero_; }
    std::uint32_t codigoNumericoInterno() const { return codigo_numerico_interno_; }
    std::uint32_t tipoEmissao() const { return tipo_emissao_; }
    QString chave() const { return chave_; }
    tovra::app::situacao_documento situacao() const { return situacao_; }
    QDateTime dataEmissao() const { return data_emissao_; }
    lumo::core::v0::optional<QDateTime> dataAutorizacao() const { return data_autorizacao_; }
    lumo::core::v0::optional<std::uint64_t> protocoloAutorizacao() const { return protocolo_autorizacao_; }
    lumo::core::v0::optional<QString> numeroRecibo() const { return numero_recibo_; }
    lumo::core::v0::optional<QString> motivo() const { return motivo_; }
    lumo::core::v0::optional<QDateTime> dataCancelamento() const { return data_cancelamento_; }
    lumo::core::v0::optional<std::uint64_t> protocoloCancelamento() const { return protocolo_cancelamento_; }
    lumo::core::v0::optional<QDateTime> dataAutorizacaoCartaCorrecao() const { return data_autorizacao_carta_correcao_; }
    lumo::core::v0::optional<std::uint64_t> protocoloCartaCorrecao() const { return protocolo_carta_correcao_; }

    void setSituacao(tovra::app::situacao_documento s) { situacao_ = s; }
    void setDataEmissao(const QDateTime& d) { data_emissao_ = d; }
    void setDataAutorizacao(const lumo::core::v0::optional<QDateTime>& v) { data_autorizacao_ = v; }
    void setProtocoloAutorizacao(const lumo::core::v0::optional<std::uint64_t>& v) { protocolo_autorizacao_ = v; }
    void setNumeroRecibo(const lumo::core::v0::optional<QString>& v) { numero_recibo_ = v; }
    void setMotivo(const lumo::core::v0::optional<QString>& v) { motivo_ = v; }
    void setDataCancelamento(const lumo::core::v0::optional<QDateTime>& v) { data_cancelamento_ = v; }
    void setProtocoloCancelamento(const lumo::core::v0::optional<std::uint64_t>& v) { protocolo_cancelamento_ = v; }
    void setDataAutorizacaoCartaCorrecao(const lumo::core::v0::optional<QDateTime>& v) {
        data_autorizacao_carta_correcao_ = v;
    }
    void setProtocoloCartaCorrecao(const lumo::core::v0::optional<std::uint64_t>& v) { protocolo_carta_correcao_ = v; }

    // ---- documento_eletronico ----

    // A full row. A stored code out of range ends the process; the finders
    // use the form with an Error (single finders return empty with it set,
    // list finders log and skip the row).
    static DocumentoEletronico carregarDoRegistro(const TOVRA::Sql::Record& record);
    static lumo::core::v0::optional<DocumentoEletronico> carregarDoRegistro(const TOVRA::Sql::Record& record,
                                                                            TOVRA::Sql::Error& error);
    // travar: read for update, the row locked until the transaction ends
    // (what every writer of the key's print jobs holds, Impressao::registrar).
    static lumo::core::v0::optional<DocumentoEletronico> carregar(TOVRA::Sql::Database& db, const QString& chave,
                                                                  TOVRA::Sql::Error& error, bool travar = false);
    // The documents of the keys that have one, in any order, read in
    // batches of registro::kMaxLista keys; a row the reader refuses is
    // logged and left out. Empty with error set on a failure.
    static std::vector<DocumentoEletronico> carregarPorChaves(TOVRA::Sql::Database& db,
                                                              const std::vector<QString>& chaves,
                                                              TOVRA::Sql::Error& error);
    // The company's latest document of the model and series by emission time.
    static lumo::core::v0::optional<DocumentoEletronico> carregarUltimo(TOVRA::Sql::Database& db, const Empresa& empresa,
                                                                        tovra::app::modelo_nota modelo, unsigned serie,
                                                                        TOVRA::Sql::Error& error);
    // Numbers in [inicial, final]; situacoes = flags (0 = any); series when given.
    static std::vector<DocumentoEletronico> carregarPorNumeracao(TOVRA::Sql::Database& db, const Empresa& empresa,
                                                                 unsigned numero_inicial, unsigned numero_final,
                                                                 tovra::app::modelo_nota modelo, unsigned situacoes,
                                                                 lumo::core::v0::optional<unsigned> serie,
                                                                 TOVRA::Sql::Error& error);
    // Emitted from inicio 00:00:00 to fim 23:59:59; situacoes = flags (0 = any).
    static std::vector<DocumentoEletronico> carregarPorPeriodo(TOVRA::Sql::Database& db, const Empresa& empresa,
                                                               QDate inicio, QDate fim, tovra::app::modelo_nota modelo,
                                                               unsigned situacoes, TOVRA::Sql::Error& error);
    // One document whose situation column is 8 (flag 128) and whose emission
    // type is one of the given (any when empty).
    static lumo::core::v0::optional<DocumentoEletronico> carregarPrimeiroPorTiposEmissao(
        TOVRA::Sql::Database& db, const std::vector<unsigned>& tipos_emissao, TOVRA::Sql::Error& error);
    static bool existeNaFaixa(TOVRA::Sql::Database& db, const Empresa& empresa, unsigned numero_inicial,
                              unsigned numero_final, tovra::app::modelo_nota modelo, unsigned serie,
                              TOVRA::Sql::Error& error);
    // UPDATE by id when id is not 0, else INSERT (id takes the new id).
    bool persistir(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
    // The mutable columns; an id that matches no row fails.
    static bool atualizar(TOVRA::Sql::Database& db, const DocumentoEletronico& documento, TOVRA::Sql::Error& error);
    // Only the correction-letter columns (time and protocol) of the row with
    // the document's id, so that a letter never writes back a situation read
    // before its exchange; an id that matches no row fails.
    static bool atualizarCartaCorrecao(TOVRA::Sql::Database& db, const DocumentoEletronico& documento,
                                       TOVRA::Sql::Error& error);
    // The columns a service may write alone (atualizarColunas), as flags.
    enum Coluna : unsigned {
        ColunaSituacao = 1u << 0,
        ColunaMotivo = 1u << 1,
        ColunaDataAutorizacao = 1u << 2,
        ColunaProtocoloAutorizacao = 1u << 3,
        ColunaDataCancelamento = 1u << 4,
        ColunaProtocoloCancelamento = 1u << 5,
        ColunaDataAutorizacaoCartaCorrecao = 1u << 6,
        ColunaProtocoloCartaCorrecao = 1u << 7,
        ColunaNumeroRecibo = 1u << 8,
    };
    // Only the given columns (Coluna flags, at least one) of the row with the
    // document's id, from the document's values: a service that read the row
    // before a long exchange writes back what it changed and nothing another
    // service stored meanwhile. An id that matches no row fails.
    static bool atualizarColunas(TOVRA::Sql::Database& db, const DocumentoEletronico& documento, unsigned colunas,
                                 TOVRA::Sql::Error& error);
    // The stored situation of the key's row, read under a row lock (inside
    // a transaction it holds until the transaction ends). Empty with error
    // clear when there is no row; empty with error set when the read failed
    // or the stored code is out of range.
    static lumo::core::v0::optional<tovra::app::situacao_documento> situacaoTravada(TOVRA::Sql::Database& db,
                                                                                    const QString& chave,
                                                                                    TOVRA::Sql::Error& error);
    // The new id; 0 on failure.
    static std::uint64_t inserir(TOVRA::Sql::Database& db, const DocumentoEletronico& documento,
                                 TOVRA::Sql::Error& error);
    // Deletes the document row, with its print and e-mail jobs not sent
    // (pending or being pushed: they could never go), and its doce_xml row,
    // both or neither as far as two databases allow: each delete runs in a
    // transaction on its own connection and both run before either commits;
    // the main database commits first, so only a failure between the two
    // commits leaves something behind, an XML without its row (never the
    // reverse).
    // With situacoes (flags; 0 = any) the row is read under a row lock and
    // deleted only while its situation is one of them; otherwise nothing is
    // deleted and false is returned with error clear and atual (when given)
    // set to the situation found. A key without a document row still loses
    // its XML row.
    static bool remover(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Database& xml_db,
                        TOVRA::Sql::Error& error, unsigned situacoes = 0,
                        tovra::app::situacao_documento* atual = nullptr);
    // "situacao = 4 OR situacao = 1" ... for the flags, in the order 8, 64,
    // 32, 2, 128, 4, 1, 16; "" for none. Fixed text made of column codes.
    static QString montarFiltroSituacao(unsigned situacoes);

    // ---- doce_xml ----

    // Writes the listed columns of the document's row, inserting the row
    // when missing. A stored value whose entry does not allow replacing it is
    // left as it is (the other columns are written).
    static bool salvarXml(TOVRA::Sql::Database& xml_db, const DocumentoEletronico& documento, const ColunaXml* colunas,
                          TOVRA::Sql::Error& error);
    // Reads the listed columns into their destino (NULL or empty bytes leave
    // it as it was). A missing row returns true and fills nothing.
    static bool carregarXml(TOVRA::Sql::Database& xml_db, const DocumentoEletronico& documento,
                            const ColunaXml* colunas, TOVRA::Sql::Error& error);
    // False when the row is missing or the read failed.
    static bool carregarXmlAutorizacao(TOVRA::Sql::Database& xml_db, const QString& chave,
                                       std::vector<std::uint8_t>& envio, std::vector<std::uint8_t>& resposta,
                                       TOVRA::Sql::Error& error);
    static bool carregarXmlCancelamento(TOVRA::Sql::Database& xml_db, const QString& chave,
                                        std::vector<std::uint8_t>& envio, std::vector<std::uint8_t>& resposta,
                                        TOVRA::Sql::Error& error);
    // Stores the authorization XMLs (and, for a cancelled document given its
    // cancellation XMLs, those too) in their stored forms, then saves the
    // document. The byte arrays hold the stored forms afterwards.
    static bool persistirComXml(TOVRA::Sql::Database& db, DocumentoEletronico& documento,
                                TOVRA::Sql::Database& xml_db, QByteArray& envio_autorizacao,
                                QByteArray& resposta_autorizacao, QByteArray& envio_cancelamento,
                                QByteArray& resposta_cancelamento, TOVRA::Sql::Error& error);

    // The three distribution XMLs of a document, each built from its stored
    // pair: empty when its answer is absent (the authorization of a document
    // not answered yet, such as one issued in FS-DA and still Pendente), or
    // when the build fails, which is logged.
    static XmlDistribuicao montarXmlDistribuicao(TOVRA::Sql::Database& xml_db, const QString& chave,
                                                 TOVRA::Sql::Error& error);
    // The company's distribution XMLs selected by the filters, keyed by file
    // name: chave + "-nfe"/"-nfce", chave + "-caneve", cnpj + first + last +
    // series + model + year + "-inut". A bound without its partner is
    // ignored; with no bound nothing is selected. mascara: bit 0 authorized,
    // bit 1 cancelled (with their cancellation events), bit 3 denied, bit 2
    // number voids. A name met twice gets the suffix "_2", "_3", ... (logged).
    // A failed selection logs the SQL error and returns an empty map. The
    // selection stops before its XMLs would pass limite bytes in all, with
    // excedeu set (when given) and what was collected so far.
    static QMap<QString, lumo::core::v0::byte_array> carregarXmlsDownload(
        const QString& cnpj, TOVRA::Sql::Database& db, TOVRA::Sql::Database& xml_db,
        lumo::core::v0::optional<QDate> inicio, lumo::core::v0::optional<QDate> fim,
        lumo::core::v0::optional<unsigned> numero_inicial, lumo::core::v0::optional<unsigned> numero_final,
        lumo::core::v0::optional<unsigned> serie_inicial, lumo::core::v0::optional<unsigned> serie_final,
        std::uint16_t mascara, tovra::app::modelo_nota modelo, std::uint64_t idempresa, TOVRA::Sql::Error& error,
        std::size_t limite = SIZE_MAX, bool* excedeu = nullptr);

private:
    DocumentoEletronico() = default;

    std::uint64_t id_ = 0;
    std::uint64_t idempresa_ = 0;
    tovra::app::modelo_nota modelo_ = tovra::app::modelo_nota::nfe;
    std::uint32_t serie_ = 0;
    std::uint32_t numero_ = 0;
    std::uint32_t codigo_numerico_interno_ = 0;
    std::uint32_t tipo_emissao_ = 0;
    tovra::app::situacao_documento situacao_ = tovra::app::situacao_documento::nao_registrado;
    QString chave_;
    QDateTime data_emissao_;
    lumo::core::v0::optional<QDateTime> data_autorizacao_;
    lumo::core::v0::optional<QString> numero_recibo_;
    lumo::core::v0::optional<QString> motivo_;
    lumo::core::v0::optional<QDateTime> data_cancelamento_;
    lumo::core::v0::optional<QDateTime> data_autorizacao_carta_correcao_;
    lumo::core::v0::optional<std::uint64_t> protocolo_carta_correcao_;
    lumo::core::v0::optional<std::uint64_t> protocolo_cancelamento_;
    lumo::core::v0::optional<std::uint64_t> protocolo_autorizacao_;
};

// The steps of building a distribution XML from a stored request and
// response, in their order: where a build stopped.
enum class EtapaDistribuicao {
    nenhuma,            // built
    carregar_envio,     // the request text is not an XML document
    carregar_resposta,  // the response text is not an XML document
    ler_envio,          // the request holds no readable NFe / evento
    ler_resposta,       // the response holds no readable protNFe / retEvento of the event's kind
    juntar,             // the fiscal library refused the pair (unsigned, keys differ)
    anexar,             // the joined element could not go into a new document
    salvar,             // that document could not be written out
};

// nfeProc of a stored request (NFe, or an element holding one) and
// response (protNFe, or an element holding one), without the XML
// declaration; empty with the stack failed, and etapa (when given) set to
// the step that failed, when it cannot be built.
lumo::core::v0::byte_array montarXmlDistribuicaoAutorizacao(const std::vector<std::uint8_t>& requisicao,
                                                            const std::vector<std::uint8_t>& resposta,
                                                            lumo::core::v0::result::stack& stack,
                                                            EtapaDistribuicao* etapa = nullptr);
// procEventoNFe of a stored event request (evento, or envEvento holding
// one) and its response, read as the answer of the request's kind of event
// (cancellation, correction letter, EPEC; any other kind fails at
// ler_resposta). Empty at once (stack and etapa untouched) when either is
// empty; otherwise as above.
lumo::core::v0::byte_array montarXmlDistribuicaoEvento(const std::vector<std::uint8_t>& requisicao,
                                                       const std::vector<std::uint8_t>& resposta,
                                                       lumo::core::v0::result::stack& stack,
                                                       EtapaDistribuicao* etapa = nullptr);

// Strips a leading "<?xml version="1.0" encoding="UTF-8"?>" or
// "<?xml version="1.0"?>" and one final line break ("\r\n" or "\n").
void removerDeclaracaoXml(QByteArray& xml);

}  // namespace TOVRA::App::Entidade
