// The memory a burst of the largest notes takes goes back to the system,
// and a second burst leaves no more than the first: 8 NF-e of 990 items
// (1.32 MB each) at a time, through the real daemon's gRPC Autorizar and
// Brisel request 15, against the simulated tax authority. After each burst
// the test waits for the daemon's trim that follows the last note (its log
// line counts the large work ended before it), then reads the idle RSS. The
// figures themselves are in bench/memoria.
#include "daemonfiscal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QFile>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;

// docs/architecture.md "Memory given back": idle after large work, the
// daemon holds at most kLimiteMib more than before any (what each thread
// that carried large work keeps in use, about 2 MiB, and what the arenas
// keep resident; measured 25 to 28 after the gRPC bursts and 45 to 64
// after the Brisel ones), and once the threads have carried such work, a
// burst like the one before it adds at most kMargemMib (measured 1 to 2).
// Beside some 500 MiB (gRPC) and 600 (Brisel) held at the peak, and kept
// when nothing is given back.
constexpr double kLimiteMib = 96;
constexpr double kMargemMib = 16;
constexpr int kNotas = 8;
constexpr int kAoMesmoTempo = 8;
// Bounds a failure only: the slowest burst and its trim on a loaded machine.
constexpr auto kPrazo = std::chrono::seconds(240);

class MemoriaDaemonTest : public tovra::test::DaemonFiscalTest {
public:  // the rows of the test call them
    struct Nota {
        std::string xml;
        std::string chave;
        std::uint32_t numero = 0, codigo = 0;
    };
    // An NF-e of 990 items (1.32 MB), or of fewer.
    static Nota nota(std::uint32_t numero, int itens = 990) {
        lumo::core::v0::result::stack s;
        const auto n = amostras::nota_grande(erfb::modelo::nfe, numero, itens);
        const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            n, erfb::nfe::versao::v4_00, s);
        const auto bytes = d.get_xml().to_byte_array(s);
        EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        return {std::string(bytes.chars(), bytes.size()), n.get_chave_44_digitos(), numero, n.ide.codigo_numerico};
    }

    // Waits for the trim that begins once `grandes` large works have ended
    // (its log line "... após N trabalhos grandes ..."); false at kPrazo.
    bool esperar_trim(long grandes) {
        static const std::string marca = "trabalhos grandes";
        const auto fim = std::chrono::steady_clock::now() + kPrazo;
        for (;;) {
            const std::string& log = daemon_->log();
            for (std::size_t p = log.rfind(marca); p != std::string::npos && p > 0; p = log.rfind(marca, p - 1)) {
                const std::size_t inicio = log.rfind("após ", p);
                if (inicio != std::string::npos &&
                    std::atol(log.c_str() + inicio + std::string("após ").size()) >= grandes)
                    return true;
            }
            if (std::chrono::steady_clock::now() > fim) return false;
            daemon_->wait_for("\x01", std::chrono::milliseconds(100));  // reads what came meanwhile
        }
    }

    // What support/aparo wrote so far: the trims begun, and the most under
    // way at once.
    int trims_iniciados(int* mais_ao_mesmo_tempo = nullptr) {
        static const std::string marca = "aparo: malloc_trim ";
        const std::string& log = daemon_->log();
        int n = 0, mais = 0;
        for (std::size_t p = log.find(marca); p != std::string::npos; p = log.find(marca, p + 1)) {
            long chamada = 0;
            int em_curso = 0;
            if (std::sscanf(log.c_str() + p, "aparo: malloc_trim %ld começou, %d em curso", &chamada, &em_curso) == 2) {
                ++n;
                mais = std::max(mais, em_curso);
            }
        }
        if (mais_ao_mesmo_tempo) *mais_ao_mesmo_tempo = mais;
        return n;
    }
    // Brisel request 27 for the note's XML on the connection: true when
    // the XML came, false when the request was refused.
    static bool recuperar(TOVRA::Network::Brisel::Client& c, const std::string& chave) {
        msg::RequisicaoRecuperaXml r;
        r.cnpj = cnpj();
        r.chave = chave;
        TOVRA::Network::Brisel::MessageStorage resposta;
        if (c.send(std::move(r)) || c.receive(resposta)) return false;
        return resposta.holds<msg::RespostaRecuperaXmlConcluido>() &&
               !resposta.get<msg::RespostaRecuperaXmlConcluido>().xml.isEmpty();
    }
    static void conectar(TOVRA::Network::Brisel::Client& c, int porta) {
        ASSERT_FALSE(c.connect("127.0.0.1", std::uint16_t(porta)));
        ASSERT_FALSE(c.handshake());
        c.setTimeout(std::chrono::seconds(120));
    }

    // The authority's cStat of one note; -1 when the call itself failed or
    // the reply is not the one of a note that went to the authority.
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
        if (!stub->Autorizar(&contexto, r, &resposta).ok()) return -1;
        return static_cast<int>(resposta.codigo_status());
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
        if (c.connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())) || c.handshake()) return -1;
        c.setTimeout(std::chrono::seconds(300));
        TOVRA::Network::Brisel::MessageStorage resposta;
        if (c.call(std::move(r), resposta) || !resposta.holds<msg::RespostaAutorizacaoNFeConcluido>()) return -1;
        return resposta.get<msg::RespostaAutorizacaoNFeConcluido>().codigoStatus;
    }
};

