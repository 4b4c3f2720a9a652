#include "app/brisel/respostas.h"

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/respostarecuperaempresas.h"
#include "app/log.h"

namespace TOVRA::App::Brisel {

namespace msg = TOVRA::Network::Brisel::message;

namespace {

// A plain response: its text and its status.
template <typename Resposta, typename Texto>
void enviar(const StreamHandle& stream, std::int32_t status, const Texto& texto) {
    Resposta resposta;
    resposta.mensagem = texto;
    resposta.status = status;
    EndProcess(stream, std::move(resposta));
}

// The first five fields of a document outcome.
template <typename Resposta>
void preencherResultado(Resposta& r, std::uint32_t codigoNumerico, const std::string& chave,
                        std::int32_t codigoStatus, const std::string& motivo, const std::string& protocolo) {
    r.codigoNumerico = codigoNumerico;
    r.chave = chave;
    r.codigoStatus = static_cast<std::uint16_t>(codigoStatus);
    r.motivo = motivo;
    r.protocolo = protocolo;
}

}  // namespace

void SendRespostaAlteracaoModoEmissao(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaAlteracaoModoEmissao>(s, status, texto);
}
void SendRespostaAlteraConfiguracaoGeral(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaAlteraConfiguracaoGeral>(s, status, texto);
}
void SendRespostaAlteraInformacoesEmpresa(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaAlteraInformacoesEmpresa>(s, status, texto);
}
void SendRespostaAtualizaCertificado(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaAtualizaCertificado>(s, status, texto);
}
void SendRespostaDescarteDocumentoEletronico(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaDescarteDocumentoEletronico>(s, status, texto);
}
void SendRespostaInutilizacaoNumeracao(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaInutilizacaoNumeracao>(s, status, texto);
}
void SendRespostaMudancaAmbiente(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaMudancaAmbiente>(s, status, texto);
}
void SendRespostaConfiguracaoStandBy(const StreamHandle& s, std::int32_t status, const std::string& texto) {
    enviar<msg::RespostaConfiguracaoStandBy>(s, status, texto);
}

void SendRespostaConfiguracaoBackup(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaConfiguracaoBackup>(s, status, texto);
}
void SendRespostaConsultaDocumentoEletronicoFiltros(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaConsultaDocumentoEletronicoFiltros>(s, status, texto);
}
void SendRespostaDownloadXML(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaDownloadXML>(s, status, texto);
}
void SendRespostaEnvioEmail(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaEnvioEmail>(s, status, texto);
}
void SendRespostaEnvioEmailCCe(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaEnvioEmailCCe>(s, status, texto);
}
void SendRespostaImportaXml(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaImportaXml>(s, status, texto);
}
void SendRespostaImpressao(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaImpressao>(s, status, texto);
}
void SendRespostaImpressaoCartaCorrecao(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaImpressaoCartaCorrecao>(s, status, texto);
}
void SendRespostaIniciarNovaInstalacao(const StreamHandle& s, std::int32_t status, const QString& texto) {
    enviar<msg::RespostaIniciarNovaInstalacao>(s, status, texto);
}
void SendRespostaConsultaNumeracaoInutilizadaFiltros(const StreamHandle& s, std::int32_t status,
                                                     const QString& texto) {
    enviar<msg::RespostaConsultaNumeracaoInutilizadaFiltros>(s, status, texto);
}

void SendRespostaBackup(const StreamHandle& s, std::int32_t status, const QString& texto) {
    using lumo::log::v0::level;
    tovra::app::log::write(tovra::app::log::categories::brisel_processo_backup,
                           status == 0 ? level::information : level::error, "{0}", texto.toStdString());
    enviar<msg::RespostaBackup>(s, status, texto);
}

void SendRespostaAutorizacaoNFCe(const StreamHandle& s, const std::string& texto) {
    enviar<msg::RespostaAutorizacaoNFCe>(s, 13, texto);
}
void SendRespostaAutorizacaoNFe(const StreamHandle& s, const std::string& texto) {
    enviar<msg::RespostaAutorizacaoNFe>(s, 15, texto);
}
void SendRespostaConsultaDocumentoEletronico(const StreamHandle& s, const QString& texto) {
    enviar<msg::RespostaConsultaDocumentoEletronico>(s, 0, texto);
}

void SendRespostaAutorizacaoNFCeConcluido(const StreamHandle& s, std::uint32_t codigoNumerico,
                                          const std::string& chave, std::int32_t codigoStatus,
                                          const std::string& motivo, const std::string& protocolo,
                                          const QDateTime& dataHora, std::uint32_t situacao,
                                          const std::string& qrCode) {
    msg::RespostaAutorizacaoNFCeConcluido r;
    preencherResultado(r, codigoNumerico, chave, codigoStatus, motivo, protocolo);
    r.dataRecebimento = dataHora.date();
    r.horaRecebimento = dataHora.time();
    r.situacao = situacao;
    r.qrCode = qrCode;
    EndProcess(s, std::move(r));
}

void SendRespostaCancelamentoConcluido(const StreamHandle& s, std::uint32_t codigoNumerico, const std::string& chave,
                                       std::int32_t codigoStatus, const std::string& motivo,
                                       const std::string& protocolo, const QDateTime& dataHora) {
    msg::RespostaCancelamentoConcluido r;
    preencherResultado(r, codigoNumerico, chave, codigoStatus, motivo, protocolo);
    r.dataRegistroEvento = dataHora.date();
    r.horaRegistroEvento = dataHora.time();
    EndProcess(s, std::move(r));
}

void SendRespostaRecuperaEmpresas(const StreamHandle& s,
                                  const std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa>& empresas) {
    msg::RespostaRecuperaEmpresas r;
    r.empresas = empresas;
    EndProcess(s, std::move(r));
}

}  // namespace TOVRA::App::Brisel
