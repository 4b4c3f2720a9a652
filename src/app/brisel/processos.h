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

#include <optional>

#include <QDate>

#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/stream.h>

#include "app/brisel/respostas.h"

namespace tovra::app::servico {
struct impressao_entrada;
}

namespace TOVRA::App::Brisel {

namespace msg = TOVRA::Network::Brisel::message;

// 0: cancels an authorized document with the tax authority now (worker pool).
void ProcessCancelamento(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                         const TOVRA::Network::Brisel::message::RequisicaoCancelamento& request);

// 74: stores a cancellation request for tovra-canc.
void ProcessPedidoCancelamento(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               const TOVRA::Network::Brisel::message::RequisicaoPedidoCancelamento& request);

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

// 6: discards a stored document the tax authority does not hold.
void ProcessDescarteDocumentoEletronico(const StreamHandle& stream,
                                        const msg::RequisicaoDescarteDocumentoEletronico& request);

// 7: voids a range of numbers; an already voided range is a success.
void ProcessInutilizacaoNumeracao(const StreamHandle& stream, const msg::RequisicaoInutilizacaoNumeracao& request);
// Request 28: resolves a document whose outcome is open (65, or 64 with status 15).
void ProcessResolverDocumentoEletronico(const StreamHandle& stream,
                                        const msg::RequisicaoResolverDocumentoEletronico& request);

// 16: sends a correction letter (worker pool). The authority's answer, also
// a refusal, is answered with 40; every other failure with 39, status 3.
void ProcessCartaCorrecao(const StreamHandle& stream, const msg::RequisicaoCartaCorrecao& request);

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

// 2 and 3: a company's documents by number range or by emission period; both
// run the shared body. An empty situation mask is refused; a search that
// fails is answered as a failure, not as an empty list.
void ProcessConsultaDocumentoEletronicoFiltrosNumeracao(const StreamHandle& stream,
                                                        const msg::RequisicaoConsultaDocumentoEletronicoFiltrosNumeracao& request);
void ProcessConsultaDocumentoEletronicoFiltrosPeriodo(const StreamHandle& stream,
                                                      const msg::RequisicaoConsultaDocumentoEletronicoFiltrosPeriodo& request);
void ProcessConsultaDocumentoEletronicoFiltros(const StreamHandle& stream, const tovra::core::cnpj& cnpj,
                                               const QDate& dataInicial, const QDate& dataFinal,
                                               std::uint32_t numeroInicial, std::uint32_t numeroFinal,
                                               std::uint16_t situacoes, std::uint32_t modelo,
                                               std::optional<std::uint32_t> serie);

// 4: the company's latest document of a model and series by emission time.
void ProcessConsultaUltimoDocumentoEletronico(const StreamHandle& stream,
                                              const msg::RequisicaoConsultaDocumentoEletronicoEmpresa& request);

// 77: the company's voided ranges by period, model, series and number range.
void ProcessConsultaNumeracaoInutilizadaFiltros(const StreamHandle& stream,
                                                const msg::RequisicaoConsultaNumeracaoInutilizadaFiltros& request);

// 19: the company's distribution XMLs selected by the filters, as one archive.
void ProcessDownloadXML(const StreamHandle& stream, const msg::RequisicaoDownloadXML& request);

// 27: the authorization XML of one document with its situation (62/2 on failure).
void ProcessRecuperaXml(const StreamHandle& stream, const msg::RequisicaoRecuperaXml& request);

// 21: documents, events and voids processed elsewhere, into both databases.
void ProcessImportaXml(const StreamHandle& stream, const msg::RequisicaoImportaXml& request);

// The configuration requests: one service call each; status 0 and an empty
// text, or the request's failure status and the failure's text.
void ProcessAlteracaoModoEmissao(const StreamHandle& stream, const msg::RequisicaoAlteracaoModoEmissao& request);  // 8
void ProcessAlteraConfiguracaoGeral(const StreamHandle& stream,
                                    const msg::RequisicaoAlteraConfiguracaoGeral& request);  // 9
void ProcessAlteraInformacoesEmpresa(const StreamHandle& stream,
                                     const msg::RequisicaoAlteraInformacoesEmpresa& request);  // 10
void ProcessAtualizaCertificado(const StreamHandle& stream, const msg::RequisicaoAtualizaCertificado& request);  // 11
void ProcessIniciarNovaInstalacao(const StreamHandle& stream,
                                  const msg::RequisicaoIniciarNovaInstalacao& request);                     // 23
void ProcessMudancaAmbiente(const StreamHandle& stream, const msg::RequisicaoMudancaAmbiente& request);    // 24
void ProcessConfiguracaoStandBy(const StreamHandle& stream, const msg::RequisicaoConfiguracaoStandBy& request);  // 70

// 5 and 25: the certificate's expiry date and the layout version, in their
// Concluido replies; status 2 and the failure's text otherwise.
void ProcessConsultaVencimentoCertificado(const StreamHandle& stream,
                                          const msg::RequisicaoConsultaVencimentoCertificado& request);
void ProcessObterVersaoLayout(const StreamHandle& stream, const msg::RequisicaoObterVersaoLayout& request);

// 22 and 68: a print job of the document or of its correction letter.
void ProcessImpressao(const StreamHandle& stream, const msg::RequisicaoImpressao& request);
void ProcessImpressaoCartaCorrecao(const StreamHandle& stream, const msg::RequisicaoImpressaoCartaCorrecao& request);
// Their shared steps: records the job and answers 0, or 3 with the failure's message.
void registrarImpressao(const StreamHandle& stream, const tovra::app::servico::impressao_entrada& entrada,
                        void (*enviar)(const StreamHandle&, std::int32_t, const QString&));

// 20 and 73: an e-mail job of the document or of its correction letter.
void ProcessEnvioEmail(const StreamHandle& stream, const msg::RequisicaoEnvioEmail& request);
void ProcessEnvioEmailCCe(const StreamHandle& stream, const msg::RequisicaoEnvioEmailCCe& request);

}  // namespace TOVRA::App::Brisel
