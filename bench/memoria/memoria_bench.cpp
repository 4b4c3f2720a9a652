// memoria_bench [rodadas] [seguidos] ['LABEL|NAME=VALUE NAME=VALUE ...' ...]
// memoria_bench [rodadas] repetir ROAD N ['LABEL|NAME=VALUE NAME=VALUE ...' ...]
//
// What the daemon's memory means cost and give back, side by side: the real
// daemon, its executable started as a process, against the simulated tax
// authority (SP), on eight roads, each run twice on the same daemon (a
// first burst, then the same again):
//   a. Brisel request 27 (the XML of a 2-item NF-e), one client, 1000 one
//      after another;
//   b. NFe.Autorizar over gRPC of NF-e of 990 items (1.32 MB each, the
//      longest texts the layout allows: amostras::nota_grande), 32 by 8
//      clients;
//   c. NFe.Autorizar over gRPC of 2-item NFC-e, 160 by 8 clients;
//   d. Brisel request 15 of a dense NF-e: the 990 items, each with 26
//      rastro groups (25,740 groups, 4.0 MB), 6 by 4 clients;
//   e. Brisel requests near their bounds, handled on the I/O threads: 26
//      with 200,000 CNPJs (3.6 MB), 11 and 23 with a PKCS#12 of 1 MB (the
//      second company's certificate with copies of the CA), 8 clients x 3;
//   f. ten dense NF-e as in d, all at once (10 clients);
//   h. Brisel request 27 of a 990-item NF-e's XML, one client, 40 in a row;
//   i. NFe.Autorizar over gRPC of NF-e of 990 items, one client, 8 in a row.
// Per road and burst: the daemon's CPU (user + system, /proc/PID/stat) per
// request, from the first request until the memory has been given back, and
// the idle RSS then. Given back means settled: after the last reply the RSS
// is read every 100 ms until it has fallen by no more than 1 MiB over the
// last 4 s, and the mode's decay time has passed (its dirty_decay_ms and
// muzzy_decay_ms, 30 s with the daemon's own options; at most 30 s more;
// the mode "off" need not wait); "settled in" is how long after the last reply
// it came within 1 MiB of that level. With "seguidos" the second burst
// follows the first at once, as work that repeats, and the RSS is read
// after the second alone; the CPU of the first then ends at its last
// reply. One daemon per round and mode runs the
// roads in the order above, each road's two bursts one after the other
// (the RSS of a road is after those before it); the rounds alternate which
// mode goes first; the figures are the medians over the rounds, and the
// ratio is the median over the rounds of the CPU to that of the mode "off"
// in the same round (its range beside it). A figure that stands for
// requests that failed, whose CPU a request is then less than the work's,
// is marked FAILURES with how many failed of how many (falhas.h), in its
// round's line and in the medians; the lines after a round say why (the
// reply, the gRPC status, the Brisel client's error or an exception's
// text): a burst's most frequent reasons, at most 3, with their counts,
// each reason counted by its cause: what differs from one request to the
// next (the internal error's code, a key, a protocol, a date) replaced.
//
// Modes: "on" (the daemon as built) and "off" (jemalloc giving nothing
// back, see modos_padrao()), or one per extra argument instead, one of them
// labelled "off": a label, '|', and the daemon's extra environment as
// NAME=VALUE pairs separated by spaces, where TOVRA_EXECUTAVEL=PATH runs
// that executable instead of the build's (another build's copy, to compare
// two builds in one run). The tables in docs/architecture.md ("Memory given
// back") compare settings against jemalloc never purging, the default "off":
//   memoria_bench 2 seguidos on off 'd60|MALLOC_CONF=dirty_decay_ms:60000'
//     'thp|MALLOC_CONF=thp:always' ...
// where a bare "on" or "off" is the default mode of that name; any other
// mode needs its '|'. Loaded, the same beside scripts/test run in a loop.
//
// "repetir ROAD N" runs one road (its letter) N times on one daemon per
// round and mode ("on" alone unless modes are named; no "off" needed), each
// burst with notes of its own and settled as above, and after each prints
// its CPU per request, its idle RSS and jemalloc's own counters, read in
// the daemon's process by a library preloaded into it for that alone
// (estatisticas.cpp): its metadata, resident, allocated, active, mapped and
// retained bytes, and its extents (the records kept unused, by arena too);
// then each daemon's idle RSS, metadata and CPU per request after each
// burst in a row (each burst's line and the daemon's marked as above):
//   memoria_bench repetir f 20 on 'slab|MALLOC_CONF=slab_sizes:1-4096:16'
// Road f takes under a minute a burst, settling included. With
// "contadores", the same library reads jemalloc's counters in the other
// runs too, once each road has settled (outside the CPU measured), and the
// lines after each round print them.
//
// Not a test: 2 to 4 minutes per daemon (per round and mode) on 8 cores.
// Needs TOVRA_DB_* (eval "$(scripts/db-start /tmp/bench-db)").
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include "amostras.h"
#include "falhas.h"
#include "grpc/instalacao.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/pki.h"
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
constexpr int kCnpjsRoadE = 200000;
constexpr std::size_t kPkcs12RoadE = 1000 * 1000;  // about; requests 11 and 23 take at most 1 MiB
constexpr int kBursts = 2;

