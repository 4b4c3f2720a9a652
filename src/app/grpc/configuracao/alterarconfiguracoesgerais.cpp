#include "app/grpc/configuracao.h"
#include "app/servico/faixa.h"
#include "app/servico/alterarconfiguracoesgerais.h"

namespace TOVRA::App::Grpc::Method::Configuracao {

void AlterarConfiguracoesGerais::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    if (!tovra::app::servico::dentroDaFaixa("versao_layout", request_.versao_layout(), 1, stack)) return;
    tovra::app::servico::alterar_configuracoes_gerais_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.versao_documento = static_cast<decltype(entrada.versao_documento)>(request_.versao_layout());
    entrada.fuso_horario = request_.fuso_horario();
    tovra::app::servico::alterar_configuracoes_gerais(entrada, stack);
}

}  // namespace TOVRA::App::Grpc::Method::Configuracao
