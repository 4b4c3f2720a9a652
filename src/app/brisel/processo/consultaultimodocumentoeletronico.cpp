// Request 4: the latest emitted document of a company in one model and series.

#include "app/brisel/processos.h"

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/respostas.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/log.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {
namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::App::Entidade::DocumentoEletronico;
using lumo::log::v0::level;
// Finds a company's last document for a model and series and sends it as one record. The company
// is loaded first because the search needs it; then the connection is opened and the search run,
// an error in either leading to the same failure reply. Both failure paths log with the CNPJ and
// answer through SendRespostaConsultaDocumentoEletronico, which is given a text and no status.
const auto& cat = tovra::app::log::categories::brisel_processo_consultaultimodocumentoeletronico;
}  // namespace

void ProcessConsultaUltimoDocumentoEletronico(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                              const msg::RequisicaoConsultaDocumentoEletronicoEmpresa& request) {
    const tovra::core::cnpj& cnpj = request.cnpj;
    const std::string texto = cnpj.to_string();
    auto empresa = carregarEmpresa(cnpj);
    if (!empresa) {
        logComCnpj(cat, level::error, tovra::app::format("Erro ao obter dados da empresa {0}", texto), cnpj);
        return SendRespostaConsultaDocumentoEletronico(
            stream, QString::fromUtf8("Falha ao obter os dados da empresa '") + QString::fromStdString(texto));
    }

    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    lumo::core::v0::optional<DocumentoEletronico> documento;
    // 0 selects NF-e and every other value NFC-e, so a modelo of 65 works like 1.
    const auto modelo = request.modelo == 0 ? tovra::app::modelo_nota::nfe : tovra::app::modelo_nota::nfce;
    if (!error) documento = DocumentoEletronico::carregarUltimo(db, empresa.value(), modelo, request.serie, error);
    // Finding no document counts as a failure here, unlike in the query by key, which answers that
    // case with a concluded reply. The return also guarantees that value() below has a document to
    // give.
    if (error || !documento) {
        logComCnpj(cat, level::error, tovra::app::format("Erro ao obter dados do documento da empresa {0}", texto),
                   cnpj);
        return SendRespostaConsultaDocumentoEletronico(
            stream, QString::fromUtf8("Falha ao obter os dados do documento eletronico"));
    }

    logComCnpj(cat, level::information, tovra::app::format("Processo concluído com sucesso. CNPJ: {0}", texto), cnpj);
    msg::RespostaConsultaDocumentoEletronicoConcluido resposta;
    resposta.documento = registroDocumento(documento.value(), false);
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
