// The memory a burst of the largest notes takes goes back to the system:
// after 16 NF-e of 990 items (about 0.8 MB each), 8 at a time, through the
// real daemon's gRPC Autorizar and Brisel request 15, against the simulated
// tax authority, the daemon's idle RSS comes back within a bound of what it
// was before the burst. The figures themselves are in bench/memoria.
#include "daemonfiscal.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;

// docs/architecture.md: idle after a burst, the daemon holds no more than
// before it but what its threads keep in use, about 4 MiB for each thread
// that carried a large note (measured: 16 MiB more after the gRPC burst, on
// 8 threads, 55 after the Brisel one, on 16 workers). The margin is wider
// still, beside some 500 MiB (gRPC) and 1000 (Brisel) held when nothing
// was given back.
constexpr double kMargemMib = 128;
constexpr int kNotas = 16;
constexpr int kAoMesmoTempo = 8;

class MemoriaDaemonTest : public tovra::test::DaemonFiscalTest {
public:  // the rows of the test call them
    struct Nota {
        std::string xml;
        std::string chave;
        std::uint32_t numero = 0, codigo = 0;
    };
    static Nota nota(std::uint32_t numero) {
        lumo::core::v0::result::stack s;
        const auto n = amostras::nota_grande(erfb::modelo::nfe, numero);
        const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            n, erfb::nfe::versao::v4_00, s);
        const auto bytes = d.get_xml().to_byte_array(s);
        EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        return {std::string(bytes.chars(), bytes.size()), n.get_chave_44_digitos(), numero, n.ide.codigo_numerico};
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
// good counts before), then the burst while the RSS is sampled, then the
// idle RSS, waited for until it is within the bound (the last call gives the
// memory back as its objects go, just after its client has the reply).
TEST_F(MemoriaDaemonTest, BurstOfTheLargestNotesGivesItsMemoryBack) {
    // The daemon's own number of Brisel workers (the tests' 4 would refuse
    // some of the 8 requests at a time) and of threads given arenas.
    ASSERT_EQ(daemon_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_THREADS_COMUNICACAO_RECEITA", "16"}}));
    struct row {
        const char* what;
        int (*autorizar)(MemoriaDaemonTest&, const Nota&, int canal);
    } rows[] = {
        {"gRPC Autorizar", [](MemoriaDaemonTest& t, const Nota& n, int c) { return t.autorizar_grpc(n, c); }},
        {"Brisel 15", [](MemoriaDaemonTest& t, const Nota& n, int) { return t.autorizar_brisel(n); }},
    };
    std::uint32_t numero = 4100;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(r.autorizar(*this, nota(numero++), 0), 100);
        std::vector<Nota> notas;
        for (int i = 0; i < kNotas; ++i) notas.push_back(nota(numero++));
        const double antes = daemon_->rss_mib();
        std::atomic<int> proxima{0}, autorizadas{0}, terminados{0};
        std::vector<std::thread> clientes;
        for (int c = 0; c < kAoMesmoTempo; ++c)
            clientes.emplace_back([&, c] {
                for (int i; (i = proxima++) < kNotas;)
                    if (r.autorizar(*this, notas[i], c + 1) == 100) ++autorizadas;
                ++terminados;
            });
        double pico = antes;
        while (terminados.load() < kAoMesmoTempo) {
            pico = std::max(pico, daemon_->rss_mib());
            daemon_->wait_for("\x01", std::chrono::milliseconds(20));
        }
        for (auto& t : clientes) t.join();
        EXPECT_EQ(autorizadas.load(), kNotas);
        double depois = daemon_->rss_mib();
        for (int i = 0; i < 300 && depois > antes + kMargemMib; ++i) {
            daemon_->wait_for("\x01", std::chrono::milliseconds(100));
            depois = daemon_->rss_mib();
        }
        EXPECT_LE(depois, antes + kMargemMib) << "before " << antes << " MiB, peak " << pico << " MiB";
        // The burst did take memory: the bound is not met for want of work.
        EXPECT_GT(pico, antes + kMargemMib) << "before " << antes << " MiB, after " << depois << " MiB";
    }
}

}  // namespace
