// memoria_bench [rodadas] [NAME=VALUE ...]
//
// What the daemon's memory means (app/memoria.h: malloc_trim after large
// work) cost and give back, side by side: the real daemon, its executable
// started as a process, against the simulated tax authority (SP), with the
// means on (as built), off (TOVRA_MEMORIA=0) and with the trim alone, malloc's
// thresholds left to glibc (TOVRA_MEMORIA=trim), on four roads:
//   a. Brisel request 27 (the XML of a 2-item NF-e), one client, 1500 one
//      after another;
//   b. NFe.Autorizar over gRPC of NF-e of 990 items (1.32 MB each, the
//      longest texts the layout allows: amostras::nota_grande), 32 by 8
//      clients;
//   c. NFe.Autorizar over gRPC of 2-item NFC-e, 160 by 8 clients;
//   d. Brisel request 15 of a dense NF-e: the 990 items, each with 26
//      rastro groups (25,740 groups, 4.0 MB), 6 by 4 clients.
// Per road: the daemon's CPU (user + system, /proc/PID/stat) per request,
// from the first request to 2 s after the last reply (so the trim at the
// end of the burst counts), and its RSS at that time, idle. One daemon per
// round and mode runs the roads in that order (the RSS of a road is after
// those before it); the rounds alternate which mode goes first, and the
// figures are the medians over the rounds; the ratio is the median over the
// rounds of the CPU to that of the means off in the same round. Where the daemon trims, the trims it
// daemon logged (tovra.memoria, debug) during each road: how many, their
// median and longest wall time, the longest CPU time of the thread, and
// the memory in use after the last (mallinfo2, mapped blocks included).
//
// Every extra NAME=VALUE argument (several joined by commas: "A=1,B=2")
// adds a mode: the daemon as built with that environment, e.g.
// TOVRA_MEMORIA=trim,GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072
// for the trim with both thresholds at 128 KiB.
//
// When written (8 cores shared with other builds, load 6 to 15, 5 rounds),
// the ratio on, off: a 0.92, b 1.06, c 0.91, d 0.79; idle RSS on (off):
// 46 (46), 64 (593), 67 (589), 80 (2330) MiB, from 38 at start; the trim
// at the end of a burst 0.4 to 0.55 s. The trim alone kept 87 and 180 MiB
// after b and d; both thresholds at 128 KiB cost 1.8 and 1.6 on b and d.
//
// Not a test: it takes some 9 minutes with 4 rounds (the default). Needs
// TOVRA_DB_* (eval "$(scripts/db-start /tmp/bench-db)").
#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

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
namespace br = TOVRA::Network::Brisel;
namespace msg = TOVRA::Network::Brisel::message;

constexpr std::uint64_t kCnpj = 11222333000181ull;  // empresa1 of the test PKI
constexpr const char* kCnpjTexto = "11222333000181";
constexpr const char* kIdToken = "000001";
constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";
constexpr int kRastrosPorItem = 26;

std::uint32_t proximo_numero = 1;  // across the runs: one database for all

std::string xml_de(const fiscal::nota_fiscal& n) {
    lumo::core::v0::result::stack s;
    auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, s);
    const auto bytes = d.get_xml().to_byte_array(s);
    if (s.has_failed()) {
        std::fprintf(stderr, "nota não montada: %s\n", amostras::descrever(s).c_str());
        std::exit(1);
    }
    return std::string(bytes.chars(), bytes.size());
}

// The note's XML with kRastrosPorItem rastro groups at the end of each prod.
std::string densa(std::string xml) {
    std::string rastros;
    for (int i = 0; i < kRastrosPorItem; ++i) {
        char g[160];
        std::snprintf(g, sizeof g,
                      "<rastro><nLote>LOTE%06d</nLote><qLote>1.000</qLote><dFab>2026-01-01</dFab>"
                      "<dVal>2027-01-01</dVal></rastro>",
                      i + 1);
        rastros += g;
    }
    std::string out;
    out.reserve(xml.size() + 990 * rastros.size());
    std::size_t de = 0;
    for (std::size_t p; (p = xml.find("</prod>", de)) != std::string::npos; de = p) {
        out.append(xml, de, p - de);
        out += rastros;
        out += "</prod>";
        p += 7;
    }
    out.append(xml, de, std::string::npos);
    return out;
}

gm::RequisicaoAutorizacao grpc_nota(const fiscal::nota_fiscal& n) {
    gm::RequisicaoAutorizacao r;
    r.set_xml(xml_de(n));
    r.set_cnpj(kCnpj);
    if (n.ide.modelo == erfb::modelo::nfce) {
        r.set_csc(kCsc);
        r.set_id_token(kIdToken);
    }
    return r;
}

