// Unary calls per second and p50/p99 latency of
// Configuracao.ConsultarVencimentoCertificado on the daemon's gRPC server,
// with 1, 8 and 64 concurrent clients, beside the same method answered empty
// by a bare asynchronous gRPC server (one queue, eight threads) in the same
// run.
//
//   grpc_bench [seconds per measurement, default 2]
//
// Requests with an invalid CNPJ measure the front-end alone (dispatch, call
// objects, the answer in `erro`). With TOVRA_DB_* set (scripts/db-start) a
// company is also installed in a fresh database and the query runs the
// whole service: company, certificate, expiry date.
#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/grpc/server.h"

#ifdef TOVRA_BENCH_DATABASE
#include "support/database.h"
#include "support/pki.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using TOVRA::Grpc::Message::RequisicaoConsultarVencimentoCertificado;
using TOVRA::Grpc::Message::RespostaConsultarVencimentoCertificado;
using ConfiguracaoAsync = TOVRA::Grpc::Service::Configuracao::AsyncService;

// The baseline: a bare asynchronous server that answers
// ConsultarVencimentoCertificado with an empty response at once.
class BareServer {
public:
    bool start() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
        builder.RegisterService(&service_);
        queue_ = builder.AddCompletionQueue();
        server_ = builder.BuildAndStart();
        if (!server_) return false;
        for (int i = 0; i < 8; ++i) arm();
        for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { poll(); });
        return true;
    }
    void stop() {
        server_->Shutdown();
        queue_->Shutdown();
        for (auto& t : threads_) t.join();
    }
    int port() const { return port_; }

private:
    struct Call {
        grpc::ServerContext context;
        RequisicaoConsultarVencimentoCertificado request;
        RespostaConsultarVencimentoCertificado response;
        grpc::ServerAsyncResponseWriter<RespostaConsultarVencimentoCertificado> responder{&context};
        bool finished = false;
    };

    void arm() {
        auto* call = new Call;
        service_.RequestConsultarVencimentoCertificado(&call->context, &call->request, &call->responder, queue_.get(),
                                                       queue_.get(), call);
    }

    void poll() {
        void* tag;
        bool ok;
        while (queue_->Next(&tag, &ok)) {
            auto* call = static_cast<Call*>(tag);
            if (!ok || call->finished) {
                delete call;
                continue;
            }
            arm();
            call->finished = true;
            call->responder.Finish(call->response, grpc::Status::OK, call);
        }
    }

    ConfiguracaoAsync service_;
    std::unique_ptr<grpc::ServerCompletionQueue> queue_;
    std::unique_ptr<grpc::Server> server_;
    std::vector<std::thread> threads_;
    int port_ = 0;
};

struct Figures {
    double calls_per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
    long failures = 0;
};

// Each client has its own connection and calls in a loop for `seconds`.
Figures measure(int port, int clients, double seconds, std::uint64_t cnpj) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            grpc::ChannelArguments args;
            args.SetInt("tovra.bench.client", c);  // one connection per client
            auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(grpc::CreateCustomChannel(
                "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
            RequisicaoConsultarVencimentoCertificado request;
            request.set_cnpj(cnpj);
            while (Clock::now() < end) {
                grpc::ClientContext context;
                context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
                RespostaConsultarVencimentoCertificado response;
                auto t0 = Clock::now();
                auto status = stub->ConsultarVencimentoCertificado(&context, request, &response);
                auto t1 = Clock::now();
                if (!status.ok()) ++failures;
                latencies[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    Figures f;
    f.failures = failures;
    if (all.empty()) return f;
    std::sort(all.begin(), all.end());
    f.calls_per_second = all.size() / seconds;
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

#ifdef TOVRA_BENCH_DATABASE
// Installs empresa1 of the test PKI through the daemon's own Instalar.
bool instalarEmpresa(int port, std::uint64_t& cnpj) {
    auto& pair = tovra::test::DatabasePair::instance();
    if (!pair.ready()) {
        std::printf("no database (%s)\n", pair.why().c_str());
        return false;
    }
    tovra::app::database::set_tovra_database_url(pair.main_url());
    tovra::app::database::set_xml_database_url(pair.xml_url());
    const auto& empresa = tovra::test::test_pki().empresa("empresa1");
    auto p12 = tovra::test::read_file_bytes(empresa.p12);
    TOVRA::Grpc::Message::RequisicaoInstalacao request;
    cnpj = std::stoull(empresa.cnpj);
    request.set_cnpj(cnpj);
    request.set_razao_social(empresa.razao_social);
    request.set_uf("SP");
    request.set_codigo_grupo(1);
    request.set_nome_grupo("bench");
    request.set_senha(empresa.password);
    request.set_certificado(std::string(p12.begin(), p12.end()));
    auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    TOVRA::Grpc::Message::RespostaInstalacao response;
    auto status = stub->Instalar(&context, request, &response);
    if (!status.ok() || response.has_erro()) {
        std::printf("installation failed: %s %s\n", status.error_message().c_str(),
                    response.erro().mensagem().c_str());
        return false;
    }
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0) seconds = 2.0;

    BareServer bare;
    if (!bare.start()) {
        std::fprintf(stderr, "bare server did not start\n");
        return 1;
    }
    TOVRA::App::Grpc::Server server("127.0.0.1:0");
    if (!server.start()) {
        std::fprintf(stderr, "daemon's gRPC server did not start\n");
        return 1;
    }

    // The invalid CNPJ measures the front-end alone; an installed company,
    // when there is a database, the whole service as well.
    struct Caminho {
        std::uint64_t cnpj;
        const char* nome;
    };
    std::vector<Caminho> caminhos{{0, "front-end only (invalid CNPJ)"}};
#ifdef TOVRA_BENCH_DATABASE
    std::uint64_t cnpj = 0;
    if (std::getenv("TOVRA_DB_HOST") != nullptr && instalarEmpresa(server.port(), cnpj))
        caminhos.push_back({cnpj, "whole service (installed company, database, certificate)"});
#endif
    if (caminhos.size() == 1) std::printf("no database: the whole service is not measured (set TOVRA_DB_*)\n");

    for (const auto& caminho : caminhos) {
        std::printf("\nConfiguracao.ConsultarVencimentoCertificado, %.1f s per measurement: %s\n", seconds,
                    caminho.nome);
        std::printf("%8s | %12s %10s %10s | %12s %10s %10s | %8s\n", "clients", "bare call/s", "p50 us", "p99 us",
                    "tovra call/s", "p50 us", "p99 us", "ratio");
        for (int clients : {1, 8, 64}) {
            Figures b = measure(bare.port(), clients, seconds, caminho.cnpj);
            Figures t = measure(server.port(), clients, seconds, caminho.cnpj);
            std::printf("%8d | %12.0f %10.0f %10.0f | %12.0f %10.0f %10.0f | %8.3f\n", clients, b.calls_per_second,
                        b.p50_us, b.p99_us, t.calls_per_second, t.p50_us, t.p99_us,
                        b.calls_per_second > 0 ? t.calls_per_second / b.calls_per_second : 0.0);
            if (b.failures || t.failures)
                std::printf("         failed calls: bare %ld, tovra %ld\n", b.failures, t.failures);
        }
    }
    server.stop();
    bare.stop();
    return 0;
}
