#include "app/grpc/metodos.h"

#include "app/grpc/configuracao.h"

namespace TOVRA::App::Grpc {

namespace {

template <typename Metodo>
std::unique_ptr<BaseCallData> criar(ConfiguracaoService& service) {
    return std::make_unique<Metodo>(&service);
}

}  // namespace

std::vector<std::unique_ptr<BaseCallData>> createCallData(ConfiguracaoService& configuracao) {
    namespace m = Method::Configuracao;
    // Method-index order of the Configuracao service.
    std::unique_ptr<BaseCallData> (*const tabela[])(ConfiguracaoService&) = {
        &criar<m::Instalacao>,
        &criar<m::AlterarInformacoesEmpresa>,
        &criar<tovra::app::grpc::method::configuracao::mudar_ambiente>,
        &criar<m::AlterarModoEmissao>,
        &criar<m::AlterarConfiguracoesGerais>,
        &criar<m::AtualizarCertificado>,
        &criar<m::ConfigurarStandBy>,
        &criar<m::ConsultarVencimentoCertificado>,
    };
    std::vector<std::unique_ptr<BaseCallData>> calls;
    for (auto* criarMetodo : tabela) calls.push_back(criarMetodo(configuracao));
    return calls;
}

}  // namespace TOVRA::App::Grpc
