// The call objects of a running server, seen through real gRPC clients on
// loopback. Requests here carry invalid CNPJs, so no service is reached.
#include <gtest/gtest.h>

#include "support/memorylog.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <lumo/log/v0/log.h>

#include "app/grpc/dispatcher.h"
#include "app/grpc/server.h"
#include "cliente.h"

namespace {

using namespace std::chrono_literals;
using TOVRA::App::Grpc::Server;
using TOVRA::Grpc::Data::Erro;
namespace cliente = tovra::test::grpc;

constexpr std::size_t kMetodos = 8;  // of Configuracao, the ones cliente::metodos calls
// One armed call object per method of the two services (seven of NFe).
constexpr std::size_t kArmados = kMetodos + 7;

class GrpcDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        tovra::test::start_memory_log();
        server_ = std::make_unique<Server>("127.0.0.1:0");
        ASSERT_TRUE(server_->start());
        stub_ = cliente::conectar(server_->port());
    }
    void TearDown() override {
        server_.reset();
        lumo::log::v0::clear_rules();
        lumo::log::v0::finalize();
    }

    // The Finish of the last call completes on the server a little after
    // the client has its answer.
    bool esperarObjetos(std::size_t n) {
        for (auto fim = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < fim;) {
            if (server_->dispatcher()->callDataCount() == n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return server_->dispatcher()->callDataCount() == n;
    }

    std::unique_ptr<Server> server_;
    std::unique_ptr<cliente::Stub> stub_;
};

TEST_F(GrpcDispatch, OneArmedObjectPerMethodAfterStart) {
    EXPECT_EQ(server_->dispatcher()->callDataCount(), kArmados);
}

// Every method: status OK, only `erro` with general code 21, and the
// rejection logged on the method's own category.
TEST_F(GrpcDispatch, InvalidCnpjIsAnsweredInErroOnEveryMethod) {
    const std::uint64_t invalidos[] = {0, 12345678000190, 99999999999999999};
    for (int i = 0; i < static_cast<int>(kMetodos); ++i) {
        for (auto cnpj : invalidos) {
            SCOPED_TRACE(std::string(cliente::metodos[i].nome) + " " + std::to_string(cnpj));
            lumo::log::v0::clear_memory_records();
            auto r = cliente::chamar(*stub_, i, cnpj);
            ASSERT_TRUE(r.status.ok()) << r.status.error_message();
            ASSERT_TRUE(r.tem_erro);
            EXPECT_EQ(r.erro.codigo_case(), Erro::kCodigoGeral);
            EXPECT_EQ(r.erro.codigo_geral(), 21);
            EXPECT_EQ(r.erro.mensagem(), "CNPJ inválido.");
            EXPECT_TRUE(r.erro.argumentos().empty());
            auto records = lumo::log::v0::memory_records();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].category, cliente::metodos[i].logger);
            EXPECT_EQ(records[0].severity, lumo::log::v0::level::error);
            EXPECT_EQ(records[0].text, "Requisição com CNPJ inválido.");
        }
    }
}

TEST_F(GrpcDispatch, AServedCallLeavesOneArmedObjectPerMethod) {
    auto r = cliente::chamar(*stub_, 7, 1);
    ASSERT_TRUE(r.status.ok());
    EXPECT_TRUE(esperarObjetos(kArmados));
}

TEST_F(GrpcDispatch, EventsOfUnknownTagsChangeNothing) {
    int estranho = 0;
    server_->dispatcher()->dispatch(&estranho, true);
    server_->dispatcher()->dispatch(&estranho, false);
    server_->dispatcher()->dispatch(nullptr, true);
    EXPECT_EQ(server_->dispatcher()->callDataCount(), kArmados);
    EXPECT_TRUE(cliente::chamar(*stub_, 0, 0).status.ok());
}

// After the dispatcher's shutdown a call that arrives is still answered,
// but no object is armed in its place.
TEST_F(GrpcDispatch, ACallAfterShutdownIsAnsweredWithoutReplacement) {
    server_->dispatcher()->shutdown();
    auto r = cliente::chamar(*stub_, 2, 0);
    ASSERT_TRUE(r.status.ok());
    EXPECT_EQ(r.erro.codigo_geral(), 21);
    EXPECT_TRUE(esperarObjetos(kArmados - 1));
}

