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
#include <future>
#include <thread>

#include "app/entidade/registro.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;
using Stub = TOVRA::Grpc::Service::NFe::Stub;
using namespace std::chrono_literals;

// What a query that finds no row gives.
constexpr const char* kNenhum = "<no row>";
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
    // first statement that holds `sql`, from the next request on (em_pausa()
    // says when it is held, soltar() lets it go, and so does the end of the
    // test).
    void reiniciar_com_pausa(const char* thread, const char* sql) {
        pausa_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-pausa")) + "/pausa";
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"LD_PRELOAD", qEnvironmentVariable("TOVRA_PAUSA_SQL_LIB")},
                                                {"TOVRA_PAUSAR_SQL", sql},
                                                {"TOVRA_PAUSAR_THREAD", thread},
                                                {"TOVRA_PAUSAR_ARQUIVO", pausa_}}));
        ASSERT_TRUE(QFile(pausa_).open(QIODevice::WriteOnly));
    }

    bool em_pausa() { return QFile::exists(pausa_ + ".parado"); }
    void soltar() { QFile::remove(pausa_ + ".parado"); }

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
// or before they are made due with its state. Right after the cut the
// document and its jobs are as one transaction leaves them: nothing of a
// registration cut, and a store cut leaves the state before it with the
// jobs still promised (never the state stored and its jobs not due, which
// no later call would mend where the state is the last one, FS-DA's
// Pendente). Settled, the document has both jobs, pending, once, and
// settled again still once.
TEST_F(TrabalhosDaemonTest, AnAuthorizationCutAnywhereEndsWithItsJobsOnce) {
    const struct {
        const char* caso;
        bool fsda;
        const char* corte;
        const char* cortado;     // the stored situation right after the cut
        const char* prometidos;  // its jobs right after the cut
        const char* situacao;    // stored once settled
        int tipo;                // of its jobs, stored
    } casos[] = {
        {"authorized, cut at the print job's insert", false, "INSERT INTO impressao", kNenhum, "0/0, 0/0", "4", 1},
        {"authorized, cut as its e-mail becomes due", false, "UPDATE email SET enviado = 0 WHERE id IN", "2",
         "1/0, 1/0", "4", 1},
        {"authorized, cut as its print job becomes due", false, "UPDATE impressao SET enviou = 0 WHERE id IN", "2",
         "1/0, 1/0", "4", 1},
        {"FS-DA, cut at the e-mail's insert", true, "INSERT INTO email", kNenhum, "0/0, 0/0", "8", 3},
        {"FS-DA, cut as its e-mail becomes due", true, "UPDATE email SET enviado = 0 WHERE id IN", "1", "1/0, 1/0", "8",
         3},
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
        EXPECT_EQ(situacao(chave), c.cortado);
        EXPECT_EQ(trabalhos(chave, c.tipo), c.prometidos);
        EXPECT_NE(autorizar_ou_resolver(nota), 0u);
        EXPECT_EQ(situacao(chave), c.situacao);
        EXPECT_EQ(trabalhos(chave, c.tipo), "1/1, 1/1");
        // Asked again: refused (and the authorized one resolved again).
        EXPECT_EQ(autorizar_ou_resolver(nota), c.fsda ? 0u : 3u);
        EXPECT_EQ(trabalhos(chave, c.tipo), "1/1, 1/1") << "settled again";
    }
}

