// A gRPC client of the Configuracao service for the tests: one call per
// method by index, with the request's CNPJ, answering the response's `erro`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>

namespace tovra::test::grpc {

using Stub = TOVRA::Grpc::Service::Configuracao::Stub;

inline std::unique_ptr<Stub> conectar(int port) {
    auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials());
    return TOVRA::Grpc::Service::Configuracao::NewStub(channel);
}

inline void prazo(::grpc::ClientContext& context, int segundos = 30) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(segundos));
}

// The outcome of one call: its status and its response's `erro`, if any.
struct Resultado {
    ::grpc::Status status;
    bool tem_erro = false;
    TOVRA::Grpc::Data::Erro erro;
};

// Calls method `indice` (0 Instalar ... 7 ConsultarVencimentoCertificado)
// with nothing but the CNPJ set.
Resultado chamar(Stub& stub, int indice, std::uint64_t cnpj);

struct Metodo {
    const char* nome;
    const char* logger;
};

// The eight methods in index order with their logger categories.
extern const Metodo metodos[8];

template <typename Requisicao, typename Resposta>
Resultado chamar(::grpc::Status (Stub::*metodo)(::grpc::ClientContext*, const Requisicao&, Resposta*), Stub& stub,
                 const Requisicao& requisicao, Resposta* resposta = nullptr) {
    ::grpc::ClientContext context;
    prazo(context);
    Resposta local;
    if (!resposta) resposta = &local;
    Resultado r;
    r.status = (stub.*metodo)(&context, requisicao, resposta);
    r.tem_erro = resposta->has_erro();
    if (r.tem_erro) r.erro = resposta->erro();
    return r;
}

}  // namespace tovra::test::grpc