// The modes of a run that names none: the daemon as built, and the means
// turned off, against which the ratios are taken: jemalloc never purging,
// with the daemon's arenas and jemalloc's own slab sizes. Never purging
// with the daemon's slabs of 16 pages held 12.5 GiB after the roads (the
// freed slabs' pages, never coalesced, were seldom taken again) and cost
// up to 1.7 times more than with jemalloc's own, which held 3.3 GiB, as
// before the daemon set its slab sizes: so the baseline keeps jemalloc's.
// Its own size for the slab of a block of up to 4 KiB is the least number
// of pages a whole number of blocks fills: the block's size over its
// greatest common divisor with the page.
std::vector<std::string> modos_padrao() {
    std::string lajes = "slab_sizes:1-4096:1";
    std::vector<std::size_t> classes = {8};  // jemalloc's small size classes up to 4 KiB
    for (std::size_t c = 16; c <= 128; c += 16) classes.push_back(c);
    for (std::size_t base = 128; base < 4096; base *= 2)
        for (std::size_t k = 1; k <= 4; ++k) classes.push_back(base + k * base / 4);
    for (const std::size_t c : classes)
        if (const std::size_t paginas = c / std::gcd(c, std::size_t(4096)); paginas > 1)
            lajes += "|" + std::to_string(c) + "-" + std::to_string(c) + ":" + std::to_string(paginas);
    return {"on|", "off|MALLOC_CONF=background_thread:false,dirty_decay_ms:-1,muzzy_decay_ms:-1," + lajes};
}

// Settled: no fall of more than kQueda over kQuieto, read every kLeitura,
// and the mode's decay time past (decaimento()): jemalloc's decay curve
// gives back little in its first seconds, and pages purged lazily
// (muzzy_decay_ms) count in the RSS until they are purged for good, so a
// flat RSS before then is not yet the idle one; at most kAssentarFolga
// more.
constexpr auto kLeitura = std::chrono::milliseconds(100);
constexpr auto kQuieto = std::chrono::seconds(4);
constexpr auto kAssentarFolga = std::chrono::seconds(30);
constexpr double kQueda = 1.0;

std::uint32_t proximo_numero = 1;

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

tovra::core::cnpj cnpj_de(const std::string& texto) {
    tovra::core::cnpj c;
    c.set_cnpj(std::string_view(texto));
    return c;
}

struct Nota15 {
    std::string xml, chave;
    std::uint32_t numero = 0, codigo = 0;
};

Nota15 nota_densa() {
    const auto n = amostras::nota_grande(erfb::modelo::nfe, proximo_numero++);
    return {densa(xml_de(n)), n.get_chave_44_digitos(), n.ide.numero, n.ide.codigo_numerico};
}

// Waits while reading the daemon's output (the harness reads it only when
// asked, and a full pipe would stop the daemon).
void esperar(tovra::test::Daemon& daemon, std::chrono::milliseconds tempo) {
    const auto fim = Clock::now() + tempo;
    while (Clock::now() < fim) daemon.wait_for("\x01", std::chrono::milliseconds(10));
}

// The minor page faults of the daemon so far.
unsigned long long faltas(qint64 pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    std::getline(f, linha);
    const auto fecha = linha.rfind(')');
    if (fecha == std::string::npos) return 0;
    std::istringstream campos(linha.substr(fecha + 2));
    std::string c;
    for (int i = 3; i <= 10 && campos >> c; ++i)
        if (i == 10) return std::stoull(c);
    return 0;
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

// Sends request i for client c: empty when it was answered as expected,
// else why not (the reply, the gRPC status, the Brisel client's error).
using Pedido = std::function<std::string(int i, int c)>;

using tovra::bench::memoria::Falhas;
using tovra::bench::memoria::linha_cpu;
using tovra::bench::memoria::marca_falhas;
using tovra::bench::memoria::tempo;

// Runs n requests, `clientes` at a time. The peak RSS meanwhile, and the
// failures with their reasons, an exception's text among them.
void disparar(int n, int clientes, const Pedido& fazer, tovra::test::Daemon& daemon, double& pico, Falhas& falhas) {
    std::atomic<int> proxima{0}, terminados{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < clientes; ++c)
        ts.emplace_back([&, c] {
            for (int i; (i = proxima++) < n;) {
                std::string motivo;
                try {
                    motivo = fazer(i, c);
                } catch (const std::exception& x) {
                    motivo = std::string("exception: ") + x.what();
                }
                if (!motivo.empty()) falhas.anotar(motivo);
            }
            ++terminados;
        });
    while (terminados.load() < clientes) {
        pico = std::max(pico, daemon.rss_mib());
        daemon.wait_for("\x01", std::chrono::milliseconds(20));
    }
    for (auto& t : ts) t.join();
}

// The time a mode's freed pages take to go back for good: its
// dirty_decay_ms and muzzy_decay_ms (those of app/memoria.cpp, 30 s and 0,
// unless its MALLOC_CONF sets them); nothing when it never purges.
std::chrono::milliseconds decaimento(const std::string& ambiente) {
    const auto opcao = [&](const char* nome, long padrao) {
        const auto at = ambiente.find(nome);
        return at == std::string::npos ? padrao : std::atol(ambiente.c_str() + at + std::strlen(nome));
    };
    const long sujas = opcao("dirty_decay_ms:", 30000), lentas = opcao("muzzy_decay_ms:", 0);
    if (sujas < 0 || lentas < 0 || ambiente.find("background_thread:false") != std::string::npos)
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(sujas + lentas);
}

// After the last reply: reads the RSS until it has settled (see above).
// The idle RSS, and the seconds it took to come within kQueda of it.
std::pair<double, double> assentar(tovra::test::Daemon& daemon, std::chrono::milliseconds minimo) {
    const auto inicio = Clock::now();
    std::vector<std::pair<Clock::time_point, double>> leituras;
    for (;;) {
        const auto agora = Clock::now();
        leituras.emplace_back(agora, daemon.rss_mib());
        if (agora - inicio >= std::max<Clock::duration>(kQuieto, minimo)) {
            double maior = 0;
            for (const auto& [t, rss] : leituras)
                if (agora - t <= kQuieto) maior = std::max(maior, rss);
            if (maior - leituras.back().second <= kQueda || agora - inicio >= minimo + kAssentarFolga) break;
        }
        esperar(daemon, kLeitura);
    }
    const double fim = leituras.back().second;
    for (const auto& [t, rss] : leituras)
        if (rss <= fim + kQueda) return {fim, std::chrono::duration<double>(t - inicio).count()};
    return {fim, 0};
}

struct Medida {
    double cpu_por_pedido = 0, rss = 0, assentou = 0, pico = 0;
    int falhas = 0;
    std::map<std::string, int> motivos;                    // why they failed, with how many each
    std::vector<std::pair<std::string, double>> jemalloc;  // its counters once settled (repetir)
};

// At most this many distinct reasons a burst, each cut at kMotivoMaximo
// characters: a run where everything fails says why in a few lines.
constexpr std::size_t kMotivosMostrados = 3;
constexpr std::size_t kMotivoMaximo = 200;

// "  failures in f1, 1 of 10: 1x reason; ..." for a burst that had any.
void mostrar_falhas(char estrada, int burst, const Medida& m, int pedidos) {
    if (m.falhas == 0) return;
    std::printf("  failures in %c%d, %d of %d:", estrada, burst + 1, m.falhas, pedidos);
    std::vector<std::pair<std::string, int>> motivos(m.motivos.begin(), m.motivos.end());
    std::stable_sort(motivos.begin(), motivos.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t k = 0; k < motivos.size(); ++k) {
        if (k == kMotivosMostrados) {
            std::printf(" and %zu reasons more", motivos.size() - k);
            break;
        }
        const auto& [motivo, vezes] = motivos[k];
        std::printf(" %dx %s%s;", vezes, motivo.substr(0, kMotivoMaximo).c_str(),
                    motivo.size() > kMotivoMaximo ? "..." : "");
    }
    std::printf("\n");
}

struct Estrada {
    char letra;
    const char* nome;
    int pedidos, clientes;
};
const Estrada kEstradas[] = {
    {'a', "Brisel 27, 2-item XML, 1 client", 1000, 1},    {'b', "gRPC NF-e 990 items, 8 clients", 32, 8},
    {'c', "gRPC NFC-e 2 items, 8 clients", 160, 8},       {'d', "Brisel 15 dense NF-e, 4 clients", 6, 4},
    {'e', "Brisel 26/11/23 (I/O threads), 8 cl.", 24, 8}, {'f', "Brisel 15 dense NF-e, 10 at once", 10, 10},
    {'h', "Brisel 27, 990-item XML, 1 client", 40, 1},    {'i', "gRPC NF-e 990 items, 1 client", 8, 1},
};
constexpr int kEstradasN = int(std::size(kEstradas));

bool instalar(int porta, const char* empresa) {
    auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(porta), grpc::InsecureChannelCredentials()));
    grpc::ClientContext contexto;
    contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    gm::RespostaInstalacao resposta;
    const bool ok = stub->Instalar(&contexto, tovra::test::grpc::instalacao_pki(empresa, "SP"), &resposta).ok() &&
                    !resposta.has_erro();
    if (!ok) std::fprintf(stderr, "instalação falhou: %s\n", resposta.erro().DebugString().c_str());
    return ok;
}

