// The daemon's gRPC methods with ConsultarVencimentoCertificado served by a
// handler of the test's own, for the tests of the dispatcher and the server:
//
//   class Meu : public tovra::test::grpc::MetodoVencimento<Meu> {
//       using UnaryMethod::UnaryMethod;
//       bool process() override { ... }
//   };
//   TOVRA::App::Grpc::Server server("127.0.0.1:0", &tovra::test::grpc::comVencimento<Meu>);
#pragma once

#include <memory>
#include <typeinfo>
#include <vector>

#include "app/grpc/configuracao.h"
#include "app/grpc/metodos.h"

namespace tovra::test::grpc {

// The base of a handler of ConsultarVencimentoCertificado.
template <typename Derived>
using MetodoVencimento = TOVRA::App::Grpc::UnaryMethod<
    Derived, TOVRA::App::Grpc::ConfiguracaoService, TOVRA::Grpc::Message::RequisicaoConsultarVencimentoCertificado,
    TOVRA::Grpc::Message::RespostaConsultarVencimentoCertificado,
    &TOVRA::App::Grpc::ConfiguracaoService::RequestConsultarVencimentoCertificado>;

// A CallDataFactory: the daemon's call objects, CallData in place of the
// daemon's ConsultarVencimentoCertificado.
template <typename CallData>
std::vector<std::unique_ptr<TOVRA::App::Grpc::BaseCallData>> comVencimento(
    TOVRA::App::Grpc::NFeService& nfe, TOVRA::App::Grpc::ConfiguracaoService& configuracao) {
    auto calls = TOVRA::App::Grpc::createCallData(nfe, configuracao);
    for (auto& c : calls) {
        const TOVRA::App::Grpc::BaseCallData& call = *c;
        if (typeid(call) == typeid(TOVRA::App::Grpc::Method::Configuracao::ConsultarVencimentoCertificado))
            c = std::make_unique<CallData>(&configuracao);
    }
    return calls;
}

}  // namespace tovra::test::grpc
