#include "app/grpc/metodos.h"

#include "app/grpc/configuracao.h"
#include "app/grpc/nfe.h"

namespace TOVRA::App::Grpc {

namespace {

template <typename Metodo, typename Service>
std::unique_ptr<BaseCallData> criar(Service& service) {
    return std::make_unique<Metodo>(&service);
}

}  // namespace

std::vector<std::unique_ptr<BaseCallData>> createCallData(NFeService& nfe, ConfiguracaoService& configuracao) {
    namespace n = Method::NFe;
    namespace nfe_ = tovra::app::grpc::method::nfe;
    // Method-index order of the NFe service.
    std::unique_ptr<BaseCallData> (*const tabelaNFe[])(NFeService&) = {
        &criar<n::Autorizacao>, &criar<n::Inutilizacao>,     &criar<n::Cancelar>,      &criar<nfe_::descartar>,
        &criar<nfe_::resolver>, &criar<nfe_::recuperar_xml>, &criar<n::CartaCorrecao>,
    };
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
    for (auto* criarMetodo : tabelaNFe) calls.push_back(criarMetodo(nfe));
    for (auto* criarMetodo : tabela) calls.push_back(criarMetodo(configuracao));
    return calls;
}

}  // namespace TOVRA::App::Grpc