struct Modo {
    std::string rotulo, ambiente;
};
Modo modo_de(const std::string& arg) {
    auto barra = arg.find('|');
    std::string texto = arg;
    if (barra == std::string::npos) {
        // A bare label is one of the defaults: taken as a label with no
        // environment, a bare "off" would run the daemon as built.
        for (const std::string& padrao : modos_padrao())
            if (padrao.rfind(arg + "|", 0) == 0) texto = padrao;
        barra = texto.find('|');
        if (barra == std::string::npos) {
            std::fprintf(stderr, "modo sem '|': %s (LABEL|NAME=VALUE ...)\n", arg.c_str());
            std::exit(2);
        }
    }
    return {texto.substr(0, barra), texto.substr(barra + 1)};
}

// What the roads send; made once, before any daemon runs, the same for each.
struct Entradas {
    std::string chave27, chave990;  // chave990: road b's first note, for road h
    gm::RequisicaoAutorizacao pequena;
    std::vector<gm::RequisicaoAutorizacao> grandes[kBursts], nfces[kBursts], seguidas[kBursts];
    std::uint32_t primeira_nfce = 0;
    std::vector<Nota15> densas[kBursts], juntas[kBursts];
    std::vector<QString> cnpjs;
    std::vector<std::uint8_t> pkcs12;
};

// The NFC-e, made again for each daemon with the same numbers: the authority
// refuses one issued more than a few minutes before it arrives.
void nfces_de_agora(Entradas& e) {
    std::uint32_t numero = e.primeira_nfce;
    for (auto& nfces : e.nfces) {
        nfces.clear();
        for (int i = 0; i < kEstradas[2].pedidos; ++i)
            nfces.push_back(grpc_nota(amostras::nota(erfb::modelo::nfce, numero++)));
    }
}

// The roads' inputs, made once: every daemon starts on empty tables and a
// simulator that has forgotten what it authorized, so the same notes go
// to each (the NFC-e made again).
void preparar(Entradas& e) {
    e.primeira_nfce = proximo_numero;
    proximo_numero += kBursts * kEstradas[2].pedidos;
    const auto pequena = amostras::nota(erfb::modelo::nfe, proximo_numero++);
    e.chave27 = pequena.get_chave_44_digitos();
    e.pequena = grpc_nota(pequena);
    for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kEstradas[1].pedidos; ++i) {
            const auto n = amostras::nota_grande(erfb::modelo::nfe, proximo_numero++);
            if (b == 0 && i == 0) e.chave990 = n.get_chave_44_digitos();
            e.grandes[b].push_back(grpc_nota(n));
        }
        for (int i = 0; i < kEstradas[3].pedidos; ++i) e.densas[b].push_back(nota_densa());
        for (int i = 0; i < kEstradas[5].pedidos; ++i) e.juntas[b].push_back(nota_densa());
        for (int i = 0; i < kEstradas[7].pedidos; ++i)
            e.seguidas[b].push_back(grpc_nota(amostras::nota_grande(erfb::modelo::nfe, proximo_numero++)));
    }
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

