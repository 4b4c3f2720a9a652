// Request 1: the stored data of one document, found by its access key alone.

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/processos.h"
#include "app/brisel/respostas.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::App::Entidade::DocumentoEletronico;

QDate dataDe(const lumo::core::v0::optional<QDateTime>& valor) {
    return valor.has_value() ? valor.value().date() : QDate();
}
QString numeroDe(const lumo::core::v0::optional<std::uint64_t>& valor) {
    return valor.has_value() ? QString::number(valor.value(), 10) : QString();
}

TOVRA::Network::Brisel::data::DocumentoEletronico registroDe(const DocumentoEletronico& documento) {
    TOVRA::Network::Brisel::data::DocumentoEletronico r;
    r.dataAutorizacao = dataDe(documento.dataAutorizacao());
    r.dataEmissao = documento.dataEmissao().date();
    r.dataCancelamento = dataDe(documento.dataCancelamento());
    r.motivo = documento.motivo().value_or(QString());
    r.numero = documento.numero();
    r.protocoloAutorizacao = numeroDe(documento.protocoloAutorizacao());
    r.protocoloCancelamento = numeroDe(documento.protocoloCancelamento());
    r.situacao = situacaoNoFio(documento.situacao());
    r.serie = documento.serie();
    return r;  // chave stays empty in this reply
}

}  // namespace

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
    if (documento.has_value()) resposta.documento = registroDe(documento.value());
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
