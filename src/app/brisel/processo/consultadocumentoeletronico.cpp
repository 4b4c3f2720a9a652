// Request 1: the stored data of one document, found by its access key alone.

#include "app/brisel/processos.h"

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/respostas.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::App::Entidade::DocumentoEletronico;

}  // namespace

// Loads one document by the access key in the request and answers on the stream. The connection is
// opened first, and an error there skips the load; an error in either step gets the failure text
// with the key. Without an error the reply is the concluded one, whether or not a document came
// back.
void ProcessConsultaDocumentoEletronico(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                        msg::RequisicaoConsultaDocumentoEletronico& request) {
    const QString chave = request.chave;
    TOVRA::Sql::Error error;
    TOVRA::Sql::Database& db = tovra::app::database::tovra_database(error);
    lumo::core::v0::optional<DocumentoEletronico> documento;
    if (!error) documento = DocumentoEletronico::carregar(db, chave, error);
    if (error) {
        SendRespostaConsultaDocumentoEletronico(
            stream, QString::fromUtf8("Falha ao obter os dados do documento eletronico :'") + chave + "'");
        return;
    }
    msg::RespostaConsultaDocumentoEletronicoConcluido resposta;
    // A key for which the load gives no document and no error is not a failure here: the reply
    // goes out with documento as it was constructed.
    if (documento.has_value()) resposta.documento = registroDocumento(documento.value(), false);
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
