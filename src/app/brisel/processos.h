// The Brisel processes that the dispatcher calls, one per request index.
// A short process runs on the I/O thread that received its request, on the
// connection's strand; a long one (it talks to the tax authority or dumps
// the databases) is marked in the dispatch table with naPool and runs on a
// worker thread (WorkerPool). Either way it ends by sending exactly one
// reply (EndProcess or a SendResposta function), which goes through the
// connection's strand; the connection reads its next request only once
// that reply has been written.
//
// To plug in a new process: declare it here and put it in the dispatch
// table (dispatch.cpp) in place of its "not available" entry, wrapped in
// naPool<Resposta, failure status> when it is long.
#pragma once

#include <memory>

#include <tovra/network/brisel/stream.h>

namespace TOVRA::Network::Brisel::message {
struct RequisicaoAutorizacaoNFCe;
struct RequisicaoAutorizacaoNFCeXml;
struct RequisicaoAutorizacaoNFe;
struct RequisicaoAutorizacaoNFeXml;
struct RequisicaoBackup;
struct RequisicaoConectarPrintService;
struct RequisicaoConfiguracaoBackup;
struct RequisicaoConsultaDocumentoEletronico;
struct RequisicaoRecuperaEmpresas;
}  // namespace TOVRA::Network::Brisel::message

namespace TOVRA::App::Brisel {

// 1: one stored document by its access key.
void ProcessConsultaDocumentoEletronico(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                        TOVRA::Network::Brisel::message::RequisicaoConsultaDocumentoEletronico& request);

// 12 and 13: an NFC-e from the structured note, or from its XML and QR
// code. Replies RespostaAutorizacaoNFCe (status 13) or its Concluido form.
void ProcessAutorizacaoNFCe(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                            const TOVRA::Network::Brisel::message::RequisicaoAutorizacaoNFCe& request);
void ProcessAutorizacaoNFCeXml(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               const TOVRA::Network::Brisel::message::RequisicaoAutorizacaoNFCeXml& request);

// 14 and 15: an NF-e from the structured note, or from its XML. Replies
// RespostaAutorizacaoNFe (status 15) or its Concluido form.
void ProcessAutorizacaoNFe(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                           const TOVRA::Network::Brisel::message::RequisicaoAutorizacaoNFe& request);
void ProcessAutorizacaoNFeXml(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                              const TOVRA::Network::Brisel::message::RequisicaoAutorizacaoNFeXml& request);

// 17: a print service registers its connection with the print-service
// manager. No reply: the manager's first push restarts the request loop.
void ProcessConectarPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                 const TOVRA::Network::Brisel::message::RequisicaoConectarPrintService& request);

// 18: stores the backup directory and times in "backup.conf".
void ProcessConfiguracaoBackup(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               const TOVRA::Network::Brisel::message::RequisicaoConfiguracaoBackup& request);

// 67: backs both databases up now, answering when the archive is written.
void ProcessBackup(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                   const TOVRA::Network::Brisel::message::RequisicaoBackup& request);

// 26: the registered name and e-mail of the asked companies.
void ProcessRecuperaEmpresas(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                             TOVRA::Network::Brisel::message::RequisicaoRecuperaEmpresas& request);

}  // namespace TOVRA::App::Brisel
