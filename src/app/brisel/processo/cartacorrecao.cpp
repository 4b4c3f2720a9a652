// Request 16: a correction letter through the correction-letter service, on
// a worker thread. The authority's answer, accepted or refused (servico
// geral 13), is answered with the Concluido reply (40); every other failure
// with 39, status 3, and the text of the stack's item.
#include <string>
#include <utility>

#include <tovra/network/brisel/message.h>

#include <QDateTime>

#include "app/brisel/endprocess.h"
#include "app/brisel/processos.h"
#include "app/conversoes.h"
#include "app/servico/cartacorrecao.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace TOVRA::App::Brisel {

void ProcessCartaCorrecao(const StreamHandle& stream, const msg::RequisicaoCartaCorrecao& request) {
    tovra::app::servico::carta_correcao_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.chave = request.chave.toStdString();
    entrada.data_evento = tovra::app::to_datetime(
        QDateTime(request.data, request.hora, Qt::OffsetFromUTC, static_cast<int>(request.deslocamentoUtc)));
    entrada.sequencia = request.sequencia;
    entrada.correcao = request.correcao.toStdString();
    entrada.email = request.email.toStdString();
    entrada.imprimir = request.imprimir;
    if (request.impressora) entrada.impressora = request.impressora->toStdString();

    lumo::core::v0::result::stack stack;
    const auto r = tovra::app::servico::carta_correcao(entrada, stack);
    if (tovra::app::servico::status::receita_respondeu(stack)) {
        msg::RespostaCartaCorrecaoConcluido resposta;
        resposta.codigoStatus = static_cast<std::uint16_t>(r.codigo_status);
        resposta.motivo = r.motivo;
        if (r.protocolo) resposta.protocolo = std::to_string(r.protocolo.value());
        EndProcess(stream, std::move(resposta));
        return;
    }
    msg::RespostaCartaCorrecao resposta;
    resposta.mensagem = tovra::app::status::result_stack_message(stack);
    resposta.status = 3;
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
