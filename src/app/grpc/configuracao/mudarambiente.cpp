#include "app/grpc/configuracao.h"
#include "app/servico/faixa.h"
#include "app/servico/mudarambiente.h"

namespace tovra::app::grpc::method::configuracao {

void mudar_ambiente::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    // 0 homologação, 1 produção.
    if (!tovra::app::servico::dentroDaFaixa("ambiente", request_.ambiente(), 1, stack)) return;
    tovra::app::servico::mudar_ambiente_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.ambiente = static_cast<decltype(entrada.ambiente)>(request_.ambiente());
    tovra::app::servico::mudar_ambiente(entrada, stack);
}

}  // namespace tovra::app::grpc::method::configuracao
