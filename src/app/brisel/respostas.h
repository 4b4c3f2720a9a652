// The reply functions of the Brisel processes, one per response that a
// process sends from more than one place. Each builds its response record
// and sends it through EndProcess, which receives the next request once
// the reply has been written. The other responses are built by their
// processes and handed to EndProcess directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QDateTime>
#include <QString>

#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

using StreamHandle = std::shared_ptr<TOVRA::Network::Brisel::Stream>;

// status and text, text as std::string
void SendRespostaAlteracaoModoEmissao(const StreamHandle& stream, std::int32_t status, const std::string& texto);
void SendRespostaAlteraConfiguracaoGeral(const StreamHandle& stream, std::int32_t status, const std::string& texto);
void SendRespostaAlteraInformacoesEmpresa(const StreamHandle& stream, std::int32_t status, const std::string& texto);
void SendRespostaAtualizaCertificado(const StreamHandle& stream, std::int32_t status, const std::string& texto);
void SendRespostaDescarteDocumentoEletronico(const StreamHandle& stream, std::int32_t status, const std::string& texto);
void SendRespostaInutilizacaoNumeracao(const StreamHandle& stream, std::int32_t status, const std::string& texto);
void SendRespostaMudancaAmbiente(const StreamHandle& stream, std::int32_t status, const std::string& texto);
void SendRespostaConfiguracaoStandBy(const StreamHandle& stream, std::int32_t status, const std::string& texto);

// status and text, text as QString
void SendRespostaConfiguracaoBackup(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaConsultaDocumentoEletronicoFiltros(const StreamHandle& stream, std::int32_t status,
                                                    const QString& texto);
void SendRespostaDownloadXML(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaEnvioEmail(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaEnvioEmailCCe(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaImportaXml(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaImpressao(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaImpressaoCartaCorrecao(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaIniciarNovaInstalacao(const StreamHandle& stream, std::int32_t status, const QString& texto);
void SendRespostaConsultaNumeracaoInutilizadaFiltros(const StreamHandle& stream, std::int32_t status,
                                                     const QString& texto);
// Also logs the text on "tovra.brisel.processo.backup": information for
// status 0, error for any other.
void SendRespostaBackup(const StreamHandle& stream, std::int32_t status, const QString& texto);

// Fixed status: 13, 15 and 0.
void SendRespostaAutorizacaoNFCe(const StreamHandle& stream, const std::string& texto);
void SendRespostaAutorizacaoNFe(const StreamHandle& stream, const std::string& texto);
void SendRespostaConsultaDocumentoEletronico(const StreamHandle& stream, const QString& texto);

// The document-outcome replies, from their field values in record order;
// dataHora fills the record's date and time (both null for a null dataHora).
void SendRespostaAutorizacaoNFCeConcluido(const StreamHandle& stream, std::uint32_t codigoNumerico,
                                          const std::string& chave, std::int32_t codigoStatus,
                                          const std::string& motivo, const std::string& protocolo,
                                          const QDateTime& dataHora, std::uint32_t situacao, const std::string& qrCode);
void SendRespostaCancelamentoConcluido(const StreamHandle& stream, std::uint32_t codigoNumerico,
                                       const std::string& chave, std::int32_t codigoStatus, const std::string& motivo,
                                       const std::string& protocolo, const QDateTime& dataHora);

}  // namespace TOVRA::App::Brisel
