// The print and e-mail jobs of an authorization and of a correction letter,
// through the real daemon killed between the state that asks for them and
// the jobs: the daemon is held (tests/support/pausasql) before one of the
// statements that write the jobs, killed, started again, and the document
// settled as a client would (the request asked again; for an authorization
// that a stored key refuses, the resolution). Whatever the cut, the
// document ends with its jobs, each once, against the simulated tax
// authority.
#include "daemonfiscal.h"

#include <QFile>
#include <functional>
#include <thread>

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;
using Stub = TOVRA::Grpc::Service::NFe::Stub;
using namespace std::chrono_literals;

constexpr const char* kCorrecao = "Corrigir o endereco do destinatario para Rua Dois, 200";
// Brisel 14's options: a print job and an e-mail with the DANFE.
constexpr std::uint16_t kImprimirEEnviar = 1 | 4;

class TrabalhosDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    void TearDown() override {
        if (!pausa_.isEmpty()) QFile::remove(pausa_ + ".parado");
        DaemonFiscalTest::TearDown();
    }

    // The daemon started again with the thread of that name held before its
    // first statement that holds `sql`, from the next request on.
    void reiniciar_com_pausa(const char* thread, const char* sql) {
        pausa_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-pausa")) + "/pausa";
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"LD_PRELOAD", qEnvironmentVariable("TOVRA_PAUSA_SQL_LIB")},
                                                {"TOVRA_PAUSAR_SQL", sql},
                                                {"TOVRA_PAUSAR_THREAD", thread},
                                                {"TOVRA_PAUSAR_ARQUIVO", pausa_}}));
        ASSERT_TRUE(QFile(pausa_).open(QIODevice::WriteOnly));
    }

    // Makes the request on a thread of its own (its answer dies with the
    // daemon), waits until the daemon is held at the statement, kills it and
    // starts another, without the hold. False when it was never held.
    bool cortar(const std::function<void()>& pedir) {
        std::thread cliente(pedir);
        bool parado = false;
        for (int i = 0; i < 1200 && !parado; ++i) {
            parado = QFile::exists(pausa_ + ".parado");
            if (!parado) std::this_thread::sleep_for(50ms);
        }
        matar_e_reiniciar();
        cliente.join();
        return parado;
    }

    // A Brisel request whose answer may never come.
    template <typename Requisicao>
    void pedir_brisel(Requisicao r) {
        TOVRA::Network::Brisel::Client c;
        if (c.connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())) || c.handshake()) return;
        c.setTimeout(std::chrono::seconds(120));
        TOVRA::Network::Brisel::MessageStorage resposta;
        c.call(std::move(r), resposta);
    }

    static msg::RequisicaoAutorizacaoNFe autorizacao(const lumo::erp::v0::fiscal::nota_fiscal& nota) {
        msg::RequisicaoAutorizacaoNFe r;
        r.cnpj = cnpj();
        r.opcoes = kImprimirEEnviar;
        r.notaFiscal = nota;
        return r;
    }
    static gm::RequisicaoCartaCorrecao carta(const std::string& chave) {
        gm::RequisicaoCartaCorrecao r;
        r.set_chave(chave);
        r.set_correcao(kCorrecao);
        r.set_email("cliente@example.com");
        r.set_cnpj(kCnpjNumero);
        r.set_sequencia(1);
        r.set_imprimir(true);
        return r;
    }

    // The authorization asked again; when the stored key refuses it, the
    // document is resolved (a resolution refuses a Pendente one). The
    // situation the client is told; 0 when refused.
    std::uint32_t autorizar_ou_resolver(const lumo::erp::v0::fiscal::nota_fiscal& nota) {
        auto m = chamar(autorizacao(nota));
        if (m.holds<msg::RespostaAutorizacaoNFeConcluido>())
            return m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao;
        EXPECT_TRUE(m.holds<msg::RespostaAutorizacaoNFe>()) << m.index();
        msg::RequisicaoResolverDocumentoEletronico r;
        r.cnpj = cnpj();
        r.chave = nota.get_chave_44_digitos();
        m = chamar(std::move(r));
        if (!m.holds<msg::RespostaResolverDocumentoEletronicoConcluido>()) return 0;
        return m.get<msg::RespostaResolverDocumentoEletronicoConcluido>().situacao;
    }

    // "print jobs/pending, e-mails/pending" of the key's jobs of that stored kind.
    std::string trabalhos(const std::string& chave, int tipo) {
        const auto contar = [&](const char* tabela, const char* estado) {
            return scalar(main_db(), QString("SELECT CONCAT(COUNT(*), '/', IFNULL(SUM(%1 = 0), 0)) FROM %2 WHERE "
                                             "chave = '%3' AND tipo_documento = %4")
                                         .arg(QLatin1String(estado), QLatin1String(tabela),
                                              QString::fromStdString(chave))
                                         .arg(tipo))
                .toStdString();
        };
        return contar("impressao", "enviou") + ", " + contar("email", "enviado");
    }
    QString situacao(const std::string& chave) {
        return scalar(main_db(), QString("SELECT situacao FROM documento_eletronico WHERE chave = '%1'")
                                     .arg(QString::fromStdString(chave)));
    }

    QString pausa_;
};