// Bytes that are not a request of the method (or a string that is not
// UTF-8) are refused by gRPC before any handler runs; the method goes on
// serving.
TEST_F(GrpcDispatch, UndecodableRequestsDoNotStopTheMethod) {
    const std::string corpos[] = {
        std::string("\x0a\x02\xff\xfe", 4),  // razao_social, invalid UTF-8
        std::string("\x0a\x7f\x41", 3),      // a length past the end
        std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11),
    };
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
    grpc::GenericStub generic(channel);
    grpc::CompletionQueue cq;
    for (const auto& corpo : corpos) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        grpc::Slice slice(corpo);
        grpc::ByteBuffer pedido(&slice, 1), resposta;
        auto call = generic.PrepareUnaryCall(&context, "/TOVRA.Grpc.Service.Configuracao/Instalar", pedido, &cq);
        call->StartCall();
        grpc::Status status;
        call->Finish(&resposta, &status, nullptr);
        void* tag;
        bool ok;
        ASSERT_TRUE(cq.Next(&tag, &ok));
        EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
        auto r = cliente::chamar(*stub_, 0, 0);
        ASSERT_TRUE(r.status.ok());
        EXPECT_EQ(r.erro.codigo_geral(), 21);
    }
    cq.Shutdown();
    EXPECT_TRUE(esperarObjetos(kArmados));
}

TEST_F(GrpcDispatch, OversizedRequestsAreRefused) {
    TOVRA::Grpc::Message::RequisicaoInstalacao pedido;
    pedido.set_certificado(std::string(Server::kMaxRequestBytes + 1, 'x'));
    auto r = cliente::chamar(&cliente::Stub::Instalar, *stub_, pedido);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    pedido.set_certificado(std::string(Server::kMaxRequestBytes - 1024, 'x'));
    r = cliente::chamar(&cliente::Stub::Instalar, *stub_, pedido);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    EXPECT_EQ(r.erro.codigo_geral(), 21);
}

// Eight polling threads under many clients: every call is answered and no
// call object is left behind, whichever thread sees its Finish complete.
TEST_F(GrpcDispatch, ConcurrentCallsAreAllAnsweredAndFreed) {
    constexpr int kClientes = 32;
    constexpr int kChamadas = 40;
    std::atomic<int> respondidas{0};
    std::vector<std::thread> clientes;
    for (int c = 0; c < kClientes; ++c) {
        clientes.emplace_back([&, c] {
            auto stub = cliente::conectar(server_->port());
            for (int i = 0; i < kChamadas; ++i) {
                auto r = cliente::chamar(*stub, (c + i) % kMetodos, 0);
                if (r.status.ok() && r.tem_erro && r.erro.codigo_geral() == 21) ++respondidas;
            }
        });
    }
    for (auto& t : clientes) t.join();
    EXPECT_EQ(respondidas.load(), kClientes * kChamadas);
    EXPECT_TRUE(esperarObjetos(kArmados));
}

// Clients that give up on their calls must not leave call objects behind.
TEST_F(GrpcDispatch, CancelledCallsDoNotAccumulate) {
    grpc::CompletionQueue cq;
    constexpr int kChamadas = 200;
    std::vector<std::unique_ptr<grpc::ClientContext>> contextos;
    std::vector<TOVRA::Grpc::Message::RespostaConfigurarStandBy> respostas(kChamadas);
    std::vector<grpc::Status> status(kChamadas);
    TOVRA::Grpc::Message::RequisicaoConfigurarStandBy requisicao;
    requisicao.set_cnpj(0);
    for (int i = 0; i < kChamadas; ++i) {
        contextos.push_back(std::make_unique<grpc::ClientContext>());
        auto call = stub_->AsyncConfigurarStandBy(contextos.back().get(), requisicao, &cq);
        call->Finish(&respostas[i], &status[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        contextos.back()->TryCancel();
    }
    void* tag;
    bool ok;
    for (int i = 0; i < kChamadas; ++i) ASSERT_TRUE(cq.Next(&tag, &ok));
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    EXPECT_TRUE(cliente::chamar(*stub_, 6, 0).status.ok());
    EXPECT_TRUE(esperarObjetos(kArmados));
}

// Stopping with calls on the wire: each call is answered or refused by
// gRPC, stop() returns, and every call object is freed.
TEST_F(GrpcDispatch, StopWithCallsInFlight) {
    std::atomic<bool> parar{false};
    std::vector<std::thread> clientes;
    for (int c = 0; c < 8; ++c) {
        clientes.emplace_back([&] {
            auto stub = cliente::conectar(server_->port());
            while (!parar) {
                auto r = cliente::chamar(*stub, 1, 0);
                if (r.status.ok()) {
                    EXPECT_EQ(r.erro.codigo_geral(), 21);
                }
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    server_->stop();
    EXPECT_EQ(server_->dispatcher()->callDataCount(), 0u);
    parar = true;
    for (auto& t : clientes) t.join();
}

}  // namespace
