// The memory a burst of large requests takes goes back to the system, and
// a second burst leaves no more than the first, on the daemon's three kinds
// of request thread: 8 NF-e of 990 items (1.32 MB each) at a time through
// the gRPC Autorizar (the polling threads) and through Brisel request 15
// (the workers), and Brisel requests near their bounds, which the I/O
// threads handle themselves (26 with 200,000 CNPJs, 11 and 23 with a
// PKCS#12 of 1 MB; 8 clients x 3), against the simulated tax authority.
// After each burst the test waits until the memory has been given back
// (the decay time has passed and the RSS has settled) and reads it idle.
// The figures themselves are in bench/memoria.
#include "daemonfiscal.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"
#include "support/pki.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;

// docs/architecture.md "Memory given back": idle after large work on 8
// threads of each kind, the daemon holds at most kLimiteMib more than after
// start-up (measured 35 to 65 MiB after the three rows, 21 runs beside a
// copy of the test suite), and a burst on threads that carried one before
// adds at most kMargemMib. Where the idle level lands after the I/O
// threads' bursts varies by 31 MiB from run to run (which threads took the
// largest requests, which slabs stay partly in use), so from one burst to
// the next it moved by -15 to +30 MiB (the notes' rows by -7 to +7), and
// over 8 bursts on one daemon it did not climb: the margin is that band
// with half again as room. The daemon as it was, with glibc and malloc_trim
// after large work, kept 222 and 251 MiB more after the I/O threads'
// bursts: their work was never trimmed.
constexpr double kLimiteMib = 128;
constexpr double kMargemMib = 48;
constexpr int kNotas = 8;
constexpr int kAoMesmoTempo = 8;
// Given back: jemalloc gives a freed page back within kDecaimento
// (dirty_decay_ms in app/memoria.cpp, the time the docs state); its
// background thread may wait a few seconds more to purge enough at once,
// so the RSS is read once it has also fallen by no more than kQuedaMib
// over the last kQuieto.
constexpr auto kDecaimento = std::chrono::seconds(30);
constexpr double kQuedaMib = 1;
constexpr auto kQuieto = std::chrono::seconds(4);
// Bounds a failure only: the slowest burst, and the memory given back, on a
// loaded machine.
constexpr auto kPrazo = std::chrono::seconds(240);
// docs/architecture.md "Memory given back": idle again within this of a
// burst's last reply, in every run mode.
constexpr double kDevolvidaEmSegundos = 60;

