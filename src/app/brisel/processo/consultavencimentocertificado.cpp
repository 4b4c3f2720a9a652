// Request 5: the expiry date of a company's client certificate.

#include "app/brisel/processos.h"

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/servico/consultarvencimentocertificado.h"
#include "app/status.h"

namespace TOVRA::App::Brisel {

// Asks the certificate service for the expiry date of the request's CNPJ and relays the outcome.
// The service reports failure through the result stack, whose state picks between the failure
// message with its text and the concluded reply with the date.
void ProcessConsultaVencimentoCertificado(
    const StreamHandle& stream, const TOVRA::Network::Brisel::message::RequisicaoConsultaVencimentoCertificado& request) {
    namespace msg = TOVRA::Network::Brisel::message;
    tovra::app::servico::consultar_vencimento_certificado_entrada entrada;
    entrada.cnpj = request.cnpj;
    lumo::core::v0::result::stack stack;
    const QDate data = tovra::app::servico::consultar_vencimento_certificado(entrada, stack);
    // data goes into a reply only after this test; a failure sends the stack's text with status 2
    // instead.
    if (stack.has_failed()) {
        msg::RespostaConsultaVencimentoCertificado falha;
        falha.mensagem = QString::fromStdString(tovra::app::status::result_stack_message(stack));
        falha.status = 2;
        return EndProcess(stream, std::move(falha));
    }
    msg::RespostaConsultaVencimentoCertificadoConcluido resposta;
    resposta.dataVencimento = data;
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
