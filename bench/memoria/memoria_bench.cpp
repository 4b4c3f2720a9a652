// memoria_bench [NAME=VALUE ...]
//
// What the real daemon (its executable, started as a process) holds in
// resident memory around a burst of NFe.Autorizar calls over gRPC against
// the simulated tax authority (SP): 32 NF-e, 8 calls at a time, first of
// 2 items (3 KiB each), then of 990 items, the most the layout allows, each
// with its longest description and additional information (1.3 MB each,
// amostras::nota_grande). Per burst: the daemon's RSS idle before
// it, its peak during it (sampled every 10 ms), and its RSS idle 2 s and
// 12 s after the last reply. The small burst is the baseline: its "after"
// is what the daemon holds anyway once it has served; after the large one
// the daemon should be back near it (docs/architecture.md names the bound).
//
// When written (8 shared cores, busy): small 35 / 44 / 44 MiB, large
// 44 / 540 / 57 MiB. Before memory was given back the large burst left
// 605 MiB held for good; with MALLOC_ARENA_MAX=2 525, with tcmalloc 514,
// with jemalloc 609, and with jemalloc and MALLOC_CONF=background_thread:true
// 330 after 2 s and 73 after 12 s.
//
// Each NAME=VALUE argument adds a run of a new daemon with that variable in
// its environment (several joined by commas: "A=1,B=2"), e.g. to compare
// MALLOC_ARENA_MAX=2 or another allocator by LD_PRELOAD with the daemon as
// built, which always runs first.
//
// Needs TOVRA_DB_* (eval "$(scripts/db-start /tmp/bench-db)").
#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>

#include <QDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"
#include "grpc/instalacao.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/receita.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace erfb = lumo::erp::v0::erfb;
namespace fiscal = lumo::erp::v0::fiscal;
namespace gm = TOVRA::Grpc::Message;

constexpr std::uint64_t kCnpj = 11222333000181ull;  // empresa1 of the test PKI
constexpr int kNotas = 32;
constexpr int kClientes = 8;
constexpr int kItensGrande = 990;

std::uint32_t proximo_numero = 1;  // across the runs: one database for all

// The sample NF-e, or one of 990 items (amostras::nota_grande).
fiscal::nota_fiscal nota(int itens) {
    return itens == kItensGrande ? amostras::nota_grande(erfb::modelo::nfe, proximo_numero++)
                                 : amostras::nota(erfb::modelo::nfe, proximo_numero++);
}

// The NFe.Autorizar request of the note: its unsigned XML, for empresa1.
gm::RequisicaoAutorizacao requisicao(const fiscal::nota_fiscal& n) {
    lumo::core::v0::result::stack s;
    auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, s);
    const auto bytes = d.get_xml().to_byte_array(s);
    if (s.has_failed()) {
        std::fprintf(stderr, "nota não montada: %s\n", amostras::descrever(s).c_str());
        std::exit(1);
    }
    gm::RequisicaoAutorizacao r;
    r.set_xml(std::string(bytes.chars(), bytes.size()));
    r.set_cnpj(kCnpj);
    return r;
}

// Waits while reading the daemon's output (the harness reads it only when
// asked, and a full pipe would stop the daemon).
void esperar(tovra::test::Daemon& daemon, std::chrono::milliseconds tempo) {
    const auto fim = Clock::now() + tempo;
    while (Clock::now() < fim) daemon.wait_for("\x01", std::chrono::milliseconds(10));
}

struct Rajada {
    double antes = 0, pico = 0, depois_2s = 0, depois_12s = 0;
    double kib_por_nota = 0;
    int falhas = 0;
};

// Sends the requests, kClientes at a time, sampling the daemon's RSS.
Rajada rajada(tovra::test::Daemon& daemon, const std::vector<gm::RequisicaoAutorizacao>& requisicoes) {
    Rajada r;
    for (const auto& q : requisicoes) r.kib_por_nota += q.xml().size() / 1024.0 / requisicoes.size();
    esperar(daemon, std::chrono::seconds(1));
    r.antes = daemon.rss_mib();
    std::atomic<std::size_t> proxima{0};
    std::atomic<int> falhas{0}, terminados{0};
    std::vector<std::thread> clientes;
    for (int c = 0; c < kClientes; ++c) {
        clientes.emplace_back([&, c] {
            grpc::ChannelArguments args;
            args.SetInt("grpc.channel_id", c);  // one connection per client
            auto stub = TOVRA::Grpc::Service::NFe::NewStub(grpc::CreateCustomChannel(
                "127.0.0.1:" + std::to_string(daemon.grpc_port()), grpc::InsecureChannelCredentials(), args));
            for (std::size_t i; (i = proxima++) < requisicoes.size();) {
                gm::RespostaAutorizacao resposta;
                grpc::ClientContext contexto;
                contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
                const grpc::Status status = stub->Autorizar(&contexto, requisicoes[i], &resposta);
                if (!status.ok() || resposta.has_erro() || resposta.codigo_status() != 100) {
                    if (falhas++ == 0)
                        std::fprintf(stderr, "falha: %s %u %s %s\n", status.error_message().c_str(),
                                     resposta.codigo_status(), resposta.motivo().c_str(),
                                     resposta.erro().DebugString().c_str());
                }
            }
            ++terminados;
        });
    }
    while (terminados.load() < kClientes) {
        daemon.wait_for("\x01", std::chrono::milliseconds(10));
        r.pico = std::max(r.pico, daemon.rss_mib());
    }
    for (auto& t : clientes) t.join();
    esperar(daemon, std::chrono::seconds(2));
    r.depois_2s = daemon.rss_mib();
    esperar(daemon, std::chrono::seconds(10));
    r.depois_12s = daemon.rss_mib();
    r.falhas = falhas.load();
    return r;
}