class MemoriaDaemonTest : public tovra::test::DaemonFiscalTest {
public:  // the rows of the test call them
    struct Nota {
        std::string xml;
        std::string chave;
        std::uint32_t numero = 0, codigo = 0;
    };
    // An NF-e of 990 items (1.32 MB).
    static Nota nota(std::uint32_t numero) {
        lumo::core::v0::result::stack s;
        const auto n = amostras::nota_grande(erfb::modelo::nfe, numero, 990);
        const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            n, erfb::nfe::versao::v4_00, s);
        const auto bytes = d.get_xml().to_byte_array(s);
        EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        return {std::string(bytes.chars(), bytes.size()), n.get_chave_44_digitos(), numero, n.ide.codigo_numerico};
    }

    // Once the memory freed has been given back (kDecaimento has passed,
    // the RSS has settled and is within the bound), or kPrazo has passed:
    // the idle RSS, and the seconds it took.
    std::pair<double, double> assentar(double limite) {
        const auto inicio = std::chrono::steady_clock::now();
        std::vector<std::pair<std::chrono::steady_clock::time_point, double>> leituras;
        for (;;) {
            const auto agora = std::chrono::steady_clock::now();
            leituras.emplace_back(agora, daemon_->rss_mib());
            double maior = 0;
            for (const auto& [t, rss] : leituras)
                if (agora - t <= kQuieto) maior = std::max(maior, rss);
            const bool quieto = agora - inicio >= kDecaimento && maior - leituras.back().second <= kQuedaMib;
            if ((quieto && leituras.back().second <= limite) || agora - inicio > kPrazo)
                return {leituras.back().second, std::chrono::duration<double>(agora - inicio).count()};
            daemon_->wait_for("\x01", std::chrono::milliseconds(100));  // reads what came meanwhile
        }
    }

    // n requests, kAoMesmoTempo at a time (fazer(i, client) true when
    // answered as it should be): how many were, and the peak RSS meanwhile
    // raised into `pico`.
    int rajada(int n, const std::function<bool(int, int)>& fazer, double& pico) {
        std::atomic<int> proxima{0}, certas{0}, terminados{0};
        std::vector<std::thread> clientes;
        for (int c = 0; c < kAoMesmoTempo; ++c)
            clientes.emplace_back([&, c] {
                for (int i; (i = proxima++) < n;)
                    if (fazer(i, c)) ++certas;
                ++terminados;
            });
        while (terminados.load() < kAoMesmoTempo) {
            pico = std::max(pico, daemon_->rss_mib());
            daemon_->wait_for("\x01", std::chrono::milliseconds(20));
        }
        for (auto& t : clientes) t.join();
        return certas.load();
    }

    // The authority's cStat of one note; -1 when the call itself failed.
    int autorizar_grpc(const Nota& n, int canal) {
        ::grpc::ChannelArguments args;
        args.SetInt("grpc.channel_id", canal);  // a connection of its own
        auto stub = TOVRA::Grpc::Service::NFe::NewStub(::grpc::CreateCustomChannel(
            "127.0.0.1:" + std::to_string(daemon_->grpc_port()), ::grpc::InsecureChannelCredentials(), args));
        gm::RequisicaoAutorizacao r;
        r.set_xml(n.xml);
        r.set_cnpj(kCnpjNumero);
        gm::RespostaAutorizacao resposta;
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
        // A new connection is set up by the daemon's polling threads, all of
        // which may be busy with the notes before it: the call waits for it
        // up to its deadline rather than failing at gRPC's connect timeout.
        contexto.set_wait_for_ready(true);
        const auto status = stub->Autorizar(&contexto, r, &resposta);
        if (!status.ok()) {
            anotar("nota " + std::to_string(n.numero) + ": gRPC " + std::to_string(status.error_code()) + " " +
                   status.error_message());
            return -1;
        }
        if (resposta.codigo_status() != 100)
            anotar("nota " + std::to_string(n.numero) + ": " + resposta.ShortDebugString().substr(0, 400));
        return static_cast<int>(resposta.codigo_status());
    }
    // What went wrong with a request, for the failure's message.
    void anotar(const std::string& falha) {
        std::lock_guard<std::mutex> l(falhas_mutex_);
        falhas_ += falha + "\n";
    }
    // The requests that failed and the daemon's error and warning records.
    std::string falhas() {
        std::string saida;
        {
            std::lock_guard<std::mutex> l(falhas_mutex_);
            saida = falhas_;
        }
        std::istringstream in(daemon_->log());
        for (std::string linha; std::getline(in, linha);)
            if (linha.find("[error]") != std::string::npos || linha.find("[warning]") != std::string::npos)
                saida += linha.substr(0, 400) + "\n";
        return saida.size() > 12000 ? saida.substr(saida.size() - 12000) : saida;
    }
    std::mutex falhas_mutex_;
    std::string falhas_;
    bool conectar(TOVRA::Network::Brisel::Client& c) {
        if (c.connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())) || c.handshake()) return false;
        c.setTimeout(std::chrono::seconds(300));
        return true;
    }
    int autorizar_brisel(const Nota& n) {
        msg::RequisicaoAutorizacaoNFeXml r;
        r.cnpj = cnpj();
        r.xml.assign(n.xml.begin(), n.xml.end());
        r.chave = n.chave;
        r.serie = 1;
        r.numero = n.numero;
        r.codigoNumerico = n.codigo;
        r.dataEmissao = QDate::currentDate();  // what the request states; the note has its own
        r.horaEmissao = QTime(10, 0);
        TOVRA::Network::Brisel::Client c;
        TOVRA::Network::Brisel::MessageStorage resposta;
        if (!conectar(c) || c.call(std::move(r), resposta) || !resposta.holds<msg::RespostaAutorizacaoNFeConcluido>()) {
            anotar("nota " + std::to_string(n.numero) + ": no Brisel reply 15 of a concluded authorization");
            return -1;
        }
        const int status = resposta.get<msg::RespostaAutorizacaoNFeConcluido>().codigoStatus;
        if (status != 100) anotar("nota " + std::to_string(n.numero) + ": status " + std::to_string(status));
        return status;
    }

    // Request i of the I/O threads' road, on a connection of its own: 26
    // with the CNPJs, 11 with the large container (empresa2's certificate
    // replaced by itself), 23 with it (empresa2 is installed already: refused).
    // True when answered as it should be.
    bool perto_do_limite(int i, const std::vector<QString>& cnpjs, const std::vector<std::uint8_t>& p12) {
        const auto& e2 = tovra::test::test_pki().empresa("empresa2");
        tovra::core::cnpj cnpj2;
        cnpj2.set_cnpj(std::string_view(e2.cnpj));
        TOVRA::Network::Brisel::Client c;
        TOVRA::Network::Brisel::MessageStorage resposta;
        if (!conectar(c)) return false;
        if (i % 3 == 0)
            return !c.call(msg::RequisicaoRecuperaEmpresas{cnpjs}, resposta) &&
                   resposta.holds<msg::RespostaRecuperaEmpresas>() &&
                   resposta.get<msg::RespostaRecuperaEmpresas>().empresas.size() == 1;
        if (i % 3 == 1)
            return !c.call(msg::RequisicaoAtualizaCertificado{cnpj2, 0, QString::fromStdString(e2.password), p12},
                           resposta) &&
                   resposta.holds<msg::RespostaAtualizaCertificado>() &&
                   resposta.get<msg::RespostaAtualizaCertificado>().status == 0;
        msg::RequisicaoIniciarNovaInstalacao q;
        q.cnpj = cnpj2;
        q.razaoSocial = "Mercado";
        q.uf = "SP";
        q.fusoHorario = -3;
        q.senha = QString::fromStdString(e2.password);
        q.dadosPkcs12 = p12;
        q.codigoGrupo = 9;
        q.nomeGrupo = "Grupo 9";
        q.tokenGrupo = "t";
        return !c.call(std::move(q), resposta) && resposta.holds<msg::RespostaIniciarNovaInstalacao>() &&
               resposta.get<msg::RespostaIniciarNovaInstalacao>().status == 8;
    }
};

