// autorizar_bench [seconds per measure, default 5] [Brisel NF-e, default 1600]
//
// NFC-e authorizations per second through the real daemon (its executable,
// started as a process) and its gRPC NFe.Autorizar, against the simulated
// tax authority in a synchronous state (SP), with 1 and 16 concurrent
// clients: rate, p50 and p99 of the call as the client sees it. Beside it,
// measured in the same run on one thread: the fiscal library's bare
// build + QR code + sign of the same note, the floor of the daemon's own
// work per document.
//
// Then, on the same daemon, NF-e authorizations over Brisel: 8 clients at
// once, each on its own connection, send request 14 (the structured note)
// with options 5 (a print job and an e-mail with the DANFE), every note a
// new number, until the count given (0 skips it): documents, per second,
// p50 and p99, and the failures by kind (the daemon's internal error, other
// refusals, transport), with the first texts of each and, for an internal
// error, the daemon's record of it. Then the database: every document
// answered authorized must have exactly one print job and one e-mail job
// for its key; how many do not. Baseline: the gRPC NFC-e rate of 16
// clients of the same run, printed beside it (the simulator bounds both).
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
//
// The Brisel part when written, on the daemon of that time: 8 clients about
// 35/s, p50 220 ms, the rate of gRPC's 16 (the simulator again); of 1,600
// NF-e, 33 to 57 answered with the internal error, each a deadlock of the
// database (MariaDB error 1213); every document answered authorized had its
// two jobs. Once each key's print job was written under its document's row,
// without a lock of the key index's gaps: 1,600 and 3,200 NF-e, 32 to 34/s,
// p50 232 to 245 ms, none answered with an error, each with its two jobs.

// The Brisel headers come before Qt's, which defines "emit" as a macro.
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>

#include <QDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tovra/sql/database.h>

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
constexpr const char* kCnpjTexto = "11222333000181";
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

// The Brisel measure: request 14 of fresh NF-e by several clients at once.
namespace br = TOVRA::Network::Brisel;
namespace msg = TOVRA::Network::Brisel::message;

constexpr int kClientesBrisel = 8;
// Request 14's options: a print job (1) and an e-mail with the DANFE (4).
constexpr std::uint16_t kImprimirEEnviar = 1 | 4;
// How the reply of the daemon's internal error begins; its id follows.
constexpr const char* kTextoErroInterno = "Ocorreu um erro interno";
// Texts kept of each kind of failure, the length kept of each, and that of
// the daemon's record of an internal error (some 700 characters).
constexpr std::size_t kTextosGuardados = 5;
constexpr std::size_t kTamanhoTexto = 300;
constexpr std::size_t kTamanhoRegistro = 1000;
// The longest a call may wait: the simulator answers in well under a
// second, but 8 clients share it with each other.
constexpr auto kEsperaBrisel = std::chrono::seconds(120);

std::atomic<std::uint32_t> proximo_numero_nfe{1};

enum TipoFalha { kErroInterno, kRecusa, kTransporte, kTiposFalha };
const char* const kNomesFalha[kTiposFalha] = {"internal error", "other refusal", "transport"};

struct Falha {
    double quando = 0;  // seconds into the measure
    std::string texto;
};

struct MedidaBrisel {
    std::size_t documentos = 0;
    std::vector<double> latencias_ms;      // of the documents answered authorized
    std::vector<std::string> autorizadas;  // their keys
    std::size_t falhas[kTiposFalha] = {};
    std::vector<Falha> primeiras[kTiposFalha];  // the first few of each kind, in their order

    void falhou(TipoFalha tipo, const std::string& texto, Clock::time_point inicio) {
        ++falhas[tipo];
        if (primeiras[tipo].size() < kTextosGuardados)
            primeiras[tipo].push_back(
                {std::chrono::duration<double>(Clock::now() - inicio).count(), texto.substr(0, kTamanhoTexto)});
    }
    // Adds another client's; the first few of each kind are then those of
    // both that came first.
    void juntar(MedidaBrisel& outra) {
        documentos += outra.documentos;
        latencias_ms.insert(latencias_ms.end(), outra.latencias_ms.begin(), outra.latencias_ms.end());
        autorizadas.insert(autorizadas.end(), outra.autorizadas.begin(), outra.autorizadas.end());
        for (int t = 0; t < kTiposFalha; ++t) {
            falhas[t] += outra.falhas[t];
            auto& f = primeiras[t];
            f.insert(f.end(), outra.primeiras[t].begin(), outra.primeiras[t].end());
            std::sort(f.begin(), f.end(), [](const Falha& a, const Falha& b) { return a.quando < b.quando; });
            if (f.size() > kTextosGuardados) f.resize(kTextosGuardados);
        }
    }
};

