// Request 9: a company's NF-e layout version and time zone. A layout version
// other than 0 or 1 is refused before the service is called.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/configuracao.h"
#include "app/servico/alterarconfiguracoesgerais.h"
#include "app/servico/faixa.h"

namespace TOVRA::App::Brisel {

void ProcessAlteraConfiguracaoGeral(const StreamHandle& stream,
                                    const TOVRA::Network::Brisel::message::RequisicaoAlteraConfiguracaoGeral& request) {
    lumo::core::v0::result::stack stack;
    if (tovra::app::servico::dentroDaFaixa("versao_layout", request.versaoLayout, 1, stack)) {
        tovra::app::servico::alterar_configuracoes_gerais_entrada entrada;
        entrada.cnpj = request.cnpj;
        entrada.versao_documento = static_cast<std::int32_t>(request.versaoLayout);
        entrada.fuso_horario = request.fusoHorario;
        tovra::app::servico::alterar_configuracoes_gerais(entrada, stack);
    }
    configuracao::responder(stream, stack, 3, &SendRespostaAlteraConfiguracaoGeral);
}

}  // namespace TOVRA::App::Brisel
