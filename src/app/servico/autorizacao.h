// The authorization of NF-e and NFC-e documents: the records the front-ends
// fill and read, the three entries (from an XML, from the structured note,
// and the resend of a stored request), the steps of the road between them,
// and the short routines that every fiscal service shares.
//
// Every function runs to its end on the caller's thread and blocks it for
// the whole exchange with the tax authority; it uses that thread's database
// connections and holds no lock of its own beyond the per-key registration
// lock (see registrar_documento). Failures travel in the result stack, which
// the caller passes in clean and tests afterwards; nothing throws.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>
#include <lumo/log/v0/log.h>
#include <lumo/xml/v0/document.h>
#include <tovra/core/cnpj.h>
#include <tovra/sql/error.h>

#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"

namespace tovra::app::servico {

namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;

// ---- records ----

// An authorization from a document XML (gRPC Autorizar, Brisel 13 and 15).
struct autorizacao_entrada {
    std::string chave;  // as the client gave it; may be empty; only for log lines
    bool imprimir = false;  // queue a print job (NF-e) when authorized or pending
    tovra::core::cnpj cnpj;
    lumo::xml::v0::document xml;  // root NFe, or a bare infNFe
    lumo::core::v0::optional<std::string> csc;       // NFC-e QR code
    lumo::core::v0::optional<std::string> id_token;  // NFC-e QR code
    lumo::core::v0::optional<std::string> impressora;
    std::uint32_t envio_email = 0;  // 0 none, 1 with the DANFE, 2 without; others as 0
};

// An authorization from the structured note (Brisel 12 and 14).
struct autorizacao_nota_fiscal_entrada {
    bool imprimir = false;
    tovra::core::cnpj cnpj;
    lumo::core::v0::optional<std::string> csc;
    lumo::core::v0::optional<std::string> id_token;
    lumo::core::v0::optional<std::string> impressora;
    lumo::erp::v0::fiscal::nota_fiscal nota_fiscal;
    std::uint32_t envio_email = 0;
};

// The resend of a stored request (used by the resolution service).
struct reenviar_autorizacao_entrada {
    std::string chave;
    tovra::core::cnpj cnpj;
};

// What every authorization road returns. Empty (the default) after a
// failure before the tax authority answered; filled together with a failed
// stack when the stack holds servico geral code 13 (the authority answered
// but refused the batch) or when the distribution XML of an authorized
// document could not be built (situacao 8 with its protocol, xml_distribuicao
// empty, app geral 1 on the stack). A result is filled exactly when its
// situacao is not 0.
struct resultado_autorizacao {
    resultado_autorizacao() = default;
    // From a batch answer: its status and reason; situacao 128 when the
    // batch group is 2 (service paused) and the given situation is 128,
    // else 16; every optional empty.
    resultado_autorizacao(const sefaz::resposta::lote_autorizacao& lote, std::uint32_t situacao_documento);