// Two NF-e of the company asked for at once over Brisel with their print
// and e-mail: the first is held (tests/support/pausasql) in its
// registration's transaction, before its print job's insert, while the
// second is asked for; let go, it goes on. Both are authorized with their
// jobs, once each, and neither waited for the other's locks. The daemon as
// it was looked the job up for update, which, for a key without one, locked
// the gap of the key index where both keys fall: the second's insert waited
// for the first, and the first's, let go, for the second: a deadlock, one
// of the two answered "Ocorreu um erro interno" with nothing stored.
TEST_F(TrabalhosDaemonTest, TwoRegistrationsThatAskForJobsDoNotLockEachOther) {
    ASSERT_NO_FATAL_FAILURE(reiniciar_com_pausa("tovra-worker", "INSERT INTO impressao"));
    const auto primeira = amostras::nota(erfb::modelo::nfe, 201);
    const auto segunda = amostras::nota(erfb::modelo::nfe, 202);
    auto a = std::async(std::launch::async, [&] { return chamar(autorizacao(primeira)); });
    ASSERT_TRUE(ate([&] { return em_pausa(); }, 60s)) << daemon_->log();
    auto b = std::async(std::launch::async, [&] { return chamar(autorizacao(segunda)); });
    // The second ends while the first is held, or waits for one of its locks.
    EXPECT_TRUE(ate([&] { return b.wait_for(0s) == std::future_status::ready || esperando("INSERT INTO") > 0; }, 60s));
    const bool esperou = b.wait_for(0s) != std::future_status::ready;
    soltar();
    for (auto* f : {&a, &b}) {
        const auto m = f->get();
        ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>())
            << m.index() << " "
            << (m.holds<msg::RespostaAutorizacaoNFe>() ? m.get<msg::RespostaAutorizacaoNFe>().mensagem : "");
        EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().codigoStatus, 100u);
    }
    EXPECT_FALSE(esperou) << "the second waited for the first";
    for (const auto& nota : {primeira, segunda}) EXPECT_EQ(trabalhos(nota.get_chave_44_digitos(), 1), "1/1, 1/1");
    EXPECT_EQ(registros("Deadlock"), 0) << daemon_->log();
}

// A print request (Brisel 22, or 68 for the correction letter) that comes
// while another request writes the key's print job of the same kind in its
// transaction, held before that job's insert: an NF-e's registration, and a
// second correction letter with its print (the first was stored without).
// The print request waits for that transaction and takes up the job it
// wrote: one print job of the kind, pending, and both answered. The
// daemon as it was answered a print request during the registration that
// the document did not exist; and a print request that read the document
// and its jobs without the document's lock would have written a second job
// beside the letter's.
TEST_F(TrabalhosDaemonTest, APrintRequestDuringAWriteOfTheKeysJobTakesItUp) {
    enum Escritor { registro, carta_com_impressao };
    const struct {
        const char* caso;
        Escritor escritor;
        const char* thread;  // the writer's
        int tipo;            // stored kind of the print job
    } casos[] = {
        {"an authorization's registration", registro, "tovra-worker", 1},
        {"a correction letter's store", carta_com_impressao, "tovra", 2},
    };
    std::uint32_t numero = 300;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const auto nota = amostras::nota(erfb::modelo::nfe, ++numero);
        const std::string chave = nota.get_chave_44_digitos();
        const std::string endereco_grpc = [&] {
            if (c.escritor == registro) return std::string();
            autorizar_nfe(numero);
            gm::RespostaCartaCorrecao resposta;
            auto r = carta(chave);
            r.set_imprimir(false);
            chamar_grpc(&Stub::CartaCorrecao, r, resposta);
            EXPECT_EQ(resposta.codigo_status(), 135u) << resposta.motivo();
            return std::string("ok");
        }();
        ASSERT_NO_FATAL_FAILURE(reiniciar_com_pausa(c.thread, "INSERT INTO impressao"));
        std::future<std::uint32_t> escrita;
        if (c.escritor == registro) {
            escrita = std::async(std::launch::async, [&] {
                const auto m = chamar(autorizacao(nota));
                return m.holds<msg::RespostaAutorizacaoNFeConcluido>()
                           ? std::uint32_t(m.get<msg::RespostaAutorizacaoNFeConcluido>().codigoStatus)
                           : 0u;
            });
        } else {
            const int porta = daemon_->grpc_port();
            escrita = std::async(std::launch::async, [&, porta] {
                auto stub = TOVRA::Grpc::Service::NFe::NewStub(
                    ::grpc::CreateChannel("127.0.0.1:" + std::to_string(porta), ::grpc::InsecureChannelCredentials()));
                ::grpc::ClientContext contexto;
                contexto.set_deadline(std::chrono::system_clock::now() + 120s);
                auto r = carta(chave);
                r.set_sequencia(2);
                gm::RespostaCartaCorrecao resposta;
                stub->CartaCorrecao(&contexto, r, &resposta);
                return resposta.codigo_status();
            });
        }
        ASSERT_TRUE(ate([&] { return em_pausa(); }, 60s)) << daemon_->log();
        auto impressao = std::async(std::launch::async, [&] {
            const QString k = QString::fromStdString(chave);
            if (c.escritor == registro) {
                const auto m = chamar(msg::RequisicaoImpressao{cnpj(), k, {}, std::uint8_t{2}});
                return m.holds<msg::RespostaImpressao>() ? m.get<msg::RespostaImpressao>().status : -1;
            }
            const auto m = chamar(msg::RequisicaoImpressaoCartaCorrecao{cnpj(), k, {}});
            return m.holds<msg::RespostaImpressaoCartaCorrecao>() ? m.get<msg::RespostaImpressaoCartaCorrecao>().status
                                                                  : -1;
        });
        // The print request is answered, or waits for the writer's lock.
        EXPECT_TRUE(
            ate([&] { return impressao.wait_for(0s) == std::future_status::ready || esperando("SELECT") > 0; }, 60s));
        soltar();
        EXPECT_EQ(impressao.get(), 0) << daemon_->log();
        EXPECT_EQ(escrita.get(), c.escritor == registro ? 100u : 135u);
        EXPECT_EQ(scalar(main_db(), QString("SELECT CONCAT(COUNT(*), '/', IFNULL(SUM(enviou = 0), 0)) FROM impressao "
                                            "WHERE chave = '%1' AND tipo_documento = %2")
                                        .arg(QString::fromStdString(chave))
                                        .arg(c.tipo)),
                  "1/1");
    }
}