// Empty once connected and the hands shaken; else why not.
std::string conectar(br::Client& c, int porta) {
    if (const auto erro = c.connect("127.0.0.1", static_cast<std::uint16_t>(porta)))
        return "connect: " + erro.message();
    if (const auto erro = c.handshake()) return "handshake: " + erro.message();
    c.setTimeout(kEsperaBrisel);
    return "";
}

msg::RequisicaoAutorizacaoNFe requisicao_nfe(const lumo::erp::v0::fiscal::nota_fiscal& nota) {
    msg::RequisicaoAutorizacaoNFe r;
    r.cnpj.set_cnpj(std::string_view(kCnpjTexto));
    r.opcoes = kImprimirEEnviar;
    r.notaFiscal = nota;
    return r;
}

// Files the reply to one document under its outcome.
void classificar(const br::MessageStorage& resposta, const std::string& chave, double ms, Clock::time_point inicio,
                 MedidaBrisel& m) {
    if (resposta.holds<msg::RespostaAutorizacaoNFeConcluido>()) {
        const auto& a = resposta.get<msg::RespostaAutorizacaoNFeConcluido>();
        if (a.codigoStatus == 100) {
            m.latencias_ms.push_back(ms);
            m.autorizadas.push_back(a.chave.empty() ? chave : a.chave);
        } else {
            m.falhou(kRecusa, "cStat " + std::to_string(a.codigoStatus) + " - " + a.motivo, inicio);
        }
    } else if (resposta.holds<msg::RespostaAutorizacaoNFe>()) {
        const std::string& texto = resposta.get<msg::RespostaAutorizacaoNFe>().mensagem;
        m.falhou(texto.rfind(kTextoErroInterno, 0) == 0 ? kErroInterno : kRecusa, texto, inicio);
    } else {
        m.falhou(kRecusa, "Brisel reply " + std::to_string(br::messageCode(resposta.index())), inicio);
    }
}

// One client: its own connection (a new one after a transport failure),
// request 14 of a new NF-e after another until `total` were taken by all.
void cliente_brisel(int porta, std::size_t total, std::atomic<std::size_t>& tomados, Clock::time_point inicio,
                    MedidaBrisel& m) {
    std::unique_ptr<br::Client> c;
    while (tomados++ < total) {
        ++m.documentos;
        const auto nota = amostras::nota(erfb::modelo::nfe, proximo_numero_nfe++);
        if (!c) {
            c = std::make_unique<br::Client>();
            if (const std::string erro = conectar(*c, porta); !erro.empty()) {
                c.reset();
                m.falhou(kTransporte, erro, inicio);
                continue;
            }
        }
        br::MessageStorage resposta;
        const auto t0 = Clock::now();
        const auto erro = c->call(requisicao_nfe(nota), resposta);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (erro) {
            c.reset();
            m.falhou(kTransporte, "call: " + erro.message(), inicio);
            continue;
        }
        classificar(resposta, nota.get_chave_44_digitos(), ms, inicio, m);
    }
}

// `total` NF-e by kClientesBrisel clients at once, while the calling thread
// reads the daemon's output (as in medir); the seconds it took.
MedidaBrisel medir_brisel(tovra::test::Daemon& daemon, std::size_t total, double& segundos) {
    const int porta = daemon.brisel_port();
    std::atomic<std::size_t> tomados{0};
    std::atomic<int> terminados{0};
    std::vector<MedidaBrisel> medidas(kClientesBrisel);
    const auto inicio = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClientesBrisel; ++c) {
        threads.emplace_back([&, c] {
            cliente_brisel(porta, total, tomados, inicio, medidas[c]);
            ++terminados;
        });
    }
    while (terminados.load() < kClientesBrisel) daemon.wait_for("\x01", std::chrono::milliseconds(100));
    for (auto& t : threads) t.join();
    segundos = std::chrono::duration<double>(Clock::now() - inicio).count();
    MedidaBrisel m;
    for (auto& outra : medidas) m.juntar(outra);
    return m;
}

