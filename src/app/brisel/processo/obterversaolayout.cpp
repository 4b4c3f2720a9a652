// Request 25: a company's NF-e layout version (0 or 1).

#include "app/brisel/processos.h"

#include <utility>

#include <tovra/network/brisel/message.h>

#include "app/brisel/endprocess.h"
#include "app/servico/obterversaolayout.h"
#include "app/status.h"

namespace TOVRA::App::Brisel {

// The two outcomes use different message types: a failure carries status 2 and the stack's text, a
// success carries just the version.
void ProcessObterVersaoLayout(const StreamHandle& stream,
                              const TOVRA::Network::Brisel::message::RequisicaoObterVersaoLayout& request) {
    namespace msg = TOVRA::Network::Brisel::message;
    tovra::app::servico::obter_versao_layout_entrada entrada;
    entrada.cnpj = request.cnpj;
    lumo::core::v0::result::stack stack;
    const std::int32_t versao = tovra::app::servico::obter_versao_layout(entrada, stack);
    // Tested before versao is used, since a failed call's return value would otherwise be sent as
    // a layout version.
    if (stack.has_failed()) {
        msg::RespostaObterVersaoLayout falha;
        falha.status = 2;
        falha.mensagem = tovra::app::status::result_stack_message(stack);
        return EndProcess(stream, std::move(falha));
    }
    msg::RespostaObterVersaoLayoutConcluido resposta;
    // Keeps the reply within 0 and 1: a 1 is sent as 1, and anything else, such as 2 or -1, as 0.
    resposta.versaoLayout = versao == 1 ? 1u : 0u;
    EndProcess(stream, std::move(resposta));
}

}  // namespace TOVRA::App::Brisel
