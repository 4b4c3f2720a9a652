// Request 24: switches a company between homologação (0) and produção (1);
// any other value leaves the stored one and is answered as a success.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/configuracao.h"
#include "app/servico/mudarambiente.h"

namespace TOVRA::App::Brisel {

void ProcessMudancaAmbiente(const StreamHandle& stream,
                            const TOVRA::Network::Brisel::message::RequisicaoMudancaAmbiente& request) {
    tovra::app::servico::mudar_ambiente_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.ambiente = static_cast<std::int32_t>(request.ambiente);
    configuracao::executar(stream, &tovra::app::servico::mudar_ambiente, entrada, 3, &SendRespostaMudancaAmbiente);
}

}  // namespace TOVRA::App::Brisel
