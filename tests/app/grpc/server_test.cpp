// Start-up and shutdown of the gRPC front-end on loopback ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>

#include "app/grpc/dispatcher.h"
#include "app/grpc/server.h"
#include "vencimentoproprio.h"

namespace {

using TOVRA::App::Grpc::Server;

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(GrpcServer, StartsOnAFreePortAndRefusesASecondStart) {
    Server server(loopback(0));
    EXPECT_EQ(server.dispatcher(), nullptr);
    ASSERT_TRUE(server.start());
    EXPECT_GT(server.port(), 0);
    EXPECT_NE(server.dispatcher(), nullptr);
    auto* dispatcher = server.dispatcher();
    int port = server.port();
    EXPECT_FALSE(server.start());
    EXPECT_EQ(server.dispatcher(), dispatcher);
    EXPECT_EQ(server.port(), port);
    server.stop();
}

// gRPC shares ports by default on Linux (SO_REUSEPORT): a second daemon
// must fail instead.
TEST(GrpcServer, ABusyPortEndsStartWithFalse) {
    Server first(loopback(0));
    ASSERT_TRUE(first.start());
    Server second(loopback(first.port()));
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.dispatcher(), nullptr);
    EXPECT_EQ(second.port(), 0);
    second.stop();
    first.stop();
}

TEST(GrpcServer, APortHeldByAnotherProgramEndsStartWithFalse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    Server server(loopback(ntohs(addr.sin_port)));
    EXPECT_FALSE(server.start());
    ::close(fd);
}

TEST(GrpcServer, StopAndDestructionOfAServerNeverStarted) {
    {
        Server server;
        server.stop();
        server.stop();
    }
    { Server server; }
}

TEST(GrpcServer, DestroyingAStartedServerStopsIt) {
    auto server = std::make_unique<Server>(loopback(0));
    ASSERT_TRUE(server->start());
    server.reset();
}

TEST(GrpcServer, AfterStopNoCallObjectIsLeft) {
    Server server(loopback(0));
    ASSERT_TRUE(server.start());
    server.stop();
    // The armed requests came back cancelled and were deleted.
    EXPECT_EQ(server.dispatcher()->callDataCount(), 0u);
    server.stop();
}

// Every NFe method that names a company has its handler: a request with an
// invalid CNPJ is answered at once, status OK, with `erro` and nothing else.
TEST(GrpcServer, NFeMethodsRefuseAnInvalidCnpjWithErro) {
    namespace m = TOVRA::Grpc::Message;
    Server server(loopback(0));
    ASSERT_TRUE(server.start());
    auto channel = grpc::CreateChannel(loopback(server.port()), grpc::InsecureChannelCredentials());
    auto stub = TOVRA::Grpc::Service::NFe::NewStub(channel);
    using Stub = TOVRA::Grpc::Service::NFe::Stub;
    const auto chamar = [&stub](const char* nome, auto metodo, auto request, auto response) {
        SCOPED_TRACE(nome);
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        const grpc::Status status = ((*stub).*metodo)(&context, request, &response);
        EXPECT_TRUE(status.ok()) << status.error_message();
        EXPECT_TRUE(response.has_erro());
    };
    chamar("Autorizar", &Stub::Autorizar, m::RequisicaoAutorizacao(), m::RespostaAutorizacao());
    chamar("Inutilizar", &Stub::Inutilizar, m::RequisicaoInutilizacao(), m::RespostaInutilizacao());
    chamar("Cancelar", &Stub::Cancelar, m::RequisicaoCancelamento(), m::RespostaCancelamento());
    chamar("Resolver", &Stub::Resolver, m::RequisicaoResolverDocumento(), m::RespostaResolverDocumento());
    chamar("RecuperarXml", &Stub::RecuperarXml, m::RequisicaoRecuperarXml(), m::RespostaRecuperarXml());
    chamar("CartaCorrecao", &Stub::CartaCorrecao, m::RequisicaoCartaCorrecao(), m::RespostaCartaCorrecao());
    server.stop();
}

// ---- stopping with calls held and calls waiting ----

namespace msg = TOVRA::Grpc::Message;