// The id of an internal error, between the parentheses that end its reply;
// "" when there is none.
std::string id_erro_interno(const std::string& texto) {
    const auto abre = texto.rfind('(');
    const auto fecha = texto.rfind(')');
    if (abre == std::string::npos || fecha == std::string::npos || fecha <= abre + 1) return "";
    return texto.substr(abre + 1, fecha - abre - 1);
}

// The daemon's record of the internal error of that id, from position
// `desde`; "" when not found.
std::string registro_erro_interno(const std::string& log, std::size_t desde, const std::string& id) {
    const auto onde = id.empty() ? std::string::npos : log.find(id, desde);
    if (onde == std::string::npos) return "";
    const auto inicio = log.rfind('\n', onde);
    const auto linha = inicio == std::string::npos ? 0 : inicio + 1;
    return log.substr(linha, std::min(kTamanhoRegistro, log.find('\n', onde) - linha));
}

// What a record of an internal error says of its cause: the record after its
// time, without the error's id.
std::string causa(std::string registro, const std::string& id) {
    if (const auto hora = registro.find("] "); hora != std::string::npos) registro.erase(0, hora);
    for (auto p = registro.find(id); p != std::string::npos; p = registro.find(id, p)) registro.erase(p, id.size());
    return registro;
}

// Jobs by key in a queue table ("impressao", "email"); false with a reason
// when the query fails.
bool trabalhos_por_chave(TOVRA::Sql::Database& db, const char* tabela, std::map<std::string, long long>& contagem,
                         std::string& por_que) {
    TOVRA::Sql::Error erro;
    auto r = db.executeQuery(QString("SELECT chave, COUNT(*) FROM %1 GROUP BY chave").arg(QLatin1String(tabela)), erro);
    while (!erro && r.fetch(erro)) {
        const auto linha = r.record();
        contagem[linha.value(std::uint64_t{0}).toString().toStdString()] = linha.value(std::uint64_t{1}).toLongLong();
    }
    if (erro) por_que = std::string(tabela) + ": " + tovra::test::DatabaseTest::describe(erro);
    return !erro;
}

