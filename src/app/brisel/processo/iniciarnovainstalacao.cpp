// Request 23: registers a new company with its group and certificate.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/processo/configuracao.h"
#include "app/servico/instalacao.h"

namespace TOVRA::App::Brisel {

// Only maps the request onto the service's input; the call and the single reply both happen inside
// configuracao::executar.
void ProcessIniciarNovaInstalacao(const StreamHandle& stream,
                                  const TOVRA::Network::Brisel::message::RequisicaoIniciarNovaInstalacao& request) {
    tovra::app::servico::instalacao_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.razao_social = request.razaoSocial;
    entrada.uf = request.uf;
    entrada.codigo_grupo = request.codigoGrupo;
    entrada.nome_grupo = request.nomeGrupo;
    entrada.token_grupo = request.tokenGrupo;
    entrada.fuso_horario = request.fusoHorario;
    entrada.senha_certificado = request.senha;
    // The e-mail is the one field that may be absent here; it then goes on as an empty string and
    // the request is not refused at this point.
    entrada.email = request.email.value_or(QString());
    entrada.certificado_pkcs12 = request.dadosPkcs12;
    // 8 is the status answered when the service fails; a success is answered 0 with an empty text.
    configuracao::executar(stream, &tovra::app::servico::instalacao, entrada, 8, &SendRespostaIniciarNovaInstalacao);
}

}  // namespace TOVRA::App::Brisel
