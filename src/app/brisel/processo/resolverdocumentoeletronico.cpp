// Request 28: the resolution service on a worker thread (it may query the
// tax authority and send the document again). A success is answered with
// 65; every failure, and a result whose situation has no wire value, with
// 64 and status 15.
#include <string>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/processos.h"
#include "app/conversoes.h"
#include "app/servico/resolver.h"
#include "app/status.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {

// Shared by both failure paths; the text comes from the stack, so a caller must have pushed an
// error before calling it.
void falha(const StreamHandle& stream, const lumo::core::v0::result::stack& stack) {
    msg::RespostaResolverDocumentoEletronico resposta;
    resposta.mensagem = tovra::app::status::result_stack_message(stack);
    resposta.status = 15;
    EndProcess(stream, std::move(resposta));
}

}  // namespace

void ProcessResolverDocumentoEletronico(const StreamHandle& stream,
                                        const msg::RequisicaoResolverDocumentoEletronico& request) {
    tovra::app::servico::resolver_documento_eletronico_entrada entrada;
    entrada.chave = request.chave;
    entrada.cnpj = request.cnpj;
    lumo::core::v0::result::stack stack;
    const auto r = tovra::app::servico::resolver_documento_eletronico(entrada, stack);
    if (stack.has_failed()) {
        falha(stream, stack);
        return;
    }
    // The wire has its own situation values, and the conversion comes back empty when there is
    // none for this one. It is checked before the reply is built, because situacao.value() below
    // needs a value.
    const auto situacao = situacaoFlagNoFio(static_cast<std::uint32_t>(r.situacao));
    if (!situacao) {
        // The stack has not failed at this point, so the error is pushed to give falha a message.
        // The service has already run, so this status 15 does not mean that the document was left
        // untouched.
        tovra::app::status::push_erro_interno(stack, std::string("Resolver documento"),
                                              std::string("Situação do documento sem valor no protocolo"));
        falha(stream, stack);
        return;
    }
    msg::RespostaResolverDocumentoEletronicoConcluido resposta;
    resposta.situacao = situacao.value();
    // Results the service may leave out get fixed substitutes: 0 for the numeric code, an empty
    // key, and "0" for the protocol, which travels as text.
    resposta.codigoNumerico = r.codigo_numerico_interno.value_or(0);
    resposta.chave = r.chave.value_or(std::string());
    resposta.codigoStatus = static_cast<std::uint16_t>(r.codigo_status);
    resposta.motivo = r.motivo;
    resposta.protocolo = r.protocolo ? std::to_string(r.protocolo.value()) : std::string("0");
    // Date and time are split from one converted instant so that they agree; without an instant
    // both keep the reply's initial values.
    if (r.data) {
        const QDateTime instante = tovra::app::to_qdatetime(r.data.value());
        resposta.dataProtocolo = instante.date();
        resposta.horaProtocolo = instante.time();
    }
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
