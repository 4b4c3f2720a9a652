// The cancellation of an authorized NF-e or NFC-e: the records its callers
// fill and read (the gRPC and Brisel front-ends, tovra-canc and the
// resolution), the entry, its two stages, the settlement from an answer
// already stored and the NFC-e deadline check.
//
// Every function runs to its end on the caller's thread and blocks it for
// the exchange with the tax authority; it uses that thread's database
// connections and holds no lock of its own (the deadline rule store guards
// itself). Failures travel in the result stack; nothing throws. All records
// go to "tovra.servico.cancelar".
#pragma once

#include <cstdint>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>

#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"

namespace tovra::app::servico {

// What a caller asks.
struct cancelar_entrada {
    std::string chave;          // the 44-digit key of the document to cancel
    std::string justificativa;  // sent in the event unchanged (15 to 255 characters)
    tovra::core::cnpj cnpj;     // the company whose certificate signs the event
    // The substitute document's key: present for a cancellation by substitution.
    lumo::core::v0::optional<std::string> chave_substituta;
};

// What the cancellation returns, also on failure. Empty after every failure
// but the authority's two refusals: a refused batch fills only motivo and
// codigo_status; a refused event fills every field its answer carries. Both
// come with servico geral code 13 on the stack.
struct resultado_cancelar {
    std::string motivo;               // the event's reason, or the batch's when the batch was refused
    std::uint32_t codigo_status = 0;  // its status code
    lumo::core::v0::optional<std::string> chave;  // the key the authority returned
    lumo::core::v0::optional<lumo::core::v0::datetime> data;  // when the authority registered the event
    lumo::core::v0::optional<std::uint32_t> codigo_numerico_interno;  // the stored document's
    lumo::core::v0::optional<std::uint64_t> protocolo;  // the event's protocol number
    lumo::core::v0::byte_array xml_distribuicao;  // procEventoNFe, without XML declaration
};

// The entry: runs the process and logs a success.
resultado_cancelar cancelar(const cancelar_entrada& entrada, lumo::core::v0::result::stack& stack);

// The process: checks, request and event, then the exchange with the
// authority and the stored result. Starts by clearing the stack.
resultado_cancelar processo_cancelamento(const cancelar_entrada& entrada, lumo::core::v0::result::stack& stack);

// The second stage: signs the event with the company's certificate, sends it
// in a batch of one, stores the request and answer XMLs and, when the event
// got a protocol number, the document as Cancelado.
resultado_cancelar enviar_evento_cancelamento(const cancelar_entrada& entrada,
                                              const TOVRA::App::Entidade::Empresa& empresa,
                                              const TOVRA::App::Entidade::DocumentoEletronico& documento,
                                              lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::evento& evento,
                                              lumo::core::v0::result::stack& stack);

// Marks the document Cancelado from the authority's answer to its
// cancellation event (its reason, protocol and time on the company's
// clock), writing only those columns, as the second stage does, through
// gravar_cancelado. False with error set when the row could not be saved.
bool registrar_cancelamento(const TOVRA::App::Entidade::DocumentoEletronico& documento,
                            const TOVRA::App::Entidade::Empresa& empresa,
                            const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::cancelamento& resposta,
                            TOVRA::Sql::Error& error);

// Where every road that cancels a document here ends (an event answered
// 135 or 155, a duplicate settled by the authority's query, a resolution,
// tovra-canc's settlement of a stored answer): writes the document's row as
// Cancelado, its situation and the columns given (Coluna flags), and, when
// the stored row was not Cancelado yet, makes the key's first e-mail job
// pending again, so that the print services send the buyer the
// cancellation once, however it came. Both in one transaction on this
// thread's connection (none may be open), the row read under its row lock:
// a later settlement of a document already Cancelado writes its row and
// leaves the e-mail as it is. A transaction that loses a race for a row (a
// deadlock, a lock wait that timed out) is repeated whole, up to
// registro::kTentativasCorrida times; the e-mail's job waits at most for a
// print push's look that holds it. Any other failed e-mail write, or the
// last lost race, is logged and the row written without it. False with
// error set when the row could not be saved.
bool gravar_cancelado(const TOVRA::App::Entidade::DocumentoEletronico& documento, unsigned colunas,
                      TOVRA::Sql::Error& error);

// The authority's answer to an event it registered before (a duplicate).
inline constexpr std::uint32_t duplicidade_evento = 573;

// What registrar_cancelamento_guardado did.
enum class cancelamento_guardado {
    registrado,      // the document was marked Cancelado from the stored answer
    nao_autorizado,  // the document is no longer Autorizado: left as it is
    outra_resposta,  // the answer stored now registers no cancellation: nothing saved
    falha,           // the stack holds the failure
};

// A cancellation answer stored by an earlier exchange whose document's save
// failed after it (the database restarting, the process killed between the
// two writes): under the key's lock, the document still Autorizado is
// marked Cancelado by registrar_cancelamento from the answer stored then,
// read again under the lock (another cancellation may have replaced the one
// the caller saw): only an answer that registered the event (success and a
// protocol number) is used. A failure replaces the stack (SQL item, servico
// geral 1, 6 or 9, an internal error when the lock stays taken for its whole
// wait) and is logged.
cancelamento_guardado registrar_cancelamento_guardado(const cancelar_entrada& entrada,
                                                      lumo::core::v0::result::stack& stack);

// The company of the CNPJ, which must have a time zone; empty with the
// stack replaced (SQL item, servico geral 1 or 9) and the failure logged,
// the stack log naming chave.
lumo::core::v0::optional<TOVRA::App::Entidade::Empresa> carregar_empresa_cancelamento(
    const tovra::core::cnpj& cnpj, const std::string& chave, lumo::core::v0::result::stack& stack);

// The NFC-e deadline: a failed stack afterwards (the rule store's items,
// an SQL item, servico geral 1, 9 or 11, or cancelamento 1 when the limit
// has passed) means the cancellation must not go on. Reloads the rules
// from canc_timer.json when they are more than six hours old.
void verificar_prazo_cancelamento(const TOVRA::App::Entidade::DocumentoEletronico& documento,
                                  const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