// A correction letter asked for over gRPC, with its print and its e-mail,
// cut before either job's write: asked again, the letter the authority
// registered is stored with both jobs, and asked once more it adds none.
TEST_F(TrabalhosDaemonTest, ALetterCutBeforeItsJobsIsStoredWithThemWhenAskedAgain) {
    const char* cortes[] = {"INSERT INTO impressao", "INSERT INTO email"};
    std::uint32_t numero = 10;
    for (const char* corte : cortes) {
        SCOPED_TRACE(corte);
        const std::string chave = autorizar_nfe(++numero);
        // The gRPC threads carry the program's name.
        ASSERT_NO_FATAL_FAILURE(reiniciar_com_pausa("tovra", corte));
        const std::string endereco = "127.0.0.1:" + std::to_string(daemon_->grpc_port());
        ASSERT_TRUE(cortar([&] {
            auto stub = TOVRA::Grpc::Service::NFe::NewStub(
                ::grpc::CreateChannel(endereco, ::grpc::InsecureChannelCredentials()));
            ::grpc::ClientContext contexto;
            contexto.set_deadline(std::chrono::system_clock::now() + 60s);
            gm::RespostaCartaCorrecao resposta;
            stub->CartaCorrecao(&contexto, carta(chave), &resposta);
        })) << "never held at " << corte;
        for (int vez = 1; vez <= 2; ++vez) {
            gm::RespostaCartaCorrecao resposta;
            chamar_grpc(&Stub::CartaCorrecao, carta(chave), resposta);
            EXPECT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
            EXPECT_EQ(resposta.codigo_status(), 135u) << resposta.motivo();
            EXPECT_EQ(trabalhos(chave, 2), "1/1, 1/1") << "asked again " << vez << " time(s)";
        }
    }
}

// An NF-e asked for over Brisel with its print and its e-mail, on the
// authority's road and on the FS-DA road (kept pending, its jobs of that
// kind), cut before the jobs are written with the document's registration
// or before they are made due with its state: settled, the document has
// both jobs, pending, once, and settled again still once.
TEST_F(TrabalhosDaemonTest, AnAuthorizationCutAnywhereEndsWithItsJobsOnce) {
    const struct {
        const char* caso;
        bool fsda;
        const char* corte;
        const char* situacao;  // stored
        int tipo;              // of its jobs, stored
    } casos[] = {
        {"authorized, cut at the print job's insert", false, "INSERT INTO impressao", "4", 1},
        {"authorized, cut as its jobs become due", false, "UPDATE email SET enviado = 0 WHERE chave", "4", 1},
        {"FS-DA, cut at the e-mail's insert", true, "INSERT INTO email", "8", 3},
        {"FS-DA, cut as its jobs become due", true, "UPDATE email SET enviado = 0 WHERE chave", "8", 3},
    };
    std::uint32_t numero = 100;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        auto nota = amostras::nota(erfb::modelo::nfe, ++numero);
        if (c.fsda) {
            nota.ide.tipo_emissao = erfb::tipo_emissao::contingencia_fs_da;
            nota.ide.data_contingencia = nota.ide.data_emissao;
            nota.ide.justificativa_contingencia = "SISTEMA DA RECEITA FORA DO AR NO MOMENTO DA EMISSAO";
        }
        const std::string chave = nota.get_chave_44_digitos();
        ASSERT_NO_FATAL_FAILURE(reiniciar_com_pausa("tovra-worker", c.corte));
        ASSERT_TRUE(cortar([&] { pedir_brisel(autorizacao(nota)); })) << "never held at " << c.corte;
        EXPECT_NE(autorizar_ou_resolver(nota), 0u);
        EXPECT_EQ(situacao(chave), c.situacao);
        EXPECT_EQ(trabalhos(chave, c.tipo), "1/1, 1/1");
        // Asked again: refused (and the authorized one resolved again).
        EXPECT_EQ(autorizar_ou_resolver(nota), c.fsda ? 0u : 3u);
        EXPECT_EQ(trabalhos(chave, c.tipo), "1/1, 1/1") << "settled again";
    }
}

}  // namespace
