#include "app/grpc/configuracao.h"
#include "app/servico/configurarstandby.h"

namespace TOVRA::App::Grpc::Method::Configuracao {

void ConfigurarStandBy::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    tovra::app::servico::configurar_standby_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.minutos = request_.minutos();
    tovra::app::servico::configurar_standby(entrada, stack);
}

}  // namespace TOVRA::App::Grpc::Method::Configuracao