// For each front-end: a warm-up note (what the first large call keeps for
// good counts before), then two bursts, each followed by its trim and the
// idle RSS, while the RSS is sampled for the peak.
TEST_F(MemoriaDaemonTest, TwoBurstsOfTheLargestNotesGiveTheirMemoryBack) {
    // As many Brisel workers as requests at a time (the tests' 4 would refuse
    // some of them), so that the first burst has every worker carry a note,
    // as the gRPC threads do; and the trims logged.
    ASSERT_EQ(daemon_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_THREADS_COMUNICACAO_RECEITA", "8"}},
                                           R"("tovra": "information", "tovra.memoria": "debug")"));
    struct row {
        const char* what;
        int (*autorizar)(MemoriaDaemonTest&, const Nota&, int canal);
    } rows[] = {
        {"gRPC Autorizar", [](MemoriaDaemonTest& t, const Nota& n, int c) { return t.autorizar_grpc(n, c); }},
        {"Brisel 15", [](MemoriaDaemonTest& t, const Nota& n, int) { return t.autorizar_brisel(n); }},
    };
    std::uint32_t numero = 4100;
    long grandes = 0;  // large works sent, each one ended before its reply is read
    const double inicio = daemon_->rss_mib();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.autorizar(*this, nota(numero++), 0), 100);
        ASSERT_TRUE(esperar_trim(++grandes)) << daemon_->log();
        const double antes = daemon_->rss_mib();
        double idle[2] = {0, 0}, pico = antes;
        for (double& depois : idle) {
            std::vector<Nota> notas;
            for (int i = 0; i < kNotas; ++i) notas.push_back(nota(numero++));
            std::atomic<int> proxima{0}, autorizadas{0}, terminados{0};
            std::vector<std::thread> clientes;
            for (int c = 0; c < kAoMesmoTempo; ++c)
                clientes.emplace_back([&, c] {
                    for (int i; (i = proxima++) < kNotas;)
                        if (r.autorizar(*this, notas[i], c + 1) == 100) ++autorizadas;
                    ++terminados;
                });
            while (terminados.load() < kAoMesmoTempo) {
                pico = std::max(pico, daemon_->rss_mib());
                daemon_->wait_for("\x01", std::chrono::milliseconds(20));
            }
            for (auto& t : clientes) t.join();
            EXPECT_EQ(autorizadas.load(), kNotas);
            grandes += kNotas;
            ASSERT_TRUE(esperar_trim(grandes)) << daemon_->log();
            depois = daemon_->rss_mib();
        }
        const auto figuras = [&] {
            const std::string& log = daemon_->log();
            const std::size_t uso = log.rfind("em uso: ");
            return "at start " + std::to_string(inicio) + " MiB, before " + std::to_string(antes) + ", peak " +
                   std::to_string(pico) + ", idle after the bursts " + std::to_string(idle[0]) + " and " +
                   std::to_string(idle[1]) + ", in use after the last trim " +
                   (uso == std::string::npos ? std::string("?") : log.substr(uso + 8, log.find('\n', uso) - uso - 8));
        };
        std::printf("%s: %s\n", r.what, figuras().c_str());
        EXPECT_LE(idle[0], inicio + kLimiteMib) << figuras();
        EXPECT_LE(idle[1], inicio + kLimiteMib) << figuras();
        EXPECT_LE(idle[1], idle[0] + kMargemMib) << figuras();
        // The burst did take memory: the bounds are not met for want of work.
        EXPECT_GT(pico, antes + kLimiteMib) << figuras();
    }
}

