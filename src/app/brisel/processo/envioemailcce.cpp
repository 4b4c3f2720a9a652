// Request 73: queues the e-mail of a document's correction letter.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/email.h"
#include "app/log.h"

namespace TOVRA::App::Brisel {

// Hands a correction-letter e-mail request to the shared registrar with this request's own log
// category, texts and reply function. The loading, storing and replying all happen there, on a
// Pedido with the same fields as the other e-mail request's.
void ProcessEnvioEmailCCe(const StreamHandle& stream,
                          const TOVRA::Network::Brisel::message::RequisicaoEnvioEmailCCe& request) {
    // The true fixes the job kind as CartaCorrecao, so tipoDe is not consulted.
    static const email::Variante variante{tovra::app::log::categories::brisel_processo_envioemailcce,
                                          "Falha ao obter dados da empresa {0}",
                                          "Falha ao obter os dados da empresa '",
                                          "Falha ao obter documento eletrônico {0}",
                                          "Falha ao persistir e-mail com destinatário: {0}",
                                          true,
                                          &SendRespostaEnvioEmailCCe};
    email::registrar(stream, email::pedidoDe(request), variante);
}

}  // namespace TOVRA::App::Brisel