    std::string motivo;            // the protocol's or the batch's reason; empty on the FS-DA road
    std::uint32_t codigo_status = 0;  // its status; 0 on the FS-DA road
    std::uint32_t situacao = 0;    // situacao_documento flag after the run
    lumo::core::v0::optional<std::string> qrcode;  // of the signed NFC-e
    lumo::core::v0::optional<std::string> chave;   // 44 digits
    lumo::core::v0::optional<std::uint32_t> codigo_numerico;  // the record's internal numeric code
    lumo::core::v0::optional<lumo::core::v0::datetime> data_recebimento;  // protocol receipt time
    lumo::core::v0::optional<std::uint64_t> protocolo;
    lumo::core::v0::optional<std::int64_t> tempo_resposta;  // ms waited on the authority in this run
    lumo::core::v0::byte_array xml_distribuicao;  // nfeProc without declaration; authorized only
};

// Whether the result is filled (its situacao is not 0): the client is then
// told the situation, protocol and time it holds, beside the failure if any.
inline bool resultado_preenchido(const resultado_autorizacao& resultado) { return resultado.situacao != 0; }

// ---- entries (logger "tovra.servico.autorizacao") ----

resultado_autorizacao autorizacao(const autorizacao_entrada& entrada, lumo::core::v0::result::stack& stack);
resultado_autorizacao autorizacao_nota_fiscal(const autorizacao_nota_fiscal_entrada& entrada,
                                              lumo::core::v0::result::stack& stack);
// Sends the stored request of a registered document again (no jobs).
resultado_autorizacao reenviar_autorizacao(const reenviar_autorizacao_entrada& entrada,
                                           lumo::core::v0::result::stack& stack);

// The information line of a successful run: "Nota {0}: {1} - {2}" with the
// result's key (else chave_requisicao + "(req)", else a fixed text), and
// the arguments chave, tempo_total and (when known) tempo_resposta.
void log_tempo_autorizacao(const std::string& chave_requisicao, const resultado_autorizacao& resultado,
                           std::int64_t tempo_total);

// ---- steps of the road ----

// The XML entry's worker: request document, NFC-e QR code and key URL, core.
resultado_autorizacao autorizar_documento_xml(const autorizacao_entrada& entrada,
                                              lumo::core::v0::result::stack& stack);
// Generates the NFC-e QR code (needs id_token and csc) and, for layout
// version 1, adds the key-query URL.
void adicionar_informacoes_suplementares(sefaz::requisicao::documento_fiscal& documento,
                                         const lumo::core::v0::optional<std::string>& id_token,
                                         const lumo::core::v0::optional<std::string>& csc,
                                         lumo::core::v0::result::stack& stack);
// The core: company, batch, signature, registration with the print and
// e-mail jobs asked for, FS-DA road or send and answer.
resultado_autorizacao executar_autorizacao(const tovra::core::cnpj& cnpj,
                                           sefaz::requisicao::documento_fiscal& documento, std::uint32_t envio_email,
                                           const lumo::core::v0::optional<std::string>& impressora, bool imprimir,
                                           bool reenvio, lumo::core::v0::result::stack& stack);

// The resend's worker.
resultado_autorizacao reenviar_documento(const reenviar_autorizacao_entrada& entrada,
                                         lumo::core::v0::result::stack& stack);

// The company of a CNPJ; empty with the stack replaced on failure.
lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> carregar_empresa(const tovra::core::cnpj& cnpj,
                                                                         lumo::core::v0::result::stack& stack);
// The emission type of FS-DA (tpEmis 5) as the document's record stores it.
inline constexpr unsigned tipo_emissao_fsda = 4;

// The jobs a client asks for with an authorization: the print of an NF-e
// (to `impressora`, else to any printer) and the e-mail to the note's
// recipient (envio_email 1 with the DANFE attached, 2 without; any other
// value none).
struct pedido_trabalhos {
    bool imprimir = false;
    lumo::core::v0::optional<std::string> impressora;
    std::uint32_t envio_email = 0;
};
// Registers the signed document: a new record in situation 1 (or, on a
// resend, the stored one) with its request XML stored. Registrations of one
// key are serialised, and a new authorization of a stored key (also one
// that loses the insert race) fails with servico geral 3 and writes nothing.
// A new record is stored in one transaction with the jobs asked for, as
// promised (Impressao/Email::kPrometido): of the FS-DA road for a document
// in FS-DA emission, else of the authorization. They become due when the
// document is stored Autorizado or Pendente (atualizar_documento,
// persistir_documento), by this run or by a later one that settles it.
std::shared_ptr<TOVRA::App::Entidade::DocumentoEletronico> registrar_documento(
    const TOVRA::App::Entidade::Empresa& empresa, const sefaz::requisicao::documento_fiscal& documento, bool reenvio,
    const pedido_trabalhos& trabalhos, lumo::core::v0::optional<std::string>& qrcode,
    lumo::core::v0::result::stack& stack);

// Sends the batch (situation 2), stores a receipt (situation 4) and polls it
// while the authority answers 105, for at most limite_consulta_recibo_ms().
// tempo gains the milliseconds spent on the authority.
sefaz::resposta::lote_autorizacao transmitir_lote(const TOVRA::App::Entidade::Empresa& empresa,
                                                  TOVRA::App::Entidade::DocumentoEletronico& documento,
                                                  const sefaz::requisicao::lote_autorizacao& lote, std::int64_t& tempo,
                                                  lumo::core::v0::result::stack& stack);
// The total time the receipt of one batch is polled while it answers 105:
// TOVRA_LIMITE_CONSULTA_RECIBO_MS (whole milliseconds, for tests) or 120000.
std::int64_t limite_consulta_recibo_ms();

// Reads the document's protocol from the answer, stores it, decides the
// situation and builds the result with the distribution XML. A protocol
// refusing the note as a duplicate (204) is no verdict: the key is asked
// and settled as the resolution settles it (resolver_duplicidade), and the
// result carries what the authority holds.
resultado_autorizacao processar_retorno_autorizacao(TOVRA::App::Entidade::DocumentoEletronico& documento,
                                                    const TOVRA::App::Entidade::Empresa& empresa,
                                                    const sefaz::requisicao::documento_fiscal& requisicao,
                                                    const sefaz::resposta::lote_autorizacao& resposta,
                                                    std::uint32_t situacao_anterior,
                                                    lumo::core::v0::result::stack& stack);
// The first protocol of the list whose key is the document's; null when none.
const sefaz::resposta::protocolo_nfe* chave_protocolo_confere(const TOVRA::App::Entidade::DocumentoEletronico& documento,
                                                              const sefaz::resposta::lote_autorizacao& resposta,
                                                              lumo::core::v0::result::stack& stack);

// ---- routines every fiscal service shares ----

// Replaces the stack by one item: app geral code 1 with the SQL error's arguments.
void substituir_por_erro_sql(lumo::core::v0::result::stack& stack, const TOVRA::Sql::Error& error);
// Pushes servico geral code 10 ("Ocorreu um erro ao construir a requisição");
// over a digest or an RSA signature that OpenSSL did not compute (sefaz_data
// codes 7 and 8), an internal error that names it instead.
void push_erro_requisicao(lumo::core::v0::result::stack& stack);
// After a failed signature of a request the daemon built itself (an event):
// the internal error of the operation over the signature's item, naming the
// digest or the RSA signature OpenSSL did not compute when that is the cause.
void push_falha_assinatura(lumo::core::v0::result::stack& stack, const char* operacao);
// Pushes app geral code 1 with debug_operation and debug_message.
void push_erro_interno(lumo::core::v0::result::stack& stack, const char* operacao, const char* mensagem);
// A converter's result (make_value): false with the stack replaced by the
// converter category's item (1 invalid parameter, 2 invalid value) when it
// is a failure; true otherwise.
bool conversao_aceita(int resultado, lumo::core::v0::result::stack& stack);
// How a service logs a failed load: the structured record of the stack
// (pilha) and an error line (erro), each with its own category and context.
// They get the text already filled.
struct log_carga {
    std::function<void(const std::string& texto, const lumo::core::v0::result::stack& stack)> pilha;
    std::function<void(const std::string& texto)> erro;
};
// The texts of a company load; {0} is the CNPJ. Without fuso_invalido the
// time zone is not checked.
struct textos_empresa {
    const char* falha_sql;
    const char* nao_cadastrada;
    const char* fuso_invalido = nullptr;
};
// The company of a CNPJ; empty with the stack replaced and one record
// logged: an SQL error (app geral 1, pilha), no such company (servico geral
// 1, erro), an invalid time zone (servico geral 9, erro).
lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> carregar_empresa_servico(const tovra::core::cnpj& cnpj,
                                                                                 const textos_empresa& textos,
                                                                                 const log_carga& log,
                                                                                 lumo::core::v0::result::stack& stack);
// The texts of a document load; {0} is the key.
struct textos_documento {
    const char* falha_sql;
    const char* nao_existe;
};
// The document of a key on this thread's main connection; empty with the
// stack replaced and one record logged: an SQL error (app geral 1, pilha),
// no such document (servico geral 6, erro).
lumo::core::v0::optional<TOVRA::App::Entidade::DocumentoEletronico> carregar_documento_servico(
    const std::string& chave, const textos_documento& textos, const log_carga& log,
    lumo::core::v0::result::stack& stack);
// Runs `escrever` (a transaction, or one statement on its own) and runs it
// again, whole, while it loses a race for a row (registro::
// repetir_se_perder: a deadlock's victim or a lock wait given up, at most
// kTentativasCorrida attempts). Each repeat is logged as a warning on the
// category with the key: `texto` with {0} the key, {1} the server's reason,
// {2} the attempt to come and {3} the most attempts. False with the last
// failure in error.
bool repetir_escrita(const lumo::log::v0::category& categoria, const char* texto, const std::string& chave,
                     TOVRA::Sql::Error& error, const std::function<bool()>& escrever);
// Registered, sent or received: the authority's verdict on the document is
// not known yet, and an authorization of it may be running.
bool em_aberto(situacao_documento situacao);
// Saves the record on this thread's main connection (update with an id,
// insert otherwise); false with error set on failure. Stored Autorizado or
// Pendente, the record's promised jobs become due with it, in one
// transaction (registrar_documento); so with atualizar_documento when it
// writes the situation.
bool persistir_documento(TOVRA::App::Entidade::DocumentoEletronico& documento, TOVRA::Sql::Error& error);
// Writes only the given columns of the stored row (DocumentoEletronico::
// Coluna flags) on this thread's main connection, so that a service that
// read the row before a long exchange keeps what another service stored
// meanwhile; false with error set on failure.
bool atualizar_documento(const TOVRA::App::Entidade::DocumentoEletronico& documento, unsigned colunas,
                         TOVRA::Sql::Error& error);

}  // namespace tovra::app::servico

namespace tovra::app {

// The key's 44 digits; "" with converter code 1 (null buffer) or 2 (empty
// key) pushed when it cannot be written.
std::string chave_para_texto(const lumo::erp::v0::erfb::chave_acesso& chave, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app