// New inputs for burst slot 0 of road r (its index in kEstradas), for a
// road run again and again on one daemon: every authorization needs a note
// of its own, and the NFC-e one issued now.
void renovar(Entradas& e, int r) {
    const auto novas = [&](std::vector<gm::RequisicaoAutorizacao>& v, erfb::modelo modelo, bool grande) {
        for (auto& n : v)
            n = grpc_nota(grande ? amostras::nota_grande(modelo, proximo_numero++)
                                 : amostras::nota(modelo, proximo_numero++));
    };
    switch (kEstradas[r].letra) {
    case 'b': novas(e.grandes[0], erfb::modelo::nfe, true); break;
    case 'c': novas(e.nfces[0], erfb::modelo::nfce, false); break;
    case 'd':
        for (auto& n : e.densas[0]) n = nota_densa();
        break;
    case 'f':
        for (auto& n : e.juntas[0]) n = nota_densa();
        break;
    case 'i': novas(e.seguidas[0], erfb::modelo::nfe, true); break;
    default: break;  // a, e and h read or refuse what is there
    }
}

// jemalloc's counters in the daemon, through the library bench/memoria
// preloads into it (estatisticas.cpp): asks on its FIFO in `pasta` and
// waits for the answer, reading the daemon's output meanwhile. Empty when
// none came within a minute.
std::vector<std::pair<std::string, double>> contadores(tovra::test::Daemon& daemon, const std::string& pasta) {
    static int pedido = 0;
    const std::string resposta = pasta + "/" + std::to_string(++pedido);
    const auto fim = Clock::now() + std::chrono::seconds(60);
    int fd = -1;
    while ((fd = ::open((pasta + "/pedido").c_str(), O_WRONLY | O_NONBLOCK)) < 0 && Clock::now() < fim)
        esperar(daemon, kLeitura);  // its thread is not waiting yet
    if (fd < 0) return {};
    const std::string linha = std::to_string(pedido) + "\n";
    const bool escrito = ::write(fd, linha.data(), linha.size()) == ssize_t(linha.size());
    ::close(fd);
    while (escrito && !QFile::exists(QString::fromStdString(resposta)) && Clock::now() < fim) esperar(daemon, kLeitura);
    std::vector<std::pair<std::string, double>> figuras;
    std::ifstream f(resposta);
    std::string nome;
    for (double valor; f >> nome >> valor;) figuras.emplace_back(nome, valor);
    return figuras;
}

double contador(const std::vector<std::pair<std::string, double>>& figuras, const std::string& nome) {
    for (const auto& [n, v] : figuras)
        if (n == nome) return v;
    return -1;
}

// "jemalloc: metadata 85.1 MiB, ..." of the counters above.
std::string resumo_jemalloc(const std::vector<std::pair<std::string, double>>& j) {
    if (j.empty()) return "jemalloc: no counters";
    const auto mib = [&](const char* nome) { return contador(j, nome) / (1024.0 * 1024.0); };
    char t[768];
    std::snprintf(
        t, sizeof t,
        "jemalloc: metadata %.1f MiB (base %.1f, internal %.1f), resident %.1f, allocated %.1f, active "
        "%.1f, mapped %.1f, retained %.1f, dirty %.1f; extents: %.0f records unused, %.0f dirty, "
        "%.0f muzzy, %.0f retained, %.0f slabs, %.0f large",
        mib("stats.metadata"), mib("stats.arenas.4096.base"), mib("stats.arenas.4096.internal"), mib("stats.resident"),
        mib("stats.allocated"), mib("stats.active"), mib("stats.mapped"), mib("stats.retained"),
        contador(j, "stats.arenas.4096.pdirty") * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0),
        contador(j, "stats.arenas.4096.extent_avail"), contador(j, "extents.ndirty"), contador(j, "extents.nmuzzy"),
        contador(j, "extents.nretained"), contador(j, "slabs"), contador(j, "large"));
    std::string texto = t;
    texto += "; unused records by arena:";
    for (const auto& [nome, valor] : j)
        if (nome.rfind("arena.", 0) == 0) texto += " " + std::to_string(static_cast<long long>(valor));
    return texto;
}

// A reply's text fields, where its type has them: the status and text of a
// plain reply, the authority's cStat and reason of a concluded one.
std::string texto(const std::string& t) { return t; }
std::string texto(const QString& t) { return t.toStdString(); }
template <typename T, typename = void>
struct ComTexto : std::false_type {};
template <typename T>
struct ComTexto<T, std::void_t<decltype(std::declval<T>().status), decltype(std::declval<T>().mensagem)>>
    : std::true_type {};
template <typename T, typename = void>
struct ComMotivo : std::false_type {};
template <typename T>
struct ComMotivo<T, std::void_t<decltype(std::declval<T>().codigoStatus), decltype(std::declval<T>().motivo)>>
    : std::true_type {};
template <typename T>
std::string campos(const T& r) {
    if constexpr (ComTexto<T>::value)
        return ", status " + std::to_string(r.status) + ": " + texto(r.mensagem);
    else if constexpr (ComMotivo<T>::value)
        return ", cStat " + std::to_string(r.codigoStatus) + ": " + r.motivo;
    else
        return "";
}
template <std::size_t... I>
std::string descrever(const br::MessageStorage& r, std::index_sequence<I...>) {
    std::string s = "Brisel reply " + std::to_string(br::messageCode(r.index()));
    if (r.engaged()) ((r.index() == I ? (void)(s += campos(r.get<br::AlternativeAt<I>>())) : void()), ...);
    return s;
}

