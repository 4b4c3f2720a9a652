// The call objects of a running server, seen through real gRPC clients on
// loopback. Requests here carry invalid CNPJs, so no service is reached;
// handlers that throw are the test's own, served through the same dispatcher.
#include <gtest/gtest.h>

#include "support/memorylog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <lumo/log/v0/log.h>

#include "app/grpc/dispatcher.h"
#include "app/grpc/server.h"
#include "cliente.h"
#include "vencimentoproprio.h"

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
    // The call objects the server arms: the daemon's own.
    virtual TOVRA::App::Grpc::CallDataFactory metodos() const { return &TOVRA::App::Grpc::createCallData; }

    void SetUp() override {
        tovra::test::start_memory_log();
        server_ = std::make_unique<Server>("127.0.0.1:0", metodos());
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

// ---- handlers that throw ----

namespace msg = TOVRA::Grpc::Message;

constexpr int kAnoAnotado = 2030;

// ConsultarVencimentoCertificado served by a handler that first puts a date
// in its response, then, by the request's CNPJ: 1 throws std::bad_alloc, 2 a
// std::runtime_error, 3 an int; 4 throws after issuing its Finish; anything
// else answers with that date.
class Lanca : public cliente::MetodoVencimento<Lanca> {
public:
    using UnaryMethod::UnaryMethod;

    bool process() override {
        if (finished_) return true;
        response_.mutable_vencimento()->set_year(kAnoAnotado);
        switch (request_.cnpj()) {
        case 1: throw std::bad_alloc();
        case 2: throw std::runtime_error("falha de teste");
        case 3: throw 3;
        case 4: finish(); throw std::runtime_error("depois do Finish");
        default: finish(); return false;
        }
    }
};

class GrpcHandlerThatThrows : public GrpcDispatch {
protected:
    TOVRA::App::Grpc::CallDataFactory metodos() const override { return &cliente::comVencimento<Lanca>; }

    cliente::Resultado consultar(std::uint64_t cnpj, msg::RespostaConsultarVencimentoCertificado& resposta) {
        msg::RequisicaoConsultarVencimentoCertificado pedido;
        pedido.set_cnpj(cnpj);
        resposta.Clear();
        return cliente::chamar(&cliente::Stub::ConsultarVencimentoCertificado, *stub_, pedido, &resposta);
    }

    // The records of failed handlers ("tovra.grpc.error").
    static std::vector<lumo::log::v0::record> falhas() {
        std::vector<lumo::log::v0::record> out;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.category == "tovra.grpc.error") out.push_back(r);
        return out;
    }

    static std::vector<std::string> argumentos(const lumo::log::v0::record& r) {
        std::vector<std::string> out;
        for (const auto& [nome, valor] : r.arguments)
            if (nome == "tovra_rs1_args") out.push_back(valor);
        return out;
    }
};

// Each kind of exception: status OK, nothing but `erro` (general code 14,
// whose codigo_erro_interno names the log record with the reason), and the
// method answers its next call.
TEST_F(GrpcHandlerThatThrows, EndsTheCallWithAnInternalErrorAndServesTheNext) {
    const struct {
        std::uint64_t cnpj;
        const char* motivo;
    } casos[] = {{1, "std::bad_alloc"}, {2, "falha de teste"}, {3, "exceção desconhecida"}};
    msg::RespostaConsultarVencimentoCertificado resposta;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.motivo);
        lumo::log::v0::clear_memory_records();
        auto r = consultar(c.cnpj, resposta);
        ASSERT_TRUE(r.status.ok()) << r.status.error_message();
        ASSERT_TRUE(r.tem_erro);
        EXPECT_EQ(r.erro.codigo_case(), Erro::kCodigoGeral);
        EXPECT_EQ(r.erro.codigo_geral(), 14);
        EXPECT_EQ(r.erro.mensagem(), "Ocorreu um erro interno");
        EXPECT_FALSE(resposta.has_vencimento());
        ASSERT_EQ(r.erro.argumentos().size(), 1u);
        const std::string codigo = r.erro.argumentos().at("codigo_erro_interno");
        EXPECT_FALSE(codigo.empty());

        const auto registros = falhas();
        ASSERT_EQ(registros.size(), 1u);
        EXPECT_EQ(registros[0].severity, lumo::log::v0::level::error);
        EXPECT_EQ(registros[0].text,
                  "Falha inesperada ao processar a chamada "
                  "TOVRA.Grpc.Message.RequisicaoConsultarVencimentoCertificado");
        const auto args = argumentos(registros[0]);
        EXPECT_NE(std::find(args.begin(), args.end(), "codigo_erro_interno: " + codigo), args.end());
        EXPECT_NE(std::find(args.begin(), args.end(), std::string("debug_message: ") + c.motivo), args.end());

        r = consultar(5, resposta);
        ASSERT_TRUE(r.status.ok()) << r.status.error_message();
        EXPECT_FALSE(r.tem_erro);
        EXPECT_EQ(resposta.vencimento().year(), kAnoAnotado);
    }
    EXPECT_TRUE(esperarObjetos(kArmados));
}

// The Finish issued before the exception is the call's one answer: it is
// neither sent again nor replaced, and the object is freed once it completes.
TEST_F(GrpcHandlerThatThrows, AnExceptionAfterTheFinishKeepsTheAnswerSent) {
    msg::RespostaConsultarVencimentoCertificado resposta;
    for (int i = 0; i < 20; ++i) {
        auto r = consultar(4, resposta);
        ASSERT_TRUE(r.status.ok()) << r.status.error_message();
        EXPECT_FALSE(r.tem_erro);
        EXPECT_EQ(resposta.vencimento().year(), kAnoAnotado);
    }
    // The record of a call is written after its answer left, so the last
    // ones may still be on their way when the client has read every answer.
    for (auto fim = std::chrono::steady_clock::now() + 20s;
         falhas().size() < 20u && std::chrono::steady_clock::now() < fim;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(falhas().size(), 20u);
    EXPECT_TRUE(esperarObjetos(kArmados));
}

// More throwing calls than there are polling threads, from many clients at
// once beside ordinary calls: every call is answered and no object is left.
TEST_F(GrpcHandlerThatThrows, ThrowingCallsAmongOthersLeaveTheServerServing) {
    constexpr int kClientes = 16;
    constexpr int kChamadas = 30;
    std::atomic<int> certas{0};
    std::vector<std::thread> clientes;
    for (int c = 0; c < kClientes; ++c) {
        clientes.emplace_back([&, c] {
            auto stub = cliente::conectar(server_->port());
            for (int i = 0; i < kChamadas; ++i) {
                if (i % 3 == 2) {
                    auto r = cliente::chamar(*stub, c % 7, 0);
                    if (r.status.ok() && r.tem_erro && r.erro.codigo_geral() == 21) ++certas;
                    continue;
                }
                const std::uint64_t cnpj = 1 + (c + i) % 5;
                msg::RequisicaoConsultarVencimentoCertificado pedido;
                pedido.set_cnpj(cnpj);
                msg::RespostaConsultarVencimentoCertificado resposta;
                auto r = cliente::chamar(&cliente::Stub::ConsultarVencimentoCertificado, *stub, pedido, &resposta);
                const bool lancou = cnpj <= 3;
                if (r.status.ok() && r.tem_erro == lancou && (!lancou || r.erro.codigo_geral() == 14) &&
                    resposta.has_vencimento() != lancou)
                    ++certas;
            }
        });
    }
    for (auto& t : clientes) t.join();
    EXPECT_EQ(certas.load(), kClientes * kChamadas);
    EXPECT_TRUE(esperarObjetos(kArmados));
}

}  // namespace
