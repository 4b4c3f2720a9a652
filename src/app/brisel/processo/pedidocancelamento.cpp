// Request 74: stores a cancellation for tovra-canc to carry out (database
// only, on the I/O thread). 76 with the stored request's times; 75 with
// status 0 (a failure here) and the stack's message.
#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/processos.h"
#include "app/servico/pedidocancelamento.h"

namespace TOVRA::App::Brisel {

namespace msg = TOVRA::Network::Brisel::message;

void ProcessPedidoCancelamento(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               const msg::RequisicaoPedidoCancelamento& request) {
    tovra::app::servico::pedido_cancelamento_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.chave = request.chave;
    entrada.justificativa = request.justificativa;
    if (request.chaveSubstituta) entrada.chave_substituta = request.chaveSubstituta.value();

    lumo::core::v0::result::stack stack;
    const auto r = tovra::app::servico::pedido_cancelamento(entrada, stack);
    if (stack.has_failed()) {
        msg::RespostaPedidoCancelamento resposta;
        resposta.status = 0;
        const char* texto = stack.get_message();
        resposta.mensagem = texto != nullptr ? QString::fromUtf8(texto) : QString();
        EndProcess(stream, std::move(resposta));
        return;
    }
    msg::RespostaPedidoCancelamentoConcluido resposta;
    resposta.dataPedido = r.data_pedido;
    if (r.data_resposta) resposta.dataResposta = r.data_resposta.value();
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