// Why a Brisel call did not bring the reply T (with `aceita` true of it):
// empty when it did; else the client's error, or the reply that came.
template <typename T>
std::string motivo_brisel(std::error_condition erro, const br::MessageStorage& resposta,
                          const std::function<bool(const T&)>& aceita = nullptr) {
    if (erro) return "Brisel client: " + erro.message();
    if (resposta.holds<T>() && (!aceita || aceita(resposta.get<T>()))) return "";
    return descrever(resposta, std::make_index_sequence<br::kAlternativeCount>());
}

// Empty once connected and the hands shaken; else why not.
std::string conectar(br::Client& c, std::uint16_t porta) {
    if (const auto erro = c.connect("127.0.0.1", porta)) return "Brisel connect: " + erro.message();
    if (const auto erro = c.handshake()) return "Brisel handshake: " + erro.message();
    c.setTimeout(std::chrono::seconds(300));
    return "";
}

// What one daemon runs: the roads of `estradas` (indexes of kEstradas) in
// order, each `bursts` times. With `seguidos` a road's bursts follow one
// another at once and the RSS is read after its last; else each burst
// settles. With `repetir`, each burst after the first has new inputs, and
// once it has settled jemalloc's counters are read and the burst printed;
// with `contadores`, the counters are read once each road has settled.
struct Plano {
    std::vector<int> estradas;
    int bursts = kBursts;
    bool seguidos = false;
    bool repetir = false;
    bool contadores = false;
};

