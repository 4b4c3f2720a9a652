#include "app/grpc/configuracao.h"

#include <QDate>

#include "app/servico/consultarvencimentocertificado.h"

namespace TOVRA::App::Grpc::Method::Configuracao {

void ConsultarVencimentoCertificado::executar(const tovra::core::cnpj& cnpj, lumo::core::v0::result::stack& stack) {
    tovra::app::servico::consultar_vencimento_certificado_entrada entrada;
    entrada.cnpj = cnpj;
    QDate vencimento = tovra::app::servico::consultar_vencimento_certificado(entrada, stack);
    // A date that is not valid leaves `vencimento` absent.
    if (stack.has_succedded()) response_.set_allocated_vencimento(toGrpc(vencimento).release());
}

}  // namespace TOVRA::App::Grpc::Method::Configuracao
