#include "app/grpc/configuracao.h"

#include <QString>

#include "app/grpc/detail/texto.h"
#include "app/servico/instalacao.h"

namespace TOVRA::App::Grpc::Method::Configuracao {

void Instalacao::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    using detail::bytes;
    using detail::texto;
    tovra::app::servico::instalacao_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.razao_social = texto(request_.razao_social());
    entrada.uf = texto(request_.uf());
    entrada.codigo_grupo = request_.codigo_grupo();
    // The group's name ends at its first NUL byte; every other text is taken whole.
    entrada.nome_grupo = QString::fromUtf8(request_.nome_grupo().c_str());
    entrada.token_grupo = texto(request_.token_grupo());
    entrada.fuso_horario = request_.fuso_horario();
    entrada.senha_certificado = texto(request_.senha());
    entrada.email = texto(request_.email());
    entrada.certificado_pkcs12 = bytes(request_.certificado());
    tovra::app::servico::instalacao(entrada, stack);
}

}  // namespace TOVRA::App::Grpc::Method::Configuracao