tovra::core::cnpj cnpj() {
    tovra::core::cnpj c;
    c.set_cnpj(std::string_view(kCnpjTexto));
    return c;
}

struct Nota15 {
    std::string xml, chave;
    std::uint32_t numero = 0, codigo = 0;
};

// Waits while reading the daemon's output (the harness reads it only when
// asked, and a full pipe would stop the daemon).
void esperar(tovra::test::Daemon& daemon, std::chrono::milliseconds tempo) {
    const auto fim = Clock::now() + tempo;
    while (Clock::now() < fim) daemon.wait_for("\x01", std::chrono::milliseconds(10));
}

// The daemon's CPU time so far (user + system), in ms.
double cpu_ms(qint64 pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    std::getline(f, linha);
    const auto fecha = linha.rfind(')');
    if (fecha == std::string::npos) return 0;
    std::istringstream campos(linha.substr(fecha + 2));
    std::string c;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && campos >> c; ++i) {
        if (i == 14) utime = std::stoull(c);
        if (i == 15) stime = std::stoull(c);
    }
    return double(utime + stime) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// Runs n requests, `clientes` at a time; fazer(i, cliente) sends request i
// and tells whether it was answered as expected.
int disparar(int n, int clientes, const std::function<bool(int, int)>& fazer, tovra::test::Daemon& daemon) {
    std::atomic<int> proxima{0}, falhas{0}, terminados{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < clientes; ++c)
        ts.emplace_back([&, c] {
            for (int i; (i = proxima++) < n;)
                if (!fazer(i, c)) ++falhas;
            ++terminados;
        });
    while (terminados.load() < clientes) daemon.wait_for("\x01", std::chrono::milliseconds(10));
    for (auto& t : ts) t.join();
    return falhas.load();
}

struct Trims {
    int n = 0;
    double mediana = 0, maior = 0, maior_cpu = 0;
    double em_uso = 0;  // after the last one (mallinfo2: in use, mapped blocks included)
};

// The trims logged in text: "... devolvida ao sistema em W ms (C ms de CPU)".
Trims trims(const std::string& texto) {
    static const std::string marca = "Memória livre devolvida ao sistema em ";
    std::vector<double> w;
    Trims t;
    for (std::size_t p = 0; (p = texto.find(marca, p)) != std::string::npos;) {
        p += marca.size();
        double wall = 0, cpu = 0;
        if (std::sscanf(texto.c_str() + p, "%lf ms (%lf ms", &wall, &cpu) == 2) {
            w.push_back(wall);
            t.maior_cpu = std::max(t.maior_cpu, cpu);
        }
        const std::size_t uso = texto.find("em uso: ", p);
        if (uso != std::string::npos) t.em_uso = std::atof(texto.c_str() + uso + 8);
    }
    t.n = int(w.size());
    if (!w.empty()) {
        std::sort(w.begin(), w.end());
        t.mediana = w[w.size() / 2];
        t.maior = w.back();
    }
    return t;
}

struct Medida {
    double cpu_por_pedido = 0, rss = 0;
    int falhas = 0;
    Trims trims;
};

struct Estrada {
    const char* nome;
    int pedidos, clientes;
};
const Estrada kEstradas[] = {
    {"a. Brisel 27, 2-item XML, 1 client", 1500, 1},
    {"b. gRPC NF-e 990 items, 8 clients", 32, 8},
    {"c. gRPC NFC-e 2 items, 8 clients", 160, 8},
    {"d. Brisel 15 dense NF-e, 4 clients", 6, 4},
};
constexpr int kEstradasN = int(std::size(kEstradas));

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

