#include "app/grpc/configuracao.h"
#include "app/grpc/detail/texto.h"
#include "app/servico/atualizarcertificado.h"

namespace TOVRA::App::Grpc::Method::Configuracao {

void AtualizarCertificado::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    tovra::app::servico::atualizar_certificado_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.senha = detail::texto(request_.senha());
    entrada.dados_pkcs12 = detail::bytes(request_.certificado());
    tovra::app::servico::atualizar_certificado(entrada, stack);
}

}  // namespace TOVRA::App::Grpc::Method::Configuracao
