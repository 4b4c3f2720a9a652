// Request 11: replaces a company's client certificate.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/configuracao.h"
#include "app/servico/atualizarcertificado.h"

namespace TOVRA::App::Brisel {

// Passes the PKCS#12 bytes and their password to the service unopened; nothing is checked here, so
// a refusal can only come from the stack the service fills.
void ProcessAtualizaCertificado(const StreamHandle& stream,
                                const TOVRA::Network::Brisel::message::RequisicaoAtualizaCertificado& request) {
    tovra::app::servico::atualizar_certificado_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.senha = request.senha;
    entrada.dados_pkcs12 = request.dadosPkcs12;
    // A failed stack is answered with status 5 here, where requests 8 to 10 send 3.
    configuracao::executar(stream, &tovra::app::servico::atualizar_certificado, entrada, 5,
                           &SendRespostaAtualizaCertificado);
}

}  // namespace TOVRA::App::Brisel
