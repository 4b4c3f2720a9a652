// The resolution of a document whose outcome at the tax authority is open:
// the authority is asked what it holds for the key, and the stored document
// is brought in line (authorized, denied, cancelled, rejected, or sent
// again). The records both front-ends fill and read, the entry and the
// paths that change the document.
//
// Runs to its end on the caller's thread and blocks it for the exchanges
// with the authority. Resolutions, authorizations and cancellations of one
// key are serialised by the key's named lock (trava.h), held for the whole
// run. Failures travel in the result stack and always come with the empty
// output. Logs on "tovra.servico.resolverdocumentoeletronico".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/consulta.h>
#include <tovra/core/cnpj.h>

#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/situacaodocumento.h"

namespace tovra::app::servico {

struct resolver_documento_eletronico_entrada {
    std::string chave;  // the 44-digit key, as the client sent it
    tovra::core::cnpj cnpj;
};

// Empty (the default) after every failure.
struct resultado_resolver_documento_eletronico {
    std::string motivo;                                                // the authority's reason, or the stored one
    std::uint32_t codigo_status = 0;                                   // the status code the result reports
    situacao_documento situacao = situacao_documento::nao_registrado;  // after the resolution
    lumo::core::v0::optional<std::string> chave;
    lumo::core::v0::optional<std::uint32_t> codigo_numerico_interno;
    // Authorization receipt time (8, 32) or cancellation time (64).
    lumo::core::v0::optional<lumo::core::v0::datetime> data;
    // Authorization protocol (8, 32) or cancellation protocol (64).
    lumo::core::v0::optional<std::uint64_t> protocolo;
};

// The entry: runs the process under the key's lock and logs its outcome. A
// document still open (1, 2, 4) whose key is taken (its authorization, or
// another resolution of it, is running) is refused at once with servico
// geral 3; any other holder is waited for.
resultado_resolver_documento_eletronico resolver_documento_eletronico(
    const resolver_documento_eletronico_entrada& entrada, lumo::core::v0::result::stack& stack);
resultado_resolver_documento_eletronico processo_resolver(const resolver_documento_eletronico_entrada& entrada,
                                                          lumo::core::v0::result::stack& stack);

// Fills the output from a status, a reason and the stored document: its
// situation, key and internal code, and for 8 and 32 the authorization time
// and protocol, for 64 the cancellation's. The stored time is the company's
// wall clock and is given at the company's offset.
void montar_resultado_resolver(resultado_resolver_documento_eletronico& resultado, std::uint32_t codigo_status,
                               const std::string& motivo, const TOVRA::App::Entidade::DocumentoEletronico& documento,
                               const TOVRA::App::Entidade::Empresa& empresa);

// The answer's status, except that 100 or 150 with a registered cancellation
// event counts as 101. 0 with the stack failed when an event cannot be read.
std::uint32_t codigo_status_efetivo(const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta,
                                    lumo::core::v0::result::stack& stack);

// The answer's first event whose request is a cancellation; empty with an
// internal error on the stack when it holds none or an event cannot be read.
lumo::core::v0::optional<lumo::erp::v0::erfb::nfe::sefaz_data::distribuicao::evento> evento_cancelamento(
    const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta, lumo::core::v0::result::stack& stack);

// The DigestValue of the note stored for the document (xml_envio_autorizacao),
// the value a protocol of that note carries as digVal: what its signature
// holds (for a note this daemon signed, the digest of its content; for an
// imported one, the value its protNFe was checked against, whatever became
// of the file's formatting), or the digest of its content when it has no
// signature. "" when no note is stored or it cannot be read; false, with
// the stack failed and logged, when the database cannot be read.
bool digest_nota_armazenada(const TOVRA::App::Entidade::DocumentoEletronico& documento, std::string& digest,
                            lumo::core::v0::result::stack& stack);

// Whether the answer's protNFe is of another note than the one whose digest
// is given: both known and different (digval_de_outra_nota, the rule every
// comparison of a digVal with a stored note's DigestValue follows).
bool protocolo_de_outra_nota(const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta,
                             const std::string& digest);

// ---- the paths that change the document; each leaves the empty output on failure ----

// The paths that record the authority's times store them on the company's
// clock: fuso is the company's offset in seconds (fuso_horario_em_segundos).
// Each writes only the columns it changes.

// Records the answer's protNFe as the authorization (8); when the document
// holds a cancellation request that was never answered, runs that
// cancellation instead.
void resolver_autorizado(resultado_resolver_documento_eletronico& resultado,
                         const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta,
                         const tovra::core::cnpj& cnpj, int fuso, TOVRA::App::Entidade::DocumentoEletronico& documento,
                         lumo::core::v0::result::stack& stack);
// Records the answer's protNFe as the denial (32).
void resolver_denegado(resultado_resolver_documento_eletronico& resultado,
                       const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta, int fuso,
                       TOVRA::App::Entidade::DocumentoEletronico& documento, lumo::core::v0::result::stack& stack);
// Runs the stored cancellation request (xml_envio_cancelamento) through the
// cancellation service.
void resolver_pedido_cancelamento(resultado_resolver_documento_eletronico& resultado,
                                  const std::vector<std::uint8_t>& requisicao, const tovra::core::cnpj& cnpj,
                                  const TOVRA::App::Entidade::DocumentoEletronico& documento,
                                  lumo::core::v0::result::stack& stack);
// Records the cancellation event the answer carries (64).
void resolver_cancelado(resultado_resolver_documento_eletronico& resultado,
                        const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta, int fuso,
                        TOVRA::App::Entidade::DocumentoEletronico& documento, lumo::core::v0::result::stack& stack);
// Marks the document rejected (16) with the answer's reason and clears its
// stored authorization answer.
void resolver_rejeitado(resultado_resolver_documento_eletronico& resultado,
                        const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta,
                        TOVRA::App::Entidade::DocumentoEletronico& documento, lumo::core::v0::result::stack& stack);
// The authority holds another note under the key (another digVal than
// `digest`, the stored note's): nothing of its answer is stored. A document
// still open or rejected is left rejected (16) with a reason that says so,
// as a send refused as a duplicate leaves it; one that holds a protocol of
// its own is left as it stands. Answered 204 with that reason and the
// stored document.
void resolver_outra_nota(resultado_resolver_documento_eletronico& resultado,
                         const lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& resposta,
                         const TOVRA::App::Entidade::Empresa& empresa, const std::string& digest,
                         TOVRA::App::Entidade::DocumentoEletronico& documento, lumo::core::v0::result::stack& stack);
// Sends the stored authorization request again (reenviar_autorizacao).
void resolver_reenvio(resultado_resolver_documento_eletronico& resultado, const tovra::core::cnpj& cnpj,
                      const std::string& chave, lumo::core::v0::result::stack& stack);

// Settles a document whose authorization send the authority refused as a
// duplicate (204): it holds the key already. It is asked (the answer goes to
// consulta) and an authorized, denied or cancelled document is recorded as
// above; any other answer leaves the document as it stands, neither
// rejected nor sent again, and fills the output with the answer's status
// and reason and the stored document. False, with nothing recorded, when
// the protocol the authority holds is of another note under the key (its
// digVal is not `digest`, the DigestValue of the note sent): the duplicate
// is then a true refusal of this note.
bool resolver_duplicidade(resultado_resolver_documento_eletronico& resultado,
                          const TOVRA::App::Entidade::Empresa& empresa,
                          TOVRA::App::Entidade::DocumentoEletronico& documento, const std::string& digest,
                          lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta& consulta,
                          lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
