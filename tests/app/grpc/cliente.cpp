#include "cliente.h"

namespace tovra::test::grpc {

using namespace TOVRA::Grpc::Message;

const Metodo metodos[8] = {
    {"Instalar", "tovra.grpc.configuracao.instalacao"},
    {"AlterarInformacoesEmpresa", "tovra.grpc.configuracao.alterarinformacoesempresa"},
    {"MudarAmbiente", "tovra.grpc.configuracao.mudarambiente"},
    {"AlterarModoEmissao", "tovra.grpc.configuracao.alterarmodoemissao"},
    {"AlterarConfiguracoesGerais", "tovra.grpc.configuracao.alterarconfiguracoesgerais"},
    {"AtualizarCertificado", "tovra.grpc.configuracao.atualizarcertificado"},
    {"ConfigurarStandBy", "tovra.grpc.configuracao.configurarstandby"},
    {"ConsultarVencimentoCertificado", "tovra.grpc.configuracao.consultarvencimentocertificado"},
};

namespace {
template <typename Requisicao, typename Resposta>
Resultado comCnpj(::grpc::Status (Stub::*metodo)(::grpc::ClientContext*, const Requisicao&, Resposta*), Stub& stub,
                  std::uint64_t cnpj) {
    Requisicao requisicao;
    requisicao.set_cnpj(cnpj);
    return chamar(metodo, stub, requisicao);
}
}  // namespace

Resultado chamar(Stub& stub, int indice, std::uint64_t cnpj) {
    switch (indice) {
        case 0: return comCnpj(&Stub::Instalar, stub, cnpj);
        case 1: return comCnpj(&Stub::AlterarInformacoesEmpresa, stub, cnpj);
        case 2: return comCnpj(&Stub::MudarAmbiente, stub, cnpj);
        case 3: return comCnpj(&Stub::AlterarModoEmissao, stub, cnpj);
        case 4: return comCnpj(&Stub::AlterarConfiguracoesGerais, stub, cnpj);
        case 5: return comCnpj(&Stub::AtualizarCertificado, stub, cnpj);
        case 6: return comCnpj(&Stub::ConfigurarStandBy, stub, cnpj);
        default: return comCnpj(&Stub::ConsultarVencimentoCertificado, stub, cnpj);
    }
}

}  // namespace tovra::test::grpc
