// autorizar_bench [seconds per measure, default 5]
//
// NFC-e authorizations per second through the real daemon (its executable,
// started as a process) and its gRPC NFe.Autorizar, against the simulated
// tax authority in a synchronous state (SP), with 1 and 16 concurrent
// clients: rate, p50 and p99 of the call as the client sees it. Beside it,
// measured in the same run on one thread: the fiscal library's bare
// build + QR code + sign of the same note, the floor of the daemon's own
// work per document.
//
// Where the time goes: the daemon logs, per authorization, its total time
// and the time it waited on the tax authority (milliseconds); the bench
// reads those lines and splits the client's latency into the authority
// (simulator), the service's own work (signing, database, XML), and the
// rest (gRPC front-end, network, client).
//
// Needs TOVRA_DB_* (eval "$(scripts/db-start /tmp/bench-db)").
//
// When written (8 shared cores): 1 client about 14/s, p50 67 ms, of which
// about 57 ms the simulator, 10 ms the service (signing itself 0.3 ms; the
// rest database and XML) and 2-3 ms gRPC; 16 clients about 20/s, p50
// 650-750 ms: the simulator (one Python process verifying schema and
// signature) serves about 20 per second whatever the load, and only eight
// calls are in the daemon at once (its eight polling threads), so half of a
// call's time is spent waiting for a thread.
#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>

#include <QDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"
#include "grpc/instalacao.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/pki.h"
#include "support/receita.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace erfb = lumo::erp::v0::erfb;
namespace gm = TOVRA::Grpc::Message;

constexpr std::uint64_t kCnpj = 11222333000181ull;  // empresa1 of the test PKI
constexpr const char* kIdToken = "000001";
constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";

std::atomic<std::uint32_t> proximo_numero{1};

// The unsigned NFe element of a fresh NFC-e, as a client sends it.
std::string nfce_xml() {
    const auto nota = amostras::nota(erfb::modelo::nfce, proximo_numero++);
    lumo::core::v0::result::stack s;
    auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, s);
    const auto bytes = d.get_xml().to_byte_array(s);
    return std::string(bytes.chars(), bytes.size());
}

double cpu_segundos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Documents built, given their QR code and signed per second of thread CPU.
double taxa_assinatura(double segundos) {
    const auto certificado = amostras::certificado("empresa1");
    int feitos = 0;
    const double inicio = cpu_segundos();
    while (cpu_segundos() - inicio < segundos) {
        const auto nota = amostras::nota(erfb::modelo::nfce, 900000 + feitos);
        lumo::core::v0::result::stack s;
        auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, s);
        d.gerar_qrcode(std::string(kIdToken), std::string(kCsc), s);
        d.assinar(certificado, s);
        if (s.has_failed()) {
            std::fprintf(stderr, "falha ao assinar: %s\n", amostras::descrever(s).c_str());
            std::exit(1);
        }
        ++feitos;
    }
    return feitos / (cpu_segundos() - inicio);
}

struct Medida {
    double por_segundo = 0;
    double p50_ms = 0, p99_ms = 0, media_ms = 0;
    int falhas = 0;
    std::size_t chamadas = 0;
};

double percentil(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Runs the clients for the given time while the calling thread reads the
// daemon's output (the harness reads it only when asked, and a full pipe
// would stop the daemon).
Medida medir(tovra::test::Daemon& daemon, int clientes, double segundos) {
    const int porta = daemon.grpc_port();
    std::atomic<int> terminados{0};
    std::vector<std::vector<double>> latencias(clientes);
    std::atomic<int> falhas{0};
    const auto fim = Clock::now() + std::chrono::duration<double>(segundos);
    const auto inicio = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clientes; ++c) {
        threads.emplace_back([&, c] {
            // One channel per client, as separate point-of-sale programs would.
            grpc::ChannelArguments args;
            args.SetInt("grpc.channel_id", c);
            auto stub = TOVRA::Grpc::Service::NFe::NewStub(grpc::CreateCustomChannel(
                "127.0.0.1:" + std::to_string(porta), grpc::InsecureChannelCredentials(), args));
            while (Clock::now() < fim) {
                gm::RequisicaoAutorizacao r;
                r.set_xml(nfce_xml());
                r.set_cnpj(kCnpj);
                r.set_csc(kCsc);
                r.set_id_token(kIdToken);
                gm::RespostaAutorizacao resposta;
                grpc::ClientContext contexto;
                contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
                const auto t0 = Clock::now();
                const grpc::Status status = stub->Autorizar(&contexto, r, &resposta);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!status.ok() || resposta.has_erro() ||
                    resposta.situacao() != TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO) {
                    if (falhas++ == 0)
                        std::fprintf(stderr, "falha: %s %s\n", status.error_message().c_str(),
                                     resposta.erro().DebugString().c_str());
                    continue;
                }
                latencias[c].push_back(ms);
            }
            ++terminados;
        });
    }
    while (terminados.load() < clientes) daemon.wait_for("\x01", std::chrono::milliseconds(100));
    for (auto& t : threads) t.join();
    const double decorrido = std::chrono::duration<double>(Clock::now() - inicio).count();
    std::vector<double> todas;
    for (auto& l : latencias) todas.insert(todas.end(), l.begin(), l.end());
    Medida m;
    m.chamadas = todas.size();
    for (double v : todas) m.media_ms += v;
    if (!todas.empty()) m.media_ms /= todas.size();
    m.por_segundo = todas.size() / decorrido;
    m.p50_ms = percentil(todas, 0.50);
    m.p99_ms = percentil(todas, 0.99);
    m.falhas = falhas.load();
    return m;
}