// One daemon with the mode's environment, as the plan says; medidas[k][b]
// is burst b of the plan's k-th road.
bool medir(tovra::test::DatabasePair& par, tovra::test::receita& sefaz, const Modo& modo, const Plano& plano,
           Entradas& e, std::vector<std::vector<Medida>>& medidas, double& rss_inicio,
           unsigned long long& minor_faults) {
    std::string por_que;
    if (!par.empty_tables(por_que)) {
        std::fprintf(stderr, "banco de teste: %s\n", por_que.c_str());
        return false;
    }
    sefaz.reset();
    sefaz.set_csc(kCnpjTexto, kIdToken, kCsc);
    tovra::test::Daemon daemon(par);
    daemon.set_env("TMPDIR", QString::fromStdString(tovra::test::make_temp_dir("tovra-bench-tmp")));
    // The daemon's own default, rather than the tests' 4.
    daemon.set_env("TOVRA_THREADS_COMUNICACAO_RECEITA", "16");
    for (const QString& par_ : QString::fromStdString(modo.ambiente).split(' ', Qt::SkipEmptyParts)) {
        const int igual = par_.indexOf('=');
        if (igual <= 0) continue;
        if (par_.left(igual) == "TOVRA_EXECUTAVEL")
            daemon.set_program(par_.mid(igual + 1));
        else
            daemon.set_env(par_.left(igual), par_.mid(igual + 1));
    }
    // The start-up lines (the ports); everything else at warning.
    std::string regras = R"("tovra": "debug", "tovra.servico": "warning")";
    for (const char* c : {"authenticationmanager", "backup", "brisel", "cancserverservice", "database", "entidade",
                          "errointerno", "gerenciadorstandby", "grpc", "memoria", "printermanager"})
        regras += std::string(", \"tovra.") + c + "\": \"warning\"";
    daemon.write_config("log.json",
                        QByteArray::fromStdString(R"({"rules": {)" + regras + R"(}, "backends": ["console"]})"));
    sefaz.write_endpoint_table(daemon.config_dir().toStdString());
    QDir().mkpath(daemon.data_dir() + "/xml");
    const std::string pasta_contadores = tovra::test::make_temp_dir("tovra-bench-jemalloc");
    if (plano.repetir || plano.contadores) {
        daemon.set_env("LD_PRELOAD", TOVRA_BENCH_ESTATISTICAS);
        daemon.set_env("TOVRA_BENCH_ESTATISTICAS", QString::fromStdString(pasta_contadores));
    }
    if (!daemon.start()) {
        std::fprintf(stderr, "o daemon não iniciou:\n%s\n", daemon.log().c_str());
        return false;
    }
    if (!instalar(daemon.grpc_port(), "empresa1") || !instalar(daemon.grpc_port(), "empresa2")) return false;
    const int porta_grpc = daemon.grpc_port();
    const auto porta_brisel = std::uint16_t(daemon.brisel_port());
    auto autorizar_grpc = [porta_grpc](const gm::RequisicaoAutorizacao& r, int canal) -> std::string {
        grpc::ChannelArguments args;
        args.SetInt("grpc.channel_id", canal);  // one connection per client
        auto stub = TOVRA::Grpc::Service::NFe::NewStub(grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(porta_grpc), grpc::InsecureChannelCredentials(), args));
        gm::RespostaAutorizacao resposta;
        grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
        const grpc::Status status = stub->Autorizar(&contexto, r, &resposta);
        if (!status.ok())
            return "gRPC status " + std::to_string(int(status.error_code())) + ": " + status.error_message();
        if (resposta.has_erro()) return "gRPC Erro: " + resposta.erro().ShortDebugString();
        if (resposta.codigo_status() != 100)
            return "gRPC cStat " + std::to_string(resposta.codigo_status()) + ": " + resposta.motivo();
        return "";
    };
    auto autorizar15 = [porta_brisel](const Nota15& n) {
        msg::RequisicaoAutorizacaoNFeXml r;
        r.cnpj = cnpj_de(kCnpjTexto);
        r.xml.assign(n.xml.begin(), n.xml.end());
        r.chave = n.chave;
        r.serie = 1;
        r.numero = n.numero;
        r.codigoNumerico = n.codigo;
        r.dataEmissao = QDate::currentDate();
        r.horaEmissao = QTime(10, 0);
        br::Client c;
        br::MessageStorage resposta;
        if (auto motivo = conectar(c, porta_brisel); !motivo.empty()) return motivo;
        const auto erro = c.call(std::move(r), resposta);
        return motivo_brisel<msg::RespostaAutorizacaoNFeConcluido>(erro, resposta,
                                                                   [](const auto& a) { return a.codigoStatus == 100; });
    };
    auto recuperar27 = [](br::Client& c, const std::string& chave) {
        msg::RequisicaoRecuperaXml r;
        r.cnpj = cnpj_de(kCnpjTexto);
        r.chave = chave;
        br::MessageStorage resposta;
        const auto erro = c.call(std::move(r), resposta);
        return motivo_brisel<msg::RespostaRecuperaXmlConcluido>(erro, resposta,
                                                                [](const auto& x) { return !x.xml.isEmpty(); });
    };

    if (const auto motivo = autorizar_grpc(e.pequena, 0); !motivo.empty()) {
        std::fprintf(stderr, "a nota pequena não foi autorizada: %s\n", motivo.c_str());
        return false;
    }
    // Road h reads road b's first note: authorized here when b does not run.
    if (std::find(plano.estradas.begin(), plano.estradas.end(), 1) == plano.estradas.end())
        if (const auto motivo = autorizar_grpc(e.grandes[0][0], 0); !motivo.empty()) {
            std::fprintf(stderr, "a nota de 990 itens não foi autorizada: %s\n", motivo.c_str());
            return false;
        }
    esperar(daemon, std::chrono::seconds(1));
    rss_inicio = daemon.rss_mib();

    br::Client cliente27;
    if (const auto motivo = conectar(cliente27, porta_brisel); !motivo.empty()) {
        std::fprintf(stderr, "%s\n", motivo.c_str());
        return false;
    }
    const auto& e2 = tovra::test::test_pki().empresa("empresa2");
    int burst = 0;  // which inputs of a road's; always the first when repeating
    std::vector<Pedido> roads;
    roads.emplace_back([&](int, int) { return recuperar27(cliente27, e.chave27); });
    roads.emplace_back([&](int i, int c) { return autorizar_grpc(e.grandes[burst][i], c + 1); });
    roads.emplace_back([&](int i, int c) { return autorizar_grpc(e.nfces[burst][i], c + 1); });
    roads.emplace_back([&](int i, int) { return autorizar15(e.densas[burst][i]); });
    roads.emplace_back([&](int i, int) -> std::string {
        br::Client c;
        br::MessageStorage resposta;
        if (auto motivo = conectar(c, porta_brisel); !motivo.empty()) return motivo;
        switch (i % 3) {
        case 0: {
            const auto erro = c.call(msg::RequisicaoRecuperaEmpresas{e.cnpjs}, resposta);
            return motivo_brisel<msg::RespostaRecuperaEmpresas>(erro, resposta,
                                                                [](const auto& r) { return !r.empresas.empty(); });
        }
        case 1: {
            const auto erro = c.call(
                msg::RequisicaoAtualizaCertificado{cnpj_de(e2.cnpj), 0, QString::fromStdString(e2.password), e.pkcs12},
                resposta);
            return motivo_brisel<msg::RespostaAtualizaCertificado>(erro, resposta,
                                                                   [](const auto& r) { return r.status == 0; });
        }
        default: {
            msg::RequisicaoIniciarNovaInstalacao q;
            q.cnpj = cnpj_de(e2.cnpj);
            q.razaoSocial = "Mercado";
            q.uf = "SP";
            q.fusoHorario = -3;
            q.senha = QString::fromStdString(e2.password);
            q.dadosPkcs12 = e.pkcs12;
            q.codigoGrupo = 9;
            q.nomeGrupo = "Grupo 9";
            q.tokenGrupo = "t";
            // Registered already: refused, as every repeated installation.
            const auto erro = c.call(std::move(q), resposta);
            return motivo_brisel<msg::RespostaIniciarNovaInstalacao>(erro, resposta);
        }
        }
    });
    roads.emplace_back([&](int i, int) { return autorizar15(e.juntas[burst][i]); });
    roads.emplace_back([&](int, int) { return recuperar27(cliente27, e.chave990); });
    roads.emplace_back([&](int i, int) { return autorizar_grpc(e.seguidas[burst][i], 1); });

    medidas.assign(plano.estradas.size(), std::vector<Medida>(std::size_t(plano.bursts)));
    for (std::size_t k = 0; k < plano.estradas.size(); ++k) {
        const int r = plano.estradas[k];
        for (int b = 0; b < plano.bursts; ++b) {
            burst = plano.repetir ? 0 : b;
            if (plano.repetir && b > 0) renovar(e, r);
            Medida& m = medidas[k][std::size_t(b)];
            const double cpu_antes = cpu_ms(daemon.pid());
            m.pico = daemon.rss_mib();
            Falhas falhas;
            disparar(kEstradas[r].pedidos, kEstradas[r].clientes, roads[r], daemon, m.pico, falhas);
            m.motivos = std::move(falhas.motivos);
            for (const auto& [motivo, vezes] : m.motivos) m.falhas += vezes;
            if (!plano.seguidos || b == plano.bursts - 1)
                std::tie(m.rss, m.assentou) = assentar(daemon, decaimento(modo.ambiente));
            m.cpu_por_pedido = (cpu_ms(daemon.pid()) - cpu_antes) / kEstradas[r].pedidos;
            if (plano.contadores && b == plano.bursts - 1) m.jemalloc = contadores(daemon, pasta_contadores);
            if (!plano.repetir) continue;
            m.jemalloc = contadores(daemon, pasta_contadores);
            std::printf("  %s, %c%d: %s a request%s, peak %.0f MiB, idle %.0f MiB (settled in %.1f s); %s; load %.1f\n",
                        modo.rotulo.c_str(), kEstradas[r].letra, b + 1, tempo(m.cpu_por_pedido).c_str(),
                        marca_falhas(m.falhas, kEstradas[r].pedidos).c_str(), m.pico, m.rss, m.assentou,
                        resumo_jemalloc(m.jemalloc).c_str(), carga());
            mostrar_falhas(kEstradas[r].letra, b, m, kEstradas[r].pedidos);
            std::fflush(stdout);
        }
    }
    cliente27.close();
    minor_faults = faltas(daemon.pid());
    daemon.terminate();
    return true;
}