// Small work trims nothing: one client retrieving the XML of a 2-item note
// request after request (Brisel 27, on the worker pool), then a large note,
// whose trim is the first. Large work trims,
// and never two trims at once: each trim made to last 200 ms more while
// large notes end one after another (Brisel 15) and 8 at a time (gRPC).
TEST_F(MemoriaDaemonTest, OnlyLargeWorkTrimsAndNeverTwoTrimsAtOnce) {
    const char* biblioteca = std::getenv("TOVRA_APARO_LIB");
    ASSERT_NE(biblioteca, nullptr) << "TOVRA_APARO_LIB is set by CTest";
    ASSERT_EQ(daemon_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon(
        {{"LD_PRELOAD", biblioteca}, {"TOVRA_APARO_ESPERA_MS", "200"}, {"TOVRA_THREADS_COMUNICACAO_RECEITA", "16"}},
        R"("tovra": "information", "tovra.memoria": "debug")"));
    std::uint32_t numero = 4300;
    const Nota pequena = nota(numero++, 2);
    ASSERT_EQ(autorizar_grpc(pequena, 0), 100);
    TOVRA::Network::Brisel::Client c;
    ASSERT_NO_FATAL_FAILURE(conectar(c, daemon_->brisel_port()));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(recuperar(c, pequena.chave)) << i;
    // Then a large note, whose trim is the first.
    ASSERT_EQ(autorizar_brisel(nota(numero++)), 100);
    EXPECT_TRUE(esperar_trim(1));
    EXPECT_EQ(trims_iniciados(), 1) << daemon_->log();

    long grandes = 1;
    for (int i = 0; i < 3; ++i, ++grandes) ASSERT_EQ(autorizar_brisel(nota(numero++)), 100);
    std::vector<Nota> notas;
    for (int i = 0; i < kAoMesmoTempo; ++i) notas.push_back(nota(numero++));
    std::atomic<int> autorizadas{0};
    std::vector<std::thread> clientes;
    for (int i = 0; i < kAoMesmoTempo; ++i)
        clientes.emplace_back([&, i] {
            if (autorizar_grpc(notas[i], i + 1) == 100) ++autorizadas;
        });
    for (auto& t : clientes) t.join();
    EXPECT_EQ(autorizadas.load(), kAoMesmoTempo);
    grandes += kAoMesmoTempo;
    ASSERT_TRUE(esperar_trim(grandes)) << daemon_->log();
    int mais = 0;
    EXPECT_GE(trims_iniciados(&mais), 1);
    EXPECT_EQ(mais, 1) << daemon_->log();
}

// A worker in a trim is free: with one worker and one queue place, while
// the worker trims after a large note (held by support/aparo until the test
// lets it go), two requests wait for it and only the third is refused as
// busy ("Servidor ocupado"), as when the worker is idle.
TEST_F(MemoriaDaemonTest, AWorkerInATrimDoesNotCountAsBusy) {
    const char* biblioteca = std::getenv("TOVRA_APARO_LIB");
    ASSERT_NE(biblioteca, nullptr) << "TOVRA_APARO_LIB is set by CTest";
    const std::string bloqueio = tovra::test::make_temp_dir("tovra-aparo") + "/bloqueio";
    ASSERT_TRUE(QFile(QString::fromStdString(bloqueio)).open(QIODevice::WriteOnly));
    struct Remover {
        std::string arquivo;
        ~Remover() { QFile::remove(QString::fromStdString(arquivo)); }
    } remover{bloqueio};
    ASSERT_EQ(daemon_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"LD_PRELOAD", biblioteca},
                                            {"TOVRA_APARO_BLOQUEIO", QString::fromStdString(bloqueio)},
                                            {"TOVRA_THREADS_COMUNICACAO_RECEITA", "1"}},
                                           R"("tovra": "information", "tovra.memoria": "debug")"));
    std::uint32_t numero = 4400;
    const Nota pequena = nota(numero++, 2);
    ASSERT_EQ(autorizar_grpc(pequena, 0), 100);
    ASSERT_EQ(autorizar_brisel(nota(numero++)), 100);
    ASSERT_TRUE(daemon_->wait_for("aparo: malloc_trim 1 começou", kPrazo)) << daemon_->log();

    constexpr int kPedidos = 3;
    TOVRA::Network::Brisel::Client c[kPedidos];
    for (auto& cliente : c) ASSERT_NO_FATAL_FAILURE(conectar(cliente, daemon_->brisel_port()));
    std::atomic<int> recusados{0}, atendidos{0};
    std::vector<std::thread> clientes;
    for (auto& cliente : c)
        clientes.emplace_back([&] { ++(recuperar(cliente, pequena.chave) ? atendidos : recusados); });
    // A refusal comes at once, the two taken wait for the trim's end.
    const auto fim = std::chrono::steady_clock::now() + kPrazo;
    while (recusados.load() + atendidos.load() == 0 && std::chrono::steady_clock::now() < fim)
        daemon_->wait_for("\x01", std::chrono::milliseconds(20));
    QFile::remove(QString::fromStdString(bloqueio));
    for (auto& t : clientes) t.join();
    EXPECT_EQ(recusados.load(), 1) << daemon_->log();
    EXPECT_EQ(atendidos.load(), kPedidos - 1);
    ASSERT_TRUE(esperar_trim(1)) << daemon_->log();
}

}  // namespace