// One daemon with the extra environment ("A=1,B=2"; empty: none): the roads.
bool medir(tovra::test::DatabasePair& par, tovra::test::receita& sefaz, const std::string& ambiente,
           std::vector<Medida>& medidas, double& rss_inicio) {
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
    // The start-up lines (the ports) and the trims; everything else at warning.
    std::string regras = R"("tovra": "debug", "tovra.memoria": "debug", "tovra.servico": "warning")";
    for (const char* c : {"authenticationmanager", "backup", "brisel", "cancserverservice", "database", "entidade",
                          "errointerno", "gerenciadorstandby", "grpc", "printermanager"})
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
    const int porta_grpc = daemon.grpc_port();
    const auto porta_brisel = std::uint16_t(daemon.brisel_port());
    auto stub_de = [porta_grpc](int canal) {
        grpc::ChannelArguments args;
        args.SetInt("grpc.channel_id", canal);  // one connection per client
        return TOVRA::Grpc::Service::NFe::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(porta_grpc),
                                                                            grpc::InsecureChannelCredentials(), args));
    };
    auto autorizar_grpc = [&](const gm::RequisicaoAutorizacao& r, int canal) {
        auto stub = stub_de(canal);
        gm::RespostaAutorizacao resposta;
        grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
        const grpc::Status status = stub->Autorizar(&contexto, r, &resposta);
        const bool ok = status.ok() && !resposta.has_erro() && resposta.codigo_status() == 100;
        if (!ok)
            std::fprintf(stderr, "falha gRPC: %s %u %s %s\n", status.error_message().c_str(), resposta.codigo_status(),
                         resposta.motivo().c_str(), resposta.erro().DebugString().c_str());
        return ok;
    };

    // What the roads send, made before the daemon's CPU is read.
    const auto pequena = amostras::nota(erfb::modelo::nfe, proximo_numero++);
    const std::string chave27 = pequena.get_chave_44_digitos();
    if (!autorizar_grpc(grpc_nota(pequena), 0)) return false;
    std::vector<gm::RequisicaoAutorizacao> grandes, nfces;
    for (int i = 0; i < kEstradas[1].pedidos; ++i)
        grandes.push_back(grpc_nota(amostras::nota_grande(erfb::modelo::nfe, proximo_numero++)));
    for (int i = 0; i < kEstradas[2].pedidos; ++i)
        nfces.push_back(grpc_nota(amostras::nota(erfb::modelo::nfce, proximo_numero++)));
    std::vector<Nota15> densas;
    for (int i = 0; i < kEstradas[3].pedidos; ++i) {
        const auto n = amostras::nota_grande(erfb::modelo::nfe, proximo_numero++);
        densas.push_back({densa(xml_de(n)), n.get_chave_44_digitos(), n.ide.numero, n.ide.codigo_numerico});
    }
    esperar(daemon, std::chrono::seconds(1));
    rss_inicio = daemon.rss_mib();

    std::vector<std::function<bool(int, int)>> roads;
    // a: one connection, request after request.
    br::Client cliente27;
    if (cliente27.connect("127.0.0.1", porta_brisel) || cliente27.handshake()) return false;
    cliente27.setTimeout(std::chrono::seconds(60));
    roads.emplace_back([&](int, int) {
        msg::RequisicaoRecuperaXml r;
        r.cnpj = cnpj();
        r.chave = chave27;
        br::MessageStorage resposta;
        return !cliente27.call(std::move(r), resposta) && resposta.holds<msg::RespostaRecuperaXmlConcluido>() &&
               !resposta.get<msg::RespostaRecuperaXmlConcluido>().xml.isEmpty();
    });
    roads.emplace_back([&](int i, int c) { return autorizar_grpc(grandes[i], c + 1); });
    roads.emplace_back([&](int i, int c) { return autorizar_grpc(nfces[i], c + 1); });
    roads.emplace_back([&](int i, int) {
        const Nota15& n = densas[i];
        msg::RequisicaoAutorizacaoNFeXml r;
        r.cnpj = cnpj();
        r.xml.assign(n.xml.begin(), n.xml.end());
        r.chave = n.chave;
        r.serie = 1;
        r.numero = n.numero;
        r.codigoNumerico = n.codigo;
        r.dataEmissao = QDate::currentDate();
        r.horaEmissao = QTime(10, 0);
        br::Client c;
        if (c.connect("127.0.0.1", porta_brisel) || c.handshake()) return false;
        c.setTimeout(std::chrono::seconds(300));
        br::MessageStorage resposta;
        if (c.call(std::move(r), resposta) || !resposta.holds<msg::RespostaAutorizacaoNFeConcluido>()) return false;
        const auto status = resposta.get<msg::RespostaAutorizacaoNFeConcluido>().codigoStatus;
        if (status != 100) std::fprintf(stderr, "falha Brisel 15: %d\n", int(status));
        return status == 100;
    });

    medidas.assign(kEstradasN, {});
    for (int e = 0; e < kEstradasN; ++e) {
        const std::size_t log_antes = daemon.log().size();
        const double cpu_antes = cpu_ms(daemon.pid());
        medidas[e].falhas = disparar(kEstradas[e].pedidos, kEstradas[e].clientes, roads[e], daemon);
        esperar(daemon, std::chrono::seconds(2));
        medidas[e].cpu_por_pedido = (cpu_ms(daemon.pid()) - cpu_antes) / kEstradas[e].pedidos;
        medidas[e].rss = daemon.rss_mib();
        medidas[e].trims = trims(daemon.log().substr(log_antes));
    }
    cliente27.close();
    daemon.terminate();
    return true;
}