// For each kind of thread: a warm-up (what the first large request keeps
// for good counts before), then two bursts, each followed by the memory
// given back and the idle RSS, while the RSS is sampled for the peak.
TEST_F(MemoriaDaemonTest, TwoBurstsOnEveryKindOfThreadGiveTheirMemoryBack) {
    // As many Brisel workers and I/O threads as requests at a time (the
    // tests' 4 would refuse some of them), so that the first burst has every
    // one carry a request, as the gRPC threads do.
    ASSERT_EQ(daemon_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_THREADS_COMUNICACAO_RECEITA", "8"}}));
    {
        auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(daemon_->grpc_port()), ::grpc::InsecureChannelCredentials()));
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        gm::RespostaInstalacao resposta;
        ASSERT_TRUE(stub->Instalar(&contexto, tovra::test::grpc::instalacao_pki("empresa2", "SP"), &resposta).ok());
        ASSERT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
    }
    std::vector<QString> cnpjs;
    for (int i = 0; i < 200000; ++i) cnpjs.push_back(QString::number(10000000000000ll + 7919ll * i));
    cnpjs[0] = QString::fromLatin1(kCnpj);  // the one registered among them
    const auto p12 = tovra::test::pkcs12_grande(tovra::test::test_pki().empresa("empresa2"), 1000 * 1000);
    ASSERT_GT(p12.size(), 900u * 1000);

    std::uint32_t numero = 4100;
    struct row {
        const char* what;
        int pedidos;
        std::function<bool(int i, int cliente)> fazer;
    };
    std::vector<Nota> notas;
    const row rows[] = {
        {"gRPC Autorizar (polling threads)", kNotas,
         [&](int i, int c) { return autorizar_grpc(notas[i], c + 1) == 100; }},
        {"Brisel 15 (workers)", kNotas, [&](int i, int) { return autorizar_brisel(notas[i]) == 100; }},
        {"Brisel 26, 11, 23 (I/O threads)", 3 * kAoMesmoTempo,
         [&](int i, int) { return perto_do_limite(i, cnpjs, p12); }},
    };
    EXPECT_EQ(daemon_->threads_named("jemalloc_bg_thd"), 1);
    const double inicio = daemon_->rss_mib();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const bool de_notas = r.pedidos == kNotas;
        if (de_notas) notas = {nota(numero++)};
        ASSERT_TRUE(r.fazer(0, 0));  // the warm-up
        const double antes = daemon_->rss_mib();
        double idle[2] = {0, 0}, segundos[2] = {0, 0}, pico = antes;
        for (int b = 0; b < 2; ++b) {
            notas.clear();
            if (de_notas)
                for (int i = 0; i < kNotas; ++i) notas.push_back(nota(numero++));
            EXPECT_EQ(rajada(r.pedidos, r.fazer, pico), r.pedidos) << falhas();
            std::tie(idle[b], segundos[b]) = assentar(inicio + kLimiteMib);
        }
        char figuras[256];
        std::snprintf(figuras, sizeof figuras,
                      "at start %.1f MiB, before %.1f, peak %.1f, idle after the bursts %.1f and %.1f (settled in "
                      "%.1f and %.1f s)",
                      inicio, antes, pico, idle[0], idle[1], segundos[0], segundos[1]);
        std::printf("%s: %s\n", r.what, figuras);
        EXPECT_LE(idle[0], inicio + kLimiteMib) << figuras;
        EXPECT_LE(idle[1], inicio + kLimiteMib) << figuras;
        EXPECT_LE(idle[1], idle[0] + kMargemMib) << figuras;
        // The burst did take memory: the bounds are not met for want of work.
        EXPECT_GT(pico, antes + kLimiteMib) << figuras;
    }
}

