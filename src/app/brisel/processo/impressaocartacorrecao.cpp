// Request 68: queues the printing of a document's correction letter, one copy.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/respostas.h"
#include "app/servico/impressao.h"

namespace TOVRA::App::Brisel {

// Shares registrarImpressao with request 22, so the job is recorded and answered 0 or 3 in the
// same way; only the reply function differs.
void ProcessImpressaoCartaCorrecao(const StreamHandle& stream,
                                   const TOVRA::Network::Brisel::message::RequisicaoImpressaoCartaCorrecao& request) {
    tovra::app::servico::impressao_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.chave = request.chave;
    if (request.impressora) entrada.impressora = *request.impressora;
    // Marks the job as the letter's, not the document's; copias stays at the structure's default
    // because this request sets none.
    entrada.carta_correcao = true;
    registrarImpressao(stream, entrada, &SendRespostaImpressaoCartaCorrecao);
}

}  // namespace TOVRA::App::Brisel