// Road r `vezes` times on one daemon per round and mode, each burst
// settled and followed by jemalloc's counters (printed as it goes); then,
// per daemon, the idle RSS and jemalloc's metadata after each burst.
int repetir_estrada(tovra::test::DatabasePair& par, tovra::test::receita& sefaz, const std::vector<Modo>& modos,
                    int rodadas, int r, int vezes, Entradas& e) {
    Plano plano;
    plano.estradas = {r};
    plano.bursts = vezes;
    plano.repetir = true;
    std::vector<std::string> resumos;
    for (int rodada = 0; rodada < rodadas; ++rodada) {
        std::vector<std::size_t> ordem(modos.size());
        for (std::size_t m = 0; m < modos.size(); ++m) ordem[m] = (rodada % 2) ? modos.size() - 1 - m : m;
        for (std::size_t m : ordem) {
            nfces_de_agora(e);
            renovar(e, r);
            const double carga_inicio = carga();
            std::vector<std::vector<Medida>> medidas;
            double rss0 = 0;
            unsigned long long minor = 0;
            const auto t0 = Clock::now();
            if (!medir(par, sefaz, modos[m], plano, e, medidas, rss0, minor)) return 1;
            std::string idle, metadados;
            std::vector<double> cpu;
            std::vector<int> falhas;
            char t[64];
            for (const Medida& x : medidas[0]) {
                std::snprintf(t, sizeof t, " %.0f", x.rss);
                idle += t;
                std::snprintf(t, sizeof t, " %.1f", contador(x.jemalloc, "stats.metadata") / (1024.0 * 1024.0));
                metadados += t;
                cpu.push_back(x.cpu_por_pedido);
                falhas.push_back(x.falhas);
            }
            // A burst whose requests failed costs less a request and may
            // hold less: the daemon's line says so, as its CPU line.
            const std::string marca = marca_falhas(falhas, kEstradas[r].pedidos);
            char cabeca[256];
            std::snprintf(cabeca, sizeof cabeca,
                          "round %d, %s: RSS at start %.0f MiB; minor faults %llu; load %.1f at start, %.1f at end; "
                          "%.0f s",
                          rodada + 1, modos[m].rotulo.c_str(), rss0, minor, carga_inicio, carga(),
                          std::chrono::duration<double>(Clock::now() - t0).count());
            resumos.push_back(std::string(cabeca) + marca + "\n  idle RSS after each burst, MiB:" + idle +
                              "\n  jemalloc's metadata after each burst, MiB:" + metadados + "\n" +
                              linha_cpu(cpu, falhas, kEstradas[r].pedidos));
            std::printf("%s\n", resumos.back().c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\nRoad %c, %d bursts a daemon:\n", kEstradas[r].letra, vezes);
    for (const auto& x : resumos) std::printf("%s\n", x.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TOVRA_BINARY_DIR", TOVRA_BENCH_BINARY_DIR, 0);
    ::setenv("TOVRA_SOURCE_DIR", TOVRA_BENCH_SOURCE_DIR, 0);
    int rodadas = 0;
    bool seguidos = false, com_contadores = false;
    int repetida = -1, vezes = 0;  // "repetir ROAD N": that road's index, N
    std::vector<Modo> modos;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "seguidos") {
            seguidos = true;
        } else if (std::string(argv[i]) == "contadores") {
            com_contadores = true;
        } else if (std::string(argv[i]) == "repetir") {
            const auto letra = i + 1 < argc ? std::string(argv[i + 1]) : std::string();
            for (int r = 0; r < kEstradasN; ++r)
                if (letra == std::string(1, kEstradas[r].letra)) repetida = r;
            vezes = i + 2 < argc ? std::atoi(argv[i + 2]) : 0;
            if (repetida < 0 || vezes <= 0) {
                std::fprintf(stderr, "repetir ROAD N: a road's letter (a to i) and how many bursts\n");
                return 2;
            }
            i += 2;
        } else if (std::atoi(argv[i]) > 0 && std::string(argv[i]).find_first_of("=|") == std::string::npos) {
            rodadas = std::atoi(argv[i]);
        } else {
            modos.push_back(modo_de(argv[i]));
        }
    }
    const bool repetir = repetida >= 0;
    if (rodadas == 0) rodadas = repetir ? 1 : 3;
    if (modos.empty())
        for (const std::string& m : modos_padrao())
            if (!repetir || m.rfind("on|", 0) == 0) modos.push_back(modo_de(m));
    const auto off = std::find_if(modos.begin(), modos.end(), [](const Modo& m) { return m.rotulo == "off"; });
    if (off == modos.end() && !repetir) {
        std::fprintf(stderr, "no mode \"off\" to take the ratios against\n");
        return 2;
    }
    const std::size_t base = std::size_t(off - modos.begin());
    auto& par = tovra::test::DatabasePair::instance();
    if (!par.ready()) {
        std::fprintf(stderr, "banco de teste indisponível (TOVRA_DB_*?): %s\n", par.why().c_str());
        return 1;
    }
    tovra::test::receita sefaz;
    if (repetir)
        std::printf(
            "The daemon's memory means, road %c %d times on one daemon, each burst settled; %d rounds, %u "
            "CPUs; modes:\n",
            kEstradas[repetida].letra, vezes, rodadas, std::thread::hardware_concurrency());
    else
        std::printf("The daemon's memory means, %d rounds, %u CPUs, the second burst %s; modes:\n", rodadas,
                    std::thread::hardware_concurrency(),
                    seguidos ? "right after the first" : "once the first's memory has been given back");
    for (const Modo& m : modos) std::printf("  %s: %s\n", m.rotulo.c_str(), m.ambiente.c_str());

    Entradas e;
    for (int i = 0; i < kCnpjsRoadE; ++i) e.cnpjs.push_back(QString::number(10000000000000ll + 7919ll * i));
    e.cnpjs[0] = QString::fromLatin1(kCnpjTexto);  // one registered, so the reply is not empty
    const auto p12 = tovra::test::pkcs12_grande(tovra::test::test_pki().empresa("empresa2"), kPkcs12RoadE);
    e.pkcs12.assign(p12.begin(), p12.end());
    preparar(e);
    std::printf("Road e: %d CNPJs, a PKCS#12 of %zu bytes\n", kCnpjsRoadE, e.pkcs12.size());
    if (repetir) return repetir_estrada(par, sefaz, modos, rodadas, repetida, vezes, e);
    Plano plano;
    for (int r = 0; r < kEstradasN; ++r) plano.estradas.push_back(r);
    plano.seguidos = seguidos;
    plano.contadores = com_contadores;

    // [modo][rodada][estrada][burst]
    std::vector<std::vector<std::vector<std::vector<Medida>>>> todas(modos.size());
    std::vector<std::vector<double>> inicio(modos.size());
    std::vector<double> cargas;
    for (int r = 0; r < rodadas; ++r) {
        std::vector<std::size_t> ordem(modos.size());
        for (std::size_t m = 0; m < modos.size(); ++m) ordem[m] = (r % 2) ? modos.size() - 1 - m : m;
        for (std::size_t m : ordem) {
            nfces_de_agora(e);
            cargas.push_back(carga());
            std::vector<std::vector<Medida>> medidas;
            double rss0 = 0;
            unsigned long long minor = 0;
            const auto t0 = Clock::now();
            if (!medir(par, sefaz, modos[m], plano, e, medidas, rss0, minor)) return 1;
            todas[m].push_back(medidas);
            inicio[m].push_back(rss0);
            std::printf("  round %d, %s: RSS at start %.0f MiB;", r + 1, modos[m].rotulo.c_str(), rss0);
            for (int s = 0; s < kEstradasN; ++s)
                for (int b = 0; b < kBursts; ++b)
                    std::printf(" %c%d %s %.0f MiB (%.1f s)%s;", kEstradas[s].letra, b + 1,
                                tempo(medidas[s][b].cpu_por_pedido).c_str(), medidas[s][b].rss, medidas[s][b].assentou,
                                marca_falhas(medidas[s][b].falhas, kEstradas[s].pedidos).c_str());
            std::printf(" minor faults %llu; load %.1f at start, %.1f at end; %.0f s\n", minor, cargas.back(), carga(),
                        std::chrono::duration<double>(Clock::now() - t0).count());
            for (int s = 0; s < kEstradasN; ++s)
                for (int b = 0; b < kBursts; ++b)
                    mostrar_falhas(kEstradas[s].letra, b, medidas[s][b], kEstradas[s].pedidos);
            for (int s = 0; com_contadores && s < kEstradasN; ++s)
                std::printf("  after %c, %s\n", kEstradas[s].letra,
                            resumo_jemalloc(medidas[s][kBursts - 1].jemalloc).c_str());
            std::fflush(stdout);
        }
    }
    std::printf("\nMedians over %d rounds (load average at each daemon's start: median %.1f, %.1f to %.1f)\n", rodadas,
                mediana(cargas), *std::min_element(cargas.begin(), cargas.end()),
                *std::max_element(cargas.begin(), cargas.end()));
    for (std::size_t m = 0; m < modos.size(); ++m)
        std::printf("RSS at start, %s: %.0f MiB\n", modos[m].rotulo.c_str(), mediana(inicio[m]));
    std::printf("\n%-40s %5s %-8s %9s %5s %11s %9s %10s %9s\n", "road", "burst", "mode", "CPU/req", "ratio", "(range)",
                "idle RSS", "settled in", "peak RSS");
    for (int s = 0; s < kEstradasN; ++s)
        for (int b = 0; b < kBursts; ++b)
            for (std::size_t m = 0; m < modos.size(); ++m) {
                std::vector<double> cpu, razao, rss, assentou, pico;
                int falhas = 0;
                for (std::size_t r = 0; r < todas[m].size(); ++r) {
                    const Medida& x = todas[m][r][s][b];
                    const double cpu_off = todas[base][r][s][b].cpu_por_pedido;
                    razao.push_back(cpu_off > 0 ? x.cpu_por_pedido / cpu_off : 0.0);
                    cpu.push_back(x.cpu_por_pedido);
                    rss.push_back(x.rss);
                    assentou.push_back(x.assentou);
                    pico.push_back(x.pico);
                    falhas += x.falhas;
                }
                std::string nome;
                if (m == 0 && b == 0) nome = std::string(1, kEstradas[s].letra) + ". " + kEstradas[s].nome;
                char faixa[32];
                std::snprintf(faixa, sizeof faixa, "%.2f-%.2f", *std::min_element(razao.begin(), razao.end()),
                              *std::max_element(razao.begin(), razao.end()));
                std::printf("%-40s %5s %-8s %9s %5.2f %11s %5.0f MiB %8.1f s %5.0f MiB%s\n", nome.c_str(),
                            m == 0 ? (b == 0 ? "1st" : "2nd") : "", modos[m].rotulo.c_str(),
                            tempo(mediana(cpu)).c_str(), mediana(razao), faixa, mediana(rss), mediana(assentou),
                            mediana(pico), marca_falhas(falhas, kEstradas[s].pedidos * int(todas[m].size())).c_str());
            }
    return 0;
}
