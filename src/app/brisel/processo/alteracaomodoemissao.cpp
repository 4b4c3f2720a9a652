// Request 8: a company's emission mode. A mode above 6 leaves the stored one
// as it is and is answered as a success.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/configuracao.h"
#include "app/servico/alterarmodoemissao.h"

namespace TOVRA::App::Brisel {

void ProcessAlteracaoModoEmissao(const StreamHandle& stream,
                                 const TOVRA::Network::Brisel::message::RequisicaoAlteracaoModoEmissao& request) {
    tovra::app::servico::alterar_modo_emissao_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.modo_emissao = static_cast<std::int32_t>(request.modoEmissao);
    configuracao::executar(stream, &tovra::app::servico::alterar_modo_emissao, entrada, 3,
                           &SendRespostaAlteracaoModoEmissao);
}

}  // namespace TOVRA::App::Brisel