// What the held handlers wait for, and how many have started.
struct Portao {
    std::mutex mutex;
    std::condition_variable mudou;
    bool aberto = false;
    int iniciados = 0;
};
Portao& portao() {
    static Portao p;
    return p;
}

// ConsultarVencimentoCertificado served by a handler that waits until the
// gate opens, then answers the year 2030.
class Segura : public tovra::test::grpc::MetodoVencimento<Segura> {
public:
    using UnaryMethod::UnaryMethod;

    bool process() override {
        if (finished_) return true;
        {
            std::unique_lock<std::mutex> lock(portao().mutex);
            ++portao().iniciados;
            portao().mudou.notify_all();
            portao().mudou.wait(lock, [] { return portao().aberto; });
        }
        response_.mutable_vencimento()->set_year(2030);
        finish();
        return false;
    }
};

// Every polling thread is held by a handler when the server stops: stop()
// waits for them, and their calls are answered. Of the two calls that came
// meanwhile, gRPC may have handed one to the method's armed object already:
// it runs and is answered too; the other never starts, and ends CANCELLED.
TEST(GrpcServer, StopLetsTheCallsUnderWayEndAndCancelsTheOnesNotStarted) {
    {
        std::lock_guard<std::mutex> lock(portao().mutex);
        portao().aberto = false;
        portao().iniciados = 0;
    }
    Server server(loopback(0), &tovra::test::grpc::comVencimento<Segura>);
    ASSERT_TRUE(server.start());
    auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(
        grpc::CreateChannel(loopback(server.port()), grpc::InsecureChannelCredentials()));
    constexpr int kChamadas = Server::kThreads + 2;
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<grpc::ClientContext>> contextos;
    std::vector<msg::RespostaConsultarVencimentoCertificado> respostas(kChamadas);
    std::vector<grpc::Status> status(kChamadas);
    // On every way out, a failed assertion among them, the gate opens, the
    // server stops and the queue is drained before the calls' objects go:
    // a handler left waiting would make the server's stop wait for ever.
    struct Saida {
        Server& server;
        grpc::CompletionQueue& cq;
        ~Saida() {
            {
                std::lock_guard<std::mutex> lock(portao().mutex);
                portao().aberto = true;
            }
            portao().mudou.notify_all();
            server.stop();
            cq.Shutdown();
            void* tag;
            bool ok;
            while (cq.Next(&tag, &ok)) {
            }
        }
    } saida{server, cq};
    for (int i = 0; i < kChamadas; ++i) {
        contextos.push_back(std::make_unique<grpc::ClientContext>());
        contextos.back()->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        auto call = stub->AsyncConsultarVencimentoCertificado(contextos.back().get(),
                                                              msg::RequisicaoConsultarVencimentoCertificado(), &cq);
        call->Finish(&respostas[i], &status[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    }
    {
        std::unique_lock<std::mutex> lock(portao().mutex);
        ASSERT_TRUE(portao().mudou.wait_for(lock, std::chrono::seconds(10),
                                            [] { return portao().iniciados == Server::kThreads; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last two reach the server
    std::atomic<bool> parado{false};
    std::thread parada([&] {
        server.stop();
        parado = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(parado.load());
    {
        std::lock_guard<std::mutex> lock(portao().mutex);
        portao().aberto = true;
    }
    portao().mudou.notify_all();
    parada.join();
    for (int i = 0; i < kChamadas; ++i) {
        void* tag;
        bool ok;
        ASSERT_TRUE(cq.Next(&tag, &ok));
    }
    cq.Shutdown();
    int respondidas = 0;
    for (int i = 0; i < kChamadas; ++i) {
        SCOPED_TRACE(i);
        if (status[i].ok()) {
            ++respondidas;
            EXPECT_EQ(respostas[i].vencimento().year(), 2030);
        } else {
            EXPECT_EQ(status[i].error_code(), grpc::StatusCode::CANCELLED) << status[i].error_message();
        }
    }
    EXPECT_EQ(respondidas, portao().iniciados);
    EXPECT_GE(respondidas, Server::kThreads);
    EXPECT_LT(respondidas, kChamadas);
}

}  // namespace
