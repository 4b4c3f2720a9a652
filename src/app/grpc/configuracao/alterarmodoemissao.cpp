#include "app/grpc/configuracao.h"
#include "app/servico/faixa.h"
#include "app/servico/alterarmodoemissao.h"

namespace TOVRA::App::Grpc::Method::Configuracao {

void AlterarModoEmissao::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    if (!tovra::app::servico::dentroDaFaixa("modo_emissao", request_.modo_emissao(), 6, stack)) return;
    tovra::app::servico::alterar_modo_emissao_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.modo_emissao = static_cast<decltype(entrada.modo_emissao)>(request_.modo_emissao());
    tovra::app::servico::alterar_modo_emissao(entrada, stack);
}

}  // namespace TOVRA::App::Grpc::Method::Configuracao
