#include "app/grpc/configuracao.h"
#include "app/grpc/detail/texto.h"
#include "app/servico/alterarinformacoesempresa.h"

namespace TOVRA::App::Grpc::Method::Configuracao {

void AlterarInformacoesEmpresa::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    tovra::app::servico::alterar_informacoes_empresa_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.email = detail::texto(request_.email());
    entrada.razao_social = detail::texto(request_.razao_social());
    // An empty state keeps the stored one.
    if (!request_.uf().empty()) entrada.uf = detail::texto(request_.uf());
    tovra::app::servico::alterar_informacoes_empresa(entrada, stack);
}

}  // namespace TOVRA::App::Grpc::Method::Configuracao