// A write of jobs that loses a race for a row (a trigger answers the
// deadlock's 1213 and the lock wait's 1205 by turns, at the e-mail's write)
// is run again whole, each repeat logged: the registration of an NF-e
// asked for with its print and e-mail, the store of its authorization that
// makes them due, and a correction letter with its print and e-mail. After
// two lost races each is stored with its jobs, once; one that loses every
// race gives up after the last attempt with nothing of it stored, and
// asked again (settled, for the store) is stored whole. The daemon as it
// was answered the first lost race with an internal error: the
// authorization the authority granted was not stored Autorizado.
TEST_F(TrabalhosDaemonTest, AJobsWriteThatLosesARaceIsRunAgainWhole) {
    enum Escrita { registro, armazenamento, carta_correcao };
    const struct {
        const char* caso;
        Escrita escrita;
        int perdidas;
        const char* gatilho;   // the e-mail's write that loses
        const char* repetida;  // what each repeat logs, before the key
    } casos[] = {
        {"registration, two races lost", registro, 2, "BEFORE INSERT ON email FOR EACH ROW IF NEW.tipo_documento = 1",
         "O registro do documento "},
        {"registration, every race lost", registro, 1000,
         "BEFORE INSERT ON email FOR EACH ROW IF NEW.tipo_documento = 1", "O registro do documento "},
        {"store, two races lost", armazenamento, 2,
         "BEFORE UPDATE ON email FOR EACH ROW IF OLD.enviado = 3 AND NEW.enviado = 0", "A gravação do documento "},
        {"store, every race lost", armazenamento, 1000,
         "BEFORE UPDATE ON email FOR EACH ROW IF OLD.enviado = 3 AND NEW.enviado = 0", "A gravação do documento "},
        {"letter, two races lost", carta_correcao, 2, "BEFORE INSERT ON email FOR EACH ROW IF NEW.tipo_documento = 2",
         "A gravação da carta de correção da nota "},
        {"letter, every race lost", carta_correcao, 1000,
         "BEFORE INSERT ON email FOR EACH ROW IF NEW.tipo_documento = 2", "A gravação da carta de correção da nota "},
    };
    constexpr int kTentativas = TOVRA::App::Entidade::registro::kTentativasCorrida;
    std::uint32_t numero = 400;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        criar_corrida(c.gatilho);
        const auto nota = amostras::nota(erfb::modelo::nfe, ++numero);
        const std::string chave = nota.get_chave_44_digitos();
        if (c.escrita == carta_correcao) autorizar_nfe(numero);
        perder(chave, c.perdidas);
        const bool vence = c.perdidas < kTentativas;
        const int tipo = c.escrita == carta_correcao ? 2 : 1;
        if (c.escrita == carta_correcao) {
            gm::RespostaCartaCorrecao resposta;
            chamar_grpc(&Stub::CartaCorrecao, carta(chave), resposta);
            EXPECT_EQ(resposta.has_erro(), !vence) << resposta.DebugString();
            if (vence) EXPECT_EQ(resposta.codigo_status(), 135u) << resposta.motivo();
        } else {
            const auto m = chamar(autorizacao(nota));
            EXPECT_EQ(m.holds<msg::RespostaAutorizacaoNFeConcluido>(), vence) << m.index();
            if (!vence) {
                ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFe>()) << m.index();
                EXPECT_NE(m.get<msg::RespostaAutorizacaoNFe>().mensagem.find("Ocorreu um erro interno"),
                          std::string::npos)
                    << m.get<msg::RespostaAutorizacaoNFe>().mensagem;
            }
        }
        EXPECT_EQ(perdidas(), std::min(c.perdidas, kTentativas));
        const std::string repetida = c.repetida + chave + " perdeu a disputa por uma linha";
        const int repetidas = std::min(c.perdidas, kTentativas - 1);
        EXPECT_TRUE(ate([&] { return registros(repetida) >= repetidas; }, 10s)) << daemon_->log();
        EXPECT_EQ(registros(repetida), repetidas);
        if (vence) {
            EXPECT_EQ(trabalhos(chave, tipo), "1/1, 1/1");
            if (c.escrita != carta_correcao) EXPECT_EQ(situacao(chave), "4");
            continue;
        }
        // Nothing of the write stored: no document, the state before the
        // store with its jobs promised, the letter's columns and jobs absent.
        const char* restou[] = {"0/0, 0/0", "1/0, 1/0", "0/0, 0/0"};
        EXPECT_EQ(trabalhos(chave, tipo), restou[c.escrita]);
        if (c.escrita == registro) EXPECT_EQ(situacao(chave), kNenhum);
        if (c.escrita == armazenamento) EXPECT_EQ(situacao(chave), "2");
        if (c.escrita == carta_correcao)
            EXPECT_EQ(scalar(main_db(), QString("SELECT IFNULL(protocolo_carta_correcao, '-') FROM "
                                                "documento_eletronico WHERE chave = '%1'")
                                            .arg(chave.c_str())),
                      "-");
        // Settled once the races are won.
        perder(chave, 0);
        if (c.escrita == carta_correcao) {
            gm::RespostaCartaCorrecao resposta;
            chamar_grpc(&Stub::CartaCorrecao, carta(chave), resposta);
            EXPECT_EQ(resposta.codigo_status(), 135u) << resposta.motivo() << resposta.erro().DebugString();
        } else {
            EXPECT_NE(autorizar_ou_resolver(nota), 0u);
            EXPECT_EQ(situacao(chave), "4");
        }
        EXPECT_EQ(trabalhos(chave, tipo), "1/1, 1/1");
    }
}

}  // namespace