// Mean of the daemon's "tempo_total" and "tempo_resposta" (ms) over the
// timing lines logged after position `desde`.
struct Tempos {
    double total_ms = 0, receita_ms = 0;
    int linhas = 0;
};
Tempos tempos(const std::string& log, std::size_t desde) {
    static const std::regex re("tempo_total=\"([0-9]+)\" tempo_resposta=\"([0-9]+)\"");
    Tempos t;
    for (std::sregex_iterator it(log.begin() + static_cast<std::ptrdiff_t>(desde), log.end(), re), fim; it != fim;
         ++it) {
        t.total_ms += std::stod((*it)[1].str());
        t.receita_ms += std::stod((*it)[2].str());
        ++t.linhas;
    }
    if (t.linhas) {
        t.total_ms /= t.linhas;
        t.receita_ms /= t.linhas;
    }
    return t;
}

bool instalar(int porta) {
    auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(porta), grpc::InsecureChannelCredentials()));
    const auto r = tovra::test::grpc::instalacao_pki("empresa1", "SP");
    grpc::ClientContext contexto;
    contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    gm::RespostaInstalacao resposta;
    const bool ok = stub->Instalar(&contexto, r, &resposta).ok() && !resposta.has_erro();
    if (!ok) std::fprintf(stderr, "instalação falhou: %s\n", resposta.erro().DebugString().c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const double segundos = argc > 1 ? std::atof(argv[1]) : 5.0;
    ::setenv("TOVRA_BINARY_DIR", TOVRA_BENCH_BINARY_DIR, 0);
    ::setenv("TOVRA_SOURCE_DIR", TOVRA_BENCH_SOURCE_DIR, 0);
    auto& par = tovra::test::DatabasePair::instance();
    std::string por_que;
    if (!par.ready() || !par.empty_tables(por_que)) {
        std::fprintf(stderr, "banco de teste indisponível (TOVRA_DB_*?): %s %s\n", par.why().c_str(), por_que.c_str());
        return 1;
    }
    tovra::test::receita sefaz;
    sefaz.set_csc("11222333000181", kIdToken, kCsc);
    tovra::test::Daemon daemon(par);
    daemon.set_env("TMPDIR", QString::fromStdString(tovra::test::make_temp_dir("tovra-bench-tmp")));
    // The start-up lines (the ports) and the authorization's timing lines;
    // everything else at warning. The harness reads the daemon's output only
    // between measures, and the log of every step would fill the pipe.
    std::string regras = R"("tovra": "debug", "tovra.servico": "warning", "tovra.servico.autorizacao": "information")";
    for (const char* c : {"authenticationmanager", "backup", "brisel", "cancserverservice", "database", "entidade",
                          "gerenciadorstandby", "grpc", "printermanager"})
        regras += std::string(", \"tovra.") + c + "\": \"warning\"";
    daemon.write_config("log.json", QByteArray::fromStdString(R"({"rules": {)" + regras + R"(}, "backends": ["console"]})"));
    sefaz.write_endpoint_table(daemon.config_dir().toStdString());
    QDir().mkpath(daemon.data_dir() + "/xml");
    if (!daemon.start()) {
        std::fprintf(stderr, "o daemon não iniciou:\n%s\n", daemon.log().c_str());
        return 1;
    }
    if (!instalar(daemon.grpc_port())) return 1;

    std::printf("NFC-e authorizations through the daemon's gRPC Autorizar (SP, synchronous), %.0f s per measure\n",
                segundos);
    medir(daemon, 1, 1.0);  // warm-up: connections, caches, certificate
    std::printf("%-28s %10s %10s %10s %8s\n", "", "per second", "p50 ms", "p99 ms", "calls");
    for (int clientes : {1, 16}) {
        const std::size_t desde = daemon.log().size();
        const Medida m = medir(daemon, clientes, segundos);
        daemon.wait_for("\x01", std::chrono::milliseconds(300));
        const Tempos t = tempos(daemon.log(), desde);
        std::printf("%-28s %10.1f %10.1f %10.1f %8zu%s\n",
                    (std::to_string(clientes) + (clientes == 1 ? " client" : " clients")).c_str(), m.por_segundo,
                    m.p50_ms, m.p99_ms, m.chamadas, m.falhas ? " (with failures)" : "");
        std::printf("  per authorization, mean of %d: %.1f ms at the client = tax authority (simulator) %.1f ms"
                    " + the service's own work (signing, database, XML) %.1f ms + gRPC front-end, waiting for a"
                    " polling thread and the client %.1f ms\n",
                    t.linhas, m.media_ms, t.receita_ms, t.total_ms - t.receita_ms, m.media_ms - t.total_ms);
    }
    const double assinadas = taxa_assinatura(segundos);
    std::printf("fiscal library alone, one thread: build + QR code + sign %.1f per second (%.2f ms each)\n",
                assinadas, 1000.0 / assinadas);
    daemon.terminate();
    return 0;
}
