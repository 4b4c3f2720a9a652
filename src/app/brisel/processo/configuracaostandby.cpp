// Request 70: puts a company in standby for a number of minutes.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/configuracao.h"
#include "app/servico/configurarstandby.h"

namespace TOVRA::App::Brisel {

// Forwards the minutes to the standby service without a range check, so a refused value is one for
// which the service fails the stack.
void ProcessConfiguracaoStandBy(const StreamHandle& stream,
                                const TOVRA::Network::Brisel::message::RequisicaoConfiguracaoStandBy& request) {
    tovra::app::servico::configurar_standby_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.minutos = request.minutos;
    // executar sends the reply itself, status 0 or 3, before it returns.
    configuracao::executar(stream, &tovra::app::servico::configurar_standby, entrada, 3,
                           &SendRespostaConfiguracaoStandBy);
}

}  // namespace TOVRA::App::Brisel
