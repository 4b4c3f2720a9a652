// SIGTERM while an authorization is still with the tax authority, through
// the real daemon: whether its client still waits or has given up, the
// daemon lets the work end, stores the document as the work left it and
// exits with 0.
#include "daemonfiscal.h"

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "amostras.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;

constexpr std::uint32_t kAutorizadoNoFio = 3;  // the flag's bit on the Brisel wire
constexpr const char* kColunaEnviado = "2";
constexpr const char* kColunaAutorizado = "4";

class EncerramentoTest : public tovra::test::DaemonFiscalTest {
protected:
    // The stored situation column of the key (the flag's bit + 1; "" without the row).
    QString situacao(const std::string& chave) {
        return scalar(main_db(), QString("SELECT situacao FROM documento_eletronico WHERE chave = '%1'")
                                     .arg(QString::fromStdString(chave)));
    }

    // Waits until the simulator holds the request and the document is stored as sent.
    void aguardar_envio(const std::string& chave) {
        for (int i = 0; i < 1000 && (requisicoes("NFeAutorizacao4") == 0 || situacao(chave) != kColunaEnviado); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(requisicoes("NFeAutorizacao4"), 1);
        ASSERT_EQ(situacao(chave), kColunaEnviado);
    }
};

// The authority holds its answer 6 s. A gRPC client that gives up waits 2 s,
// a Brisel one closes its connection; SIGTERM comes after that, while the
// authorization waits for the authority.
TEST_F(EncerramentoTest, SigtermComAutorizacaoNaReceita) {
    enum class Frente { grpc, brisel };
    const struct {
        const char* caso;
        Frente frente;
        bool desistiu;
    } casos[] = {
        {"gRPC, cliente desistiu", Frente::grpc, true},
        {"gRPC, cliente esperando", Frente::grpc, false},
        {"Brisel, cliente desistiu", Frente::brisel, true},
        {"Brisel, cliente esperando", Frente::brisel, false},
    };
    std::uint32_t numero = 10;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        if (!daemon_) {
            ASSERT_NO_FATAL_FAILURE(iniciar_daemon());
        }
        sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 6000})");
        const auto nota = amostras::nota(erfb::modelo::nfe, ++numero);
        const std::string chave = nota.get_chave_44_digitos();

        gm::RespostaAutorizacao resposta;
        std::future<::grpc::Status> chamada;
        std::unique_ptr<TOVRA::Network::Brisel::Client> cliente;
        if (c.frente == Frente::grpc) {
            chamada = std::async(std::launch::async, [&] {
                ::grpc::ClientContext contexto;
                contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(c.desistiu ? 2 : 30));
                return nfe_->Autorizar(&contexto, requisicao_autorizacao(nota), &resposta);
            });
        } else {
            cliente = std::make_unique<TOVRA::Network::Brisel::Client>();
            ASSERT_FALSE(cliente->connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())));
            ASSERT_FALSE(cliente->handshake());
            msg::RequisicaoAutorizacaoNFe r;
            r.cnpj = cnpj();
            r.notaFiscal = nota;
            ASSERT_FALSE(cliente->send(std::move(r)));
        }
        ASSERT_NO_FATAL_FAILURE(aguardar_envio(chave));
        if (c.desistiu && chamada.valid()) {
            const ::grpc::Status status = chamada.get();
            ASSERT_EQ(status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
        }
        if (c.desistiu) cliente.reset();
        ASSERT_EQ(situacao(chave), kColunaEnviado);  // the authority still holds it

        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->log();
        EXPECT_EQ(situacao(chave), kColunaAutorizado);
        EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);

        if (chamada.valid()) {
            const ::grpc::Status status = chamada.get();
            ASSERT_TRUE(status.ok()) << status.error_message();
            EXPECT_EQ(resposta.codigo_status(), 100u) << resposta.motivo() << resposta.erro().DebugString();
        }
        if (cliente) {
            // The Brisel server shuts its connections down as it stops: the
            // client sees its connection end, with nothing or its answer.
            cliente->setTimeout(std::chrono::seconds(5));
            TOVRA::Network::Brisel::MessageStorage m;
            if (!cliente->receive(m)) {
                ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
                EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);
            }
        }
        daemon_.reset();
        sefaz().reset();
    }
}

}  // namespace
