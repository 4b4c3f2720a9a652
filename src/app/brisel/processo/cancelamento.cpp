// Request 0: cancels an authorized document now. Runs on the worker pool
// (it waits on the tax authority). The authority's answer, also a refusal,
// and the two cancellation rules of the service are answered with the
// Concluido reply (38); every other failure with 37, status 6.
#include <string>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/processos.h"
#include "app/brisel/respostas.h"
#include "app/conversoes.h"
#include "app/servico/cancelar.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace TOVRA::App::Brisel {

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace st = tovra::app::servico::status;

bool codigo(const lumo::core::v0::result::stack& stack, const lumo::core::v0::result::category& categoria,
            int valor) {
    return stack.get_category() == categoria && stack.get_value() == valor;
}

// The service's own refusals, answered as if the authority had rejected them.
void recusaLocal(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream, std::int32_t status,
                 const char* motivo) {
    SendRespostaCancelamentoConcluido(stream, 0, std::string(), status, motivo, std::string(), QDateTime());
}

}  // namespace

void ProcessCancelamento(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                         const msg::RequisicaoCancelamento& request) {
    tovra::app::servico::cancelar_entrada entrada;
    entrada.chave = request.chave.toStdString();
    entrada.justificativa = request.justificativa.toStdString();
    entrada.cnpj = request.cnpj;
    if (request.chaveSubstituta) entrada.chave_substituta = request.chaveSubstituta->toStdString();

    lumo::core::v0::result::stack stack;
    const auto r = tovra::app::servico::cancelar(entrada, stack);
    if (st::receita_respondeu(stack)) {
        SendRespostaCancelamentoConcluido(
            stream, r.codigo_numerico_interno.value_or(0), r.chave.value_or(std::string()),
            static_cast<std::int32_t>(r.codigo_status), r.motivo,
            r.protocolo ? std::to_string(r.protocolo.value()) : std::string(),
            r.data ? tovra::app::to_qdatetime(r.data.value()) : QDateTime());
    } else if (codigo(stack, st::cancelamento_result_category::instance(), 1)) {
        recusaLocal(stream, 501, "[TOVRA] Prazo de cancelamento superior ao previsto na Legislação");
    } else if (codigo(stack, st::cancelamento_result_category::instance(), 2)) {
        recusaLocal(stream, 912, "[TOVRA] NF-e Substituta inexistente");
    } else {
        msg::RespostaCancelamento resposta;
        resposta.status = 6;
        resposta.mensagem = tovra::app::status::result_stack_message(stack);
        EndProcess(stream, std::move(resposta));
    }
}

}  // namespace TOVRA::App::Brisel