double mediana(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double carga() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TOVRA_BINARY_DIR", TOVRA_BENCH_BINARY_DIR, 0);
    ::setenv("TOVRA_SOURCE_DIR", TOVRA_BENCH_SOURCE_DIR, 0);
    int rodadas = 4;
    std::vector<std::string> modos{"", "TOVRA_MEMORIA=0", "TOVRA_MEMORIA=trim"};
    for (int i = 1; i < argc; ++i) {
        if (std::atoi(argv[i]) > 0 && std::string(argv[i]).find('=') == std::string::npos)
            rodadas = std::atoi(argv[i]);
        else
            modos.emplace_back(argv[i]);
    }
    auto& par = tovra::test::DatabasePair::instance();
    if (!par.ready()) {
        std::fprintf(stderr, "banco de teste indisponível (TOVRA_DB_*?): %s\n", par.why().c_str());
        return 1;
    }
    tovra::test::receita sefaz;
    sefaz.set_csc(kCnpjTexto, kIdToken, kCsc);
    std::printf("The daemon's memory means on (as built) and off (TOVRA_MEMORIA=0), %d rounds, %u CPUs\n", rodadas,
                std::thread::hardware_concurrency());
    // [modo][estrada] over the rounds.
    std::vector<std::vector<std::vector<Medida>>> todas(modos.size());
    std::vector<std::vector<double>> inicio(modos.size());
    std::vector<double> cargas;
    for (int r = 0; r < rodadas; ++r) {
        std::vector<std::size_t> ordem(modos.size());
        for (std::size_t m = 0; m < modos.size(); ++m) ordem[m] = (r % 2) ? modos.size() - 1 - m : m;
        for (std::size_t m : ordem) {
            cargas.push_back(carga());
            std::vector<Medida> medidas;
            double rss0 = 0;
            if (!medir(par, sefaz, modos[m], medidas, rss0)) return 1;
            todas[m].push_back(medidas);
            inicio[m].push_back(rss0);
            std::printf("  round %d, %s: RSS at start %.0f MiB;", r + 1, modos[m].empty() ? "on" : modos[m].c_str(),
                        rss0);
            for (int e = 0; e < kEstradasN; ++e)
                std::printf(" %c %.1f ms %.0f MiB%s;", 'a' + e, medidas[e].cpu_por_pedido, medidas[e].rss,
                            medidas[e].falhas ? " (FAILURES)" : "");
            std::printf(" load %.1f\n", cargas.back());
            std::fflush(stdout);
        }
    }
    std::printf("\nMedians over %d rounds (load average at each daemon's start: median %.1f, %.1f to %.1f)\n", rodadas,
                mediana(cargas), *std::min_element(cargas.begin(), cargas.end()),
                *std::max_element(cargas.begin(), cargas.end()));
    std::printf("%-38s %-28s %9s %6s %9s  %s\n", "road", "mode", "CPU/req", "ratio", "idle RSS",
                "trims: n, median, longest wall, longest CPU; in use after the last");
    for (int e = 0; e < kEstradasN; ++e) {
        for (std::size_t m = 0; m < modos.size(); ++m) {
            std::vector<double> cpu, razao, rss, n, med, mx, mxc, uso;
            int falhas = 0;
            for (std::size_t r = 0; r < todas[m].size(); ++r) {
                const auto& rs = todas[m][r];
                const double base = todas[1][r][e].cpu_por_pedido;
                razao.push_back(base > 0 ? rs[e].cpu_por_pedido / base : 0.0);
                cpu.push_back(rs[e].cpu_por_pedido);
                rss.push_back(rs[e].rss);
                n.push_back(rs[e].trims.n);
                med.push_back(rs[e].trims.mediana);
                mx.push_back(rs[e].trims.maior);
                mxc.push_back(rs[e].trims.maior_cpu);
                uso.push_back(rs[e].trims.em_uso);
                falhas += rs[e].falhas;
            }
            const std::string modo = m == 0   ? "on (as built)"
                                     : m == 1 ? "off (TOVRA_MEMORIA=0)"
                                     : m == 2 ? "trim alone (=trim)"
                                              : modos[m];
            std::printf("%-38s %-28s %6.1f ms %6.2f %5.0f MiB", m == 0 ? kEstradas[e].nome : "", modo.c_str(),
                        mediana(cpu), mediana(razao), mediana(rss));
            if (m != 1)
                std::printf("  %.0f, %.1f ms, %.0f ms, %.0f ms (max over rounds: %.0f ms); in use %.0f MiB", mediana(n),
                            mediana(med), mediana(mx), mediana(mxc), *std::max_element(mx.begin(), mx.end()),
                            mediana(uso));
            std::printf("%s\n", falhas ? "  (with failures)" : "");
        }
    }
    for (std::size_t m = 0; m < modos.size(); ++m)
        std::printf("RSS at start, %s: %.0f MiB\n", modos[m].empty() ? "on" : modos[m].c_str(), mediana(inicio[m]));
    return 0;
}