// Detached as docs/configuration.md says (TOVRA_DAEMON_TYPE=sysv and
// --daemon), the process that stays runs jemalloc's background thread and
// gives a burst's memory back as the daemon in the foreground does; so does
// tovra-canc, the same executable. jemalloc turns the thread off in a
// child made by fork(), and the detach forks: the detached daemon held
// 514 MiB 90 s after a burst like this one, which took 32 MiB before it.
TEST_F(MemoriaDaemonTest, DetachedTheDaemonAndTovraCancGiveMemoryBack) {
    ASSERT_EQ(daemon_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({}, R"("tovra": "information")", true));
    ASSERT_GT(daemon_->pid(), 0);
    EXPECT_EQ(daemon_->threads_named("jemalloc_bg_thd"), 1);
    std::vector<Nota> notas;
    for (int i = 0; i < kNotas; ++i) notas.push_back(nota(4300 + std::uint32_t(i)));
    const double inicio = daemon_->rss_mib();
    double pico = inicio;
    const auto fazer = [&](int i, int c) { return autorizar_grpc(notas[i], c + 1) == 100; };
    EXPECT_EQ(rajada(kNotas, fazer, pico), kNotas) << falhas();
    const auto [idle, segundos] = assentar(inicio + kLimiteMib);
    char figuras[160];
    std::snprintf(figuras, sizeof figuras, "at start %.1f MiB, peak %.1f, idle %.1f after %.1f s", inicio, pico, idle,
                  segundos);
    std::printf("detached: %s\n", figuras);
    EXPECT_LE(idle, inicio + kLimiteMib) << figuras;
    EXPECT_LE(segundos, kDevolvidaEmSegundos) << figuras;
    EXPECT_GT(pico, inicio + kLimiteMib) << figuras;  // the burst did take memory

    tovra::test::Daemon canc(tovra::test::DatabasePair::instance());
    canc.set_program(QFileInfo(tovra::test::Daemon::executable()).dir().filePath("tovra-canc"));
    canc.set_detached(true);
    canc.launch();
    ASSERT_TRUE(canc.wait_for("TOVRACanc Iniciado com sucesso")) << canc.log();
    EXPECT_EQ(canc.threads_named("jemalloc_bg_thd"), 1);
    EXPECT_EQ(canc.terminate(), 0) << canc.log();
}

}  // namespace
