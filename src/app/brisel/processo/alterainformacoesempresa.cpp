// Request 10: a company's name and e-mail, and its state when one is given.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/configuracao.h"
#include "app/servico/alterarinformacoesempresa.h"

namespace TOVRA::App::Brisel {

// Copies the company data of the request into the service's input; configuracao::executar then
// calls the service and sends the single reply, with status 3 if the stack has failed.
void ProcessAlteraInformacoesEmpresa(const StreamHandle& stream,
                                     const TOVRA::Network::Brisel::message::RequisicaoAlteraInformacoesEmpresa& request) {
    const auto& informacoes = request.informacoes;
    tovra::app::servico::alterar_informacoes_empresa_entrada entrada;
    entrada.cnpj = informacoes.cnpj;
    entrada.email = informacoes.email;
    entrada.razao_social = informacoes.razaoSocial;
    // Without a state, entrada.uf keeps its initial value; name and e-mail are assigned
    // unconditionally, so an empty text reaches the service too.
    if (informacoes.uf.has_value()) entrada.uf = informacoes.uf.value();
    configuracao::executar(stream, &tovra::app::servico::alterar_informacoes_empresa, entrada, 3,
                           &SendRespostaAlteraInformacoesEmpresa);
}

}  // namespace TOVRA::App::Brisel