bool instalar(int porta) {
    auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(porta), grpc::InsecureChannelCredentials()));
    grpc::ClientContext contexto;
    contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    gm::RespostaInstalacao resposta;
    const bool ok = stub->Instalar(&contexto, tovra::test::grpc::instalacao_pki("empresa1", "SP"), &resposta).ok() &&
                    !resposta.has_erro();
    if (!ok) std::fprintf(stderr, "instalação falhou: %s\n", resposta.erro().DebugString().c_str());
    return ok;
}

// One daemon with the extra environment ("A=1,B=2"; empty: none): both bursts.
bool medir(tovra::test::DatabasePair& par, tovra::test::receita& sefaz, const std::string& ambiente) {
    std::string por_que;
    if (!par.empty_tables(por_que)) {
        std::fprintf(stderr, "banco de teste: %s\n", por_que.c_str());
        return false;
    }
    tovra::test::Daemon daemon(par);
    daemon.set_env("TMPDIR", QString::fromStdString(tovra::test::make_temp_dir("tovra-bench-tmp")));
    // The daemon's own default, rather than the tests' 4: its threads are
    // what malloc gives arenas to.
    daemon.set_env("TOVRA_THREADS_COMUNICACAO_RECEITA", "16");
    for (const QString& par_ : QString::fromStdString(ambiente).split(',', Qt::SkipEmptyParts)) {
        const int igual = par_.indexOf('=');
        if (igual > 0) daemon.set_env(par_.left(igual), par_.mid(igual + 1));
    }
    // The start-up lines (the ports); everything else at warning.
    std::string regras = R"("tovra": "debug", "tovra.servico": "warning")";
    for (const char* c : {"authenticationmanager", "backup", "brisel", "cancserverservice", "database", "entidade",
                          "gerenciadorstandby", "grpc", "printermanager"})
        regras += std::string(", \"tovra.") + c + "\": \"warning\"";
    daemon.write_config("log.json",
                        QByteArray::fromStdString(R"({"rules": {)" + regras + R"(}, "backends": ["console"]})"));
    sefaz.write_endpoint_table(daemon.config_dir().toStdString());
    QDir().mkpath(daemon.data_dir() + "/xml");
    if (!daemon.start()) {
        std::fprintf(stderr, "o daemon não iniciou:\n%s\n", daemon.log().c_str());
        return false;
    }
    if (!instalar(daemon.grpc_port())) return false;

    std::printf("\n%s\n", ambiente.empty() ? "daemon as built" : ("daemon with " + ambiente).c_str());
    std::printf("  %-24s %8s %8s %8s %8s  (RSS, MiB)\n", "burst of 32, 8 at a time", "before", "peak", "+2 s", "+12 s");
    for (int itens : {2, kItensGrande}) {
        std::vector<gm::RequisicaoAutorizacao> requisicoes;
        for (int i = 0; i < kNotas; ++i) requisicoes.push_back(requisicao(nota(itens)));
        const Rajada r = rajada(daemon, requisicoes);
        std::printf("  NF-e of %3d items %5.0f KiB %8.1f %8.1f %8.1f %8.1f%s\n", itens, r.kib_por_nota, r.antes, r.pico,
                    r.depois_2s, r.depois_12s, r.falhas ? "  (with failures)" : "");
        std::fflush(stdout);
    }
    daemon.terminate();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TOVRA_BINARY_DIR", TOVRA_BENCH_BINARY_DIR, 0);
    ::setenv("TOVRA_SOURCE_DIR", TOVRA_BENCH_SOURCE_DIR, 0);
    auto& par = tovra::test::DatabasePair::instance();
    if (!par.ready()) {
        std::fprintf(stderr, "banco de teste indisponível (TOVRA_DB_*?): %s\n", par.why().c_str());
        return 1;
    }
    tovra::test::receita sefaz;
    std::printf("The daemon's resident memory around bursts of NFe.Autorizar over gRPC (SP, simulated authority)\n");
    std::vector<std::string> ambientes{""};
    for (int i = 1; i < argc; ++i) ambientes.emplace_back(argv[i]);
    for (const auto& a : ambientes)
        if (!medir(par, sefaz, a)) return 1;
    return 0;
}