// Prints how many of the documents answered authorized lack exactly one
// print job and one e-mail job for their key.
void conferir_trabalhos(const tovra::test::DatabasePair& par, const std::vector<std::string>& autorizadas) {
    TOVRA::Sql::Database db;
    TOVRA::Sql::Error erro;
    std::map<std::string, long long> impressao, email;
    std::string por_que;
    if (!db.connect(par.main_url(), erro)) por_que = tovra::test::DatabaseTest::describe(erro);
    if (!por_que.empty() || !trabalhos_por_chave(db, "impressao", impressao, por_que) ||
        !trabalhos_por_chave(db, "email", email, por_que)) {
        std::printf("database: could not read the jobs: %s\n", por_que.c_str());
        return;
    }
    std::size_t faltam = 0, sem_impressao = 0, sem_email = 0, repetidos = 0;
    std::vector<std::string> exemplos;
    for (const auto& chave : autorizadas) {
        const long long i = impressao[chave];
        const long long e = email[chave];
        if (i == 1 && e == 1) continue;
        ++faltam;
        sem_impressao += i == 0;
        sem_email += e == 0;
        repetidos += i > 1 || e > 1;
        if (exemplos.size() < kTextosGuardados)
            exemplos.push_back(chave + ": " + std::to_string(i) + " print, " + std::to_string(e) + " e-mail");
    }
    std::printf(
        "database: %zu of %zu documents answered authorized lack exactly one print job and one e-mail job"
        " (no print job %zu, no e-mail job %zu, more than one %zu)\n",
        faltam, autorizadas.size(), sem_impressao, sem_email, repetidos);
    for (const auto& e : exemplos) std::printf("  %s\n", e.c_str());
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

// The Brisel measure and its check of the jobs, printed.
void brisel(tovra::test::Daemon& daemon, const tovra::test::DatabasePair& par, std::size_t total, double grpc_16) {
    std::printf(
        "\nNF-e authorizations over Brisel request 14 with options 5 (a print job, an e-mail with the"
        " DANFE), %d clients, %zu documents\n",
        kClientesBrisel, total);
    const std::size_t desde = daemon.log().size();
    double segundos = 0;
    MedidaBrisel m = medir_brisel(daemon, total, segundos);
    daemon.wait_for("\x01", std::chrono::milliseconds(300));
    const Tempos t = tempos(daemon.log(), desde);
    const std::size_t autorizadas = m.latencias_ms.size();
    double media_ms = 0;
    for (double v : m.latencias_ms) media_ms += v;
    if (autorizadas) media_ms /= autorizadas;
    const double por_segundo = autorizadas / segundos;
    std::printf("%-28s %10s %10s %10s %10s %10s\n", "", "per second", "p50 ms", "p99 ms", "documents", "authorized");
    std::printf("%-28s %10.1f %10.1f %10.1f %10zu %10zu\n",
                (std::to_string(kClientesBrisel) + " Brisel clients").c_str(), por_segundo,
                percentil(m.latencias_ms, 0.50), percentil(m.latencias_ms, 0.99), m.documentos, autorizadas);
    std::printf(
        "  per authorization, mean of %d: %.1f ms at the client = tax authority (simulator) %.1f ms"
        " + the service's own work %.1f ms + Brisel front-end and the client %.1f ms\n",
        t.linhas, media_ms, t.receita_ms, t.total_ms - t.receita_ms, media_ms - t.total_ms);
    std::printf("  baseline, gRPC NFC-e with 16 clients in this run: %.1f per second; Brisel NF-e / gRPC NFC-e %.2f\n",
                grpc_16, grpc_16 > 0 ? por_segundo / grpc_16 : 0.0);
    std::printf("failures: internal error %zu, other refusals %zu, transport %zu\n", m.falhas[kErroInterno],
                m.falhas[kRecusa], m.falhas[kTransporte]);
    std::set<std::string> causas;  // of the records printed
    for (int tipo = 0; tipo < kTiposFalha; ++tipo) {
        for (const Falha& f : m.primeiras[tipo]) {
            std::printf("  %s, %.2f s in: %s\n", kNomesFalha[tipo], f.quando, f.texto.c_str());
            if (tipo != kErroInterno) continue;
            const std::string id = id_erro_interno(f.texto);
            const std::string registro = registro_erro_interno(daemon.log(), desde, id);
            if (registro.empty()) continue;
            if (causas.insert(causa(registro, id)).second)
                std::printf("    the daemon's record: %s\n", registro.c_str());
            else
                std::printf("    the daemon's record: the same cause as above\n");
        }
    }
    conferir_trabalhos(par, m.autorizadas);
}

}  // namespace

int main(int argc, char** argv) {
    const double segundos = argc > 1 ? std::atof(argv[1]) : 5.0;
    const std::size_t nfe_brisel = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1600;
    ::setenv("TOVRA_BINARY_DIR", TOVRA_BENCH_BINARY_DIR, 0);
    ::setenv("TOVRA_SOURCE_DIR", TOVRA_BENCH_SOURCE_DIR, 0);
    auto& par = tovra::test::DatabasePair::instance();
    std::string por_que;
    if (!par.ready() || !par.empty_tables(por_que)) {
        std::fprintf(stderr, "banco de teste indisponível (TOVRA_DB_*?): %s %s\n", par.why().c_str(), por_que.c_str());
        return 1;
    }
    tovra::test::receita sefaz;
    sefaz.set_csc(kCnpjTexto, kIdToken, kCsc);
    tovra::test::Daemon daemon(par);
    daemon.set_env("TMPDIR", QString::fromStdString(tovra::test::make_temp_dir("tovra-bench-tmp")));
    // The daemon's own default rather than the tests' 4: a Brisel worker for
    // each of the Brisel clients (gRPC does not use them).
    daemon.set_env("TOVRA_THREADS_COMUNICACAO_RECEITA", "16");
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
    std::printf("daemon: %s\n", tovra::test::Daemon::executable().toStdString().c_str());
    medir(daemon, 1, 1.0);  // warm-up: connections, caches, certificate
    std::printf("%-28s %10s %10s %10s %8s\n", "", "per second", "p50 ms", "p99 ms", "calls");
    double grpc_16 = 0;  // the Brisel measure's baseline
    for (int clientes : {1, 16}) {
        const std::size_t desde = daemon.log().size();
        const Medida m = medir(daemon, clientes, segundos);
        if (clientes == 16) grpc_16 = m.por_segundo;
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
    if (nfe_brisel > 0) brisel(daemon, par, nfe_brisel, grpc_16);
    daemon.terminate();
    return 0;
}
