#include "briselprocesso/briselprocesso.h"

#include <tovra/network/brisel/data.h>

#include "app/entidade/documentoeletronico.h"

namespace TOVRA::App::Brisel {

namespace {

QDate dataDe(const lumo::core::v0::optional<QDateTime>& valor) {
    return valor.has_value() ? valor.value().date() : QDate();
}
QString numeroDe(const lumo::core::v0::optional<std::uint64_t>& valor) {
    return valor.has_value() ? QString::number(valor.value(), 10) : QString();
}

}  // namespace

TOVRA::Network::Brisel::data::DocumentoEletronico registroDocumento(
    const TOVRA::App::Entidade::DocumentoEletronico& documento, bool comChave) {
    TOVRA::Network::Brisel::data::DocumentoEletronico r;
    if (comChave) r.chave = documento.chave();
    r.dataAutorizacao = dataDe(documento.dataAutorizacao());
    r.dataEmissao = documento.dataEmissao().date();
    r.dataCancelamento = dataDe(documento.dataCancelamento());
    r.motivo = documento.motivo().value_or(QString());
    r.numero = documento.numero();
    r.protocoloAutorizacao = numeroDe(documento.protocoloAutorizacao());
    r.protocoloCancelamento = numeroDe(documento.protocoloCancelamento());
    r.situacao = situacaoNoFio(documento.situacao());
    r.serie = documento.serie();
    return r;
}

}  // namespace TOVRA::App::Brisel
