// Print services of every kind on the real daemon, with its real 30 s
// window: slow, stalled, never reading, below the floor rate, two on one
// address; the documents authorized by the simulated tax authority, the
// jobs asked for with Brisel 22 or queued in the database. And what a
// cancellation sends the print services by e-mail.
#include "app/daemonfiscal.h"

#include <QFile>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "app/entidade/registro.h"
#include "servicoimpressao.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;
using tovra::test::ServicoImpressao;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The daemon's window: a push is given up once 30 s pass in which its print
// service took less than 1 KiB a second of it.
constexpr auto kJanela = 30s;
// The daemon's interval between the pushes to one print service, here.
constexpr auto kIntervalo = 300ms;

class ServicosDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    void SetUp() override {
        DaemonFiscalTest::SetUp();
        if (HasFatalFailure()) return;
        empresa_ = scalar(main_db(), QString("SELECT id FROM empresa WHERE cnpj = '%1'").arg(kCnpj)).toInt();
    }

    std::uint16_t porta() { return std::uint16_t(daemon_->brisel_port()); }
    ServicoImpressao::Registro registro(std::vector<QString> impressoras = {"hp"}) {
        ServicoImpressao::Registro r;
        r.cnpjs = {cnpj()};
        r.impressoras = std::move(impressoras);
        return r;
    }

    // An NF-e of that many items authorized by the daemon; its key.
    std::string autorizar(std::uint32_t numero, int itens) {
        const auto nota = itens > 2 ? amostras::nota_grande(erfb::modelo::nfe, numero, itens)
                                    : amostras::nota(erfb::modelo::nfe, numero);
        gm::RespostaAutorizacao resposta;
        chamar_grpc(&TOVRA::Grpc::Service::NFe::Stub::Autorizar, requisicao_autorizacao(nota), resposta);
        EXPECT_EQ(resposta.codigo_status(), 100u) << resposta.motivo() << resposta.erro().DebugString();
        return nota.get_chave_44_digitos();
    }
    // Brisel 22: the print of the document, with that many copies.
    void imprimir(const std::string& chave, std::uint8_t copias) {
        const auto m = chamar(msg::RequisicaoImpressao{cnpj(), QString::fromStdString(chave), {}, copias});
        ASSERT_TRUE(m.holds<msg::RespostaImpressao>()) << m.index();
        EXPECT_EQ(m.get<msg::RespostaImpressao>().status, 0) << m.get<msg::RespostaImpressao>().mensagem.toStdString();
    }
    // A print job queued behind the others (as request 22 queues one),
    // told apart by its copies.
    void guardar_impressao(const std::string& chave, int copias) {
        exec(main_db(), QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, "
                                "copias) VALUES (%1, '%2', 9, NULL, 1, %3)")
                            .arg(empresa_)
                            .arg(QString::fromStdString(chave))
                            .arg(copias));
    }
    static std::string job(const std::string& chave, int copias) {
        return "i:" + chave + ":" + std::to_string(copias);
    }
    int pendentes() {
        return scalar(main_db(), "SELECT (SELECT COUNT(*) FROM impressao WHERE enviou <> 1) + "
                                 "(SELECT COUNT(*) FROM email WHERE enviado <> 1)")
            .toInt();
    }
    // The same once one has come, or 10 s have passed: the daemon logs a
    // push given up after it has reset the connection, which the print
    // service may see, and connect again, first.
    int registros_vindos(const std::string& texto) {
        ate([&] { return registros(texto) > 0; }, std::chrono::seconds(10));
        return registros(texto);
    }

    // Pending e-mail jobs of the company for the document, each to its own
    // address ("PREFIXn@b.c"), each carrying about `bytes` (its cc and cco).
    void guardar_emails(int empresa, const std::string& chave, const char* prefixo, int quantos, int bytes) {
        exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                                "tipo_documento) SELECT %1, '%2', CONCAT('%3', seq, '@b.c'), REPEAT('c', %4), "
                                "REPEAT('o', %5), 2, 9, 1 FROM seq_1_to_%6")
                            .arg(empresa)
                            .arg(QString::fromStdString(chave))
                            .arg(prefixo)
                            .arg(bytes / 2)
                            .arg(bytes - bytes / 2)
                            .arg(quantos));
    }

    // The test PKI's second company, installed over gRPC: its id and CNPJ.
    void instalar_empresa2(int& id, tovra::core::cnpj& cnpj2) {
        auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(::grpc::CreateChannel(
            "127.0.0.1:" + std::to_string(daemon_->grpc_port()), ::grpc::InsecureChannelCredentials()));
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + 30s);
        gm::RespostaInstalacao resposta;
        ASSERT_TRUE(stub->Instalar(&contexto, tovra::test::grpc::instalacao_pki("empresa2", "SP"), &resposta).ok());
        ASSERT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
        const auto& e2 = tovra::test::test_pki().empresa("empresa2");
        id = scalar(main_db(), QString("SELECT id FROM empresa WHERE cnpj = '%1'").arg(QString::fromStdString(e2.cnpj)))
                 .toInt();
        ASSERT_TRUE(cnpj2.set_cnpj(std::string_view(e2.cnpj)));
    }

    // Copies of the stored document, its row and its XMLs, under keys of
    // their own ("9" and the key's next 33 digits, then 1 to quantos in 10
    // digits): documents of that size without as many authorizations. Their
    // keys.
    std::vector<std::string> copiar_documento(const std::string& chave, int quantos) {
        const QString nova = "CONCAT('9', SUBSTRING(chave, 2, 33), LPAD(seq, 10, '0'))";
        exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, chave, data_emissao, "
                                "data_autorizacao, protocolo_autorizacao) SELECT idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, %1, data_emissao, data_autorizacao, "
                                "protocolo_autorizacao FROM documento_eletronico, seq_1_to_%2 WHERE chave = '%3'")
                            .arg(nova)
                            .arg(quantos)
                            .arg(QString::fromStdString(chave)));
        exec(xml_db(), QString("INSERT INTO doce_xml (chave, xml_envio_autorizacao, xml_resposta_autorizacao) SELECT "
                               "%1, xml_envio_autorizacao, xml_resposta_autorizacao FROM doce_xml, seq_1_to_%2 "
                               "WHERE chave = '%3'")
                           .arg(nova)
                           .arg(quantos)
                           .arg(QString::fromStdString(chave)));
        std::vector<std::string> chaves;
        for (int i = 1; i <= quantos; ++i)
            chaves.push_back("9" + chave.substr(1, 33) + QString("%1").arg(i, 10, 10, QChar('0')).toStdString());
        return chaves;
    }

    // Transactions of the daemon that hold row locks.
    int linhas_travadas() {
        return scalar(main_db(), "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_rows_locked > 0 AND "
                                 "trx_mysql_thread_id IN (" + conexoes_do_daemon() + ")")
            .toInt();
    }

    // The daemon started again with the environment given.
    void reiniciar(const std::vector<std::pair<QString, QString>>& ambiente) {
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon(ambiente));
    }
    // The daemon started again with the print-service manager's thread held
    // before its first statement that holds `sql`, once after each pausar()
    // (tests/support/pausasql): em_pausa() says when it is held, soltar()
    // lets it go (and so does the end of the test).
    void reiniciar_com_pausa(const char* sql) {
        pausa_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-pausa")) + "/pausa";
        ASSERT_NO_FATAL_FAILURE(reiniciar({{"LD_PRELOAD", qEnvironmentVariable("TOVRA_PAUSA_SQL_LIB")},
                                           {"TOVRA_PAUSAR_SQL", sql},
                                           {"TOVRA_PAUSAR_THREAD", "tovra-printer"},
                                           {"TOVRA_PAUSAR_ARQUIVO", pausa_}}));
    }
    void pausar() { ASSERT_TRUE(QFile(pausa_).open(QIODevice::WriteOnly)); }
    bool em_pausa() { return QFile::exists(pausa_ + ".parado"); }
    void soltar() { QFile::remove(pausa_ + ".parado"); }
    void TearDown() override {
        if (!pausa_.isEmpty()) soltar();
        DaemonFiscalTest::TearDown();
    }

    // NFe.Cancelar of the key: the answer's status.
    std::uint32_t cancelar(const std::string& chave) {
        gm::RequisicaoCancelamento r;
        r.set_chave(chave);
        r.set_justificativa("Cancelamento de teste por erro de digitacao");
        r.set_cnpj(kCnpjNumero);
        gm::RespostaCancelamento resposta;
        chamar_grpc(&TOVRA::Grpc::Service::NFe::Stub::Cancelar, r, resposta);
        EXPECT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
        return resposta.codigo_status();
    }

    // Brisel 28, the resolution of the key: "codigoStatus/situacao" as
    // answered, or the failure's text.
    std::string resolver(const std::string& chave) {
        msg::RequisicaoResolverDocumentoEletronico r;
        r.cnpj = cnpj();
        r.chave = chave;
        const auto m = chamar(std::move(r));
        if (m.holds<msg::RespostaResolverDocumentoEletronico>())
            return m.get<msg::RespostaResolverDocumentoEletronico>().mensagem;
        if (!m.holds<msg::RespostaResolverDocumentoEletronicoConcluido>()) return "reply " + std::to_string(m.index());
        const auto& c = m.get<msg::RespostaResolverDocumentoEletronicoConcluido>();
        return std::to_string(c.codigoStatus) + "/" + std::to_string(c.situacao);
    }
    // "rows/sent" of the key's jobs in the table.
    std::string enviados(const char* tabela, const char* estado, const std::string& chave) {
        return scalar(main_db(), QString("SELECT CONCAT(COUNT(*), '/', IFNULL(SUM(%1 = 1), 0)) FROM %2 WHERE chave = "
                                         "'%3'")
                                     .arg(QLatin1String(estado), QLatin1String(tabela), QString::fromStdString(chave)))
            .toStdString();
    }

    int empresa_ = 0;
    QString pausa_;
};

std::string descrever(const std::vector<ServicoImpressao::Push>& pushes, Clock::time_point inicio) {
    std::string s;
    for (const auto& p : pushes) {
        if (p.trabalhos.empty()) continue;
        s += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(p.quando - inicio).count()) +
             " ms, connection " + std::to_string(p.conexao) + ", " + std::to_string(p.bytes) + " bytes, " +
             std::to_string(p.trabalhos.size()) + " jobs\n";
    }
    return s;
}

// The company's only print service reads at 30 KB/s. First in its queue, a
// print job of about 1.3 MB and one of about 700 KB: each takes it longer
// than the window, and goes on as long as it reads. Behind them, a small
// job every 3 s. Each job reaches it once, in about the time their bytes
// take. Measured on the daemon as it was, which gave up a push not taken
// whole within 30 s: the large jobs never went.
TEST_F(ServicosDaemonTest, ASlowLinkTakesLargeJobsAndTheSmallOnesBehindThemOnceInAboutTheirBytesTime) {
    constexpr long kTaxa = 30 * 1024;
    constexpr int kPequenos = 16;
    const std::string grande = autorizar(501, 990);
    const std::string media = autorizar(502, 520);
    const std::string pequena = autorizar(503, 1);
    imprimir(grande, 1);
    imprimir(media, 1);

    const auto inicio = Clock::now();
    ServicoImpressao servico(porta(), registro(), kTaxa);
    int guardados = 0;
    const auto todos = [&] {
        if (guardados < kPequenos && Clock::now() - inicio >= guardados * 3s) guardar_impressao(pequena, ++guardados);
        return guardados == kPequenos && servico.vezes(job(grande, 1)) && servico.vezes(job(media, 1)) &&
               servico.vezes(job(pequena, kPequenos)) && pendentes() == 0;
    };
    EXPECT_TRUE(ate(todos, 300s)) << descrever(servico.pushes(), inicio) << pendentes() << " pending";
    const auto pushes = servico.pushes();
    EXPECT_EQ(servico.vezes(job(grande, 1)), 1);
    EXPECT_EQ(servico.vezes(job(media, 1)), 1);
    for (int i = 1; i <= kPequenos; ++i) EXPECT_EQ(servico.vezes(job(pequena, i)), 1) << i;
    EXPECT_EQ(servico.cortadas(), 0);

    // In about the time the bytes take: half as much again, and the
    // interval before each push.
    std::size_t bytes = 0;
    int com_trabalhos = 0;
    Clock::time_point ultimo = inicio;
    for (const auto& p : pushes)
        if (!p.trabalhos.empty()) {
            bytes += p.bytes;
            ++com_trabalhos;
            ultimo = p.quando;
        }
    const double segundos = std::chrono::duration<double>(ultimo - inicio).count();
    const double dos_bytes = double(bytes) / kTaxa;
    EXPECT_LE(segundos, 1.5 * dos_bytes + com_trabalhos * std::chrono::duration<double>(kIntervalo).count() + 1)
        << bytes << " bytes in " << com_trabalhos << " pushes\n"
        << descrever(pushes, inicio);
    EXPECT_GT(bytes, std::size_t(2000 * 1000));  // the large jobs were whole
    RecordProperty("segundos", std::to_string(segundos));
    RecordProperty("segundos_dos_bytes", std::to_string(dos_bytes));
}

// A print service that does not read one push (a pause: here it reads
// nothing of that connection) holds that push's job until the window has
// passed with nothing taken; the push is given up, its connection reset.
// Registered again and reading at full speed, it gets that job in its first
// push, while small jobs keep arriving, and the job again in its next push
// once a reprint (request 22, the same row) asks for it. The daemon as it
// was took the stall for a job too large for the link and left that job,
// and its reprint, out of the print service's pushes.
TEST_F(ServicosDaemonTest, AStalledPushsJobAndItsReprintGoInTheNextPushesOnceThePrintServiceReads) {
    const std::string trabalho = autorizar(511, 300);  // about 400 KB, more than the buffers on the way hold
    const std::string pequena = autorizar(512, 1);
    const std::string j = job(trabalho, 1);
    const auto inicio = Clock::now();
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    ASSERT_TRUE(ate([&] { return !servico.pushes().empty(); }, 30s));
    servico.set_taxa(ServicoImpressao::kParado);  // until its connection is cut
    imprimir(trabalho, 1);
    ASSERT_TRUE(ate([&] { return servico.chegando(); }, 30s));

    // Small jobs keep arriving, every 2 s.
    int guardados = 0;
    auto proximo = Clock::now();
    const auto chegam = [&] {
        if (Clock::now() >= proximo) {
            guardar_impressao(pequena, ++guardados);
            proximo += 2s;
        }
    };
    ASSERT_TRUE(ate(
        [&] {
            chegam();
            return servico.conexoes() == 2;
        },
        kJanela + 30s))
        << daemon_->log();
    EXPECT_EQ(registros_vindos("parou de receber o envio"), 1);
    ASSERT_TRUE(ate(
        [&] {
            chegam();
            for (const auto& p : servico.pushes())
                if (p.conexao == 2 && !p.trabalhos.empty()) return true;
            return false;
        },
        30s));
    std::vector<std::string> primeiro;
    for (const auto& p : servico.pushes())
        if (p.conexao == 2 && !p.trabalhos.empty()) {
            primeiro = p.trabalhos;
            break;
        }
    EXPECT_NE(std::find(primeiro.begin(), primeiro.end(), j), primeiro.end())
        << descrever(servico.pushes(), inicio);

    // The reprint: the job goes again in the next pushes.
    ASSERT_TRUE(ate(
        [&] {
            chegam();
            return servico.vezes(j) == 1 && pendentes() == 0;
        },
        30s));
    imprimir(trabalho, 1);
    const auto pedido = Clock::now();
    EXPECT_TRUE(ate(
        [&] {
            chegam();
            return servico.vezes(j) == 2;
        },
        30s))
        << descrever(servico.pushes(), inicio);
    for (const auto& p : servico.pushes())
        if (std::count(p.trabalhos.begin(), p.trabalhos.end(), j) && p.quando > pedido)
            EXPECT_LT(p.quando - pedido, 5s) << "the reprint waited";
    const int pequenos = guardados;
    ASSERT_TRUE(ate([&] { return pendentes() == 0; }, 30s));
    for (int i = 1; i <= pequenos; ++i) EXPECT_EQ(servico.vezes(job(pequena, i)), 1) << i;
    EXPECT_EQ(servico.cortadas(), 1);
}

// A print service that never reads beside one that reads, both for the
// company (other printers, so other registrations): the one that never
// reads takes a push first, of the 40 jobs waiting. It holds no more than
// its first push carries, about 128 KB: the reader gets the rest at once,
// and those too once the window has passed and the push is given up. The
// daemon as it was pushed all 40 to the first print service, which held
// them for its 30 s.
TEST_F(ServicosDaemonTest, APrintServiceThatNeverReadsHoldsItsCompanysJobsAtMostAWindow) {
    constexpr int kEmails = 40;
    const std::string chave = autorizar(521, 1);
    guardar_emails(empresa_, chave, "p", kEmails, 20000);
    ServicoImpressao parado(porta(), registro({"hp"}), ServicoImpressao::kParado, false);
    ASSERT_TRUE(ate([&] { return parado.chegando(); }, 30s));
    const int presos = scalar(main_db(), "SELECT COUNT(*) FROM email WHERE enviado = 2").toInt();
    EXPECT_GE(presos, 1);
    EXPECT_LE(presos, 7);  // 128 KiB of about 21 KB each

    const auto inicio = Clock::now();
    ServicoImpressao leitor(porta(), registro({"lj"}), ServicoImpressao::kLivre);
    const auto recebidos = [&] {
        int n = 0;
        for (int i = 1; i <= kEmails; ++i) n += leitor.vezes("e:p" + std::to_string(i) + "@b.c") > 0;
        return n;
    };
    EXPECT_TRUE(ate([&] { return recebidos() >= kEmails - presos; }, 10s))
        << recebidos() << " of " << kEmails << "\n" << descrever(leitor.pushes(), inicio);
    EXPECT_TRUE(ate([&] { return recebidos() == kEmails && pendentes() == 0; }, kJanela + 15s))
        << recebidos() << " of " << kEmails;
    EXPECT_EQ(parado.cortadas(), 1);
    for (int i = 1; i <= kEmails; ++i) EXPECT_EQ(leitor.vezes("e:p" + std::to_string(i) + "@b.c"), 1) << i;
    EXPECT_EQ(registros_vindos("parou de receber o envio"), 1);
}

// The floor: a print service that reads its push at 600 bytes a second,
// below 1 KiB a second over the window, is given up once the window has
// passed, its job pending; one that reads at 2.5 KB/s takes the same push
// (about 110 KB) whole, in about 45 s, longer than the window. Each is its
// company's only print service. The daemon as it was gave up both at 30 s.
TEST_F(ServicosDaemonTest, APrintServiceBelowTheFloorIsGivenUpAndOneAboveItIsNot) {
    int empresa2 = 0;
    tovra::core::cnpj cnpj2;
    ASSERT_NO_FATAL_FAILURE(instalar_empresa2(empresa2, cnpj2));
    const std::string chave = autorizar(531, 1);
    guardar_emails(empresa_, chave, "lento", 1, 100000);
    guardar_emails(empresa2, chave, "abaixo", 1, 100000);

    auto r2 = registro();
    r2.cnpjs = {cnpj2};
    const auto inicio = Clock::now();
    ServicoImpressao abaixo(porta(), r2, 600, false);
    ServicoImpressao acima(porta(), registro(), 2500, false);
    ASSERT_TRUE(ate([&] { return acima.vezes("e:lento1@b.c") == 1 && abaixo.cortadas() == 1; }, 120s))
        << descrever(acima.pushes(), inicio) << daemon_->log();
    const auto levou = Clock::now() - inicio;
    EXPECT_GT(levou, kJanela) << "the push was not longer than the window";
    EXPECT_EQ(acima.cortadas(), 0);
    EXPECT_EQ(abaixo.vezes("e:abaixo1@b.c"), 0);
    EXPECT_EQ(scalar(main_db(), "SELECT enviado FROM email WHERE destinatario = 'abaixo1@b.c'"), "0");
    EXPECT_TRUE(ate([&] { return scalar(main_db(), "SELECT enviado FROM email WHERE destinatario = 'lento1@b.c'") ==
                                 "1"; },
                    10s));
    EXPECT_EQ(registros_vindos("parou de receber o envio: em 30 s não recebeu 30720 bytes dele"), 1) << daemon_->log();
}

// Two print services on one address with one registration (two instances
// on a host): one stops reading with a job in its push, the other reads.
// Each is served on its own connection: once the first push is given up,
// the job goes to the other in its next push. The daemon as it was knew
// them as one by address and registration, and left the job out of the
// reader's pushes too.
TEST_F(ServicosDaemonTest, TwoPrintServicesOnOneAddressAreServedApart) {
    const std::string trabalho = autorizar(541, 300);
    imprimir(trabalho, 1);
    ServicoImpressao parado(porta(), registro(), ServicoImpressao::kParado, false);
    ASSERT_TRUE(ate([&] { return parado.chegando(); }, 30s));
    ServicoImpressao leitor(porta(), registro(), ServicoImpressao::kLivre);
    ASSERT_TRUE(ate([&] { return parado.cortadas() == 1; }, kJanela + 30s)) << daemon_->log();
    const auto cortado = Clock::now();
    EXPECT_TRUE(ate([&] { return leitor.vezes(job(trabalho, 1)) == 1; }, 30s));
    EXPECT_LT(Clock::now() - cortado, 5s) << "the job waited once the other print service was given up";
    EXPECT_TRUE(ate([&] { return pendentes() == 0; }, 30s));
}

// No queue waits behind another's backlog: each company's e-mails and each
// company's print jobs put their first waiting job into every push,
// whatever the push's size. One print service takes e-mails and prints at
// 30 KB/s; its first company has 40 e-mails of 120 KB waiting (4.8 MB,
// some 160 s of its link). A print job of that company (a document of
// 130 KB), and an e-mail of 120 KB of a second company registered after
// it, each come in the first push that carries jobs, though the first
// push's 128 KiB are taken by the first e-mail. The daemon as it was
// filled a push in that order up to its size, so each came after every
// e-mail before it: not within a minute.
TEST_F(ServicosDaemonTest, EveryQueuesFirstJobGoesInEveryPush) {
    constexpr long kTaxa = 30 * 1024;
    int empresa2 = 0;
    tovra::core::cnpj cnpj2;
    ASSERT_NO_FATAL_FAILURE(instalar_empresa2(empresa2, cnpj2));
    const std::string chave = autorizar(561, 1);
    const std::string media = autorizar(562, 100);
    const struct {
        const char* caso;
        bool outra_empresa;  // the job is the second company's e-mail, else the first's print job
    } casos[] = {{"its company's print job behind its e-mails", false},
                 {"another company's e-mail behind the first's", true}};
    int n = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        ++n;
        guardar_emails(empresa_, chave, ("fila" + std::to_string(n) + "_").c_str(), 40, 120000);
        auto r = registro();
        std::string esperado = job(media, n);
        if (c.outra_empresa) {
            guardar_emails(empresa2, chave, ("outra" + std::to_string(n) + "_").c_str(), 1, 120000);
            r.cnpjs.push_back(cnpj2);
            esperado = "e:outra" + std::to_string(n) + "_1@b.c";
        } else {
            guardar_impressao(media, n);
        }
        const auto inicio = Clock::now();
        ServicoImpressao servico(porta(), r, kTaxa, false);
        ASSERT_TRUE(ate([&] { return servico.vezes(esperado) == 1; }, 60s)) << descrever(servico.pushes(), inicio);
        const auto pushes = servico.pushes();
        const auto primeiro = std::find_if(pushes.begin(), pushes.end(),
                                           [](const auto& p) { return !p.trabalhos.empty(); });
        ASSERT_NE(primeiro, pushes.end());
        EXPECT_EQ(std::count(primeiro->trabalhos.begin(), primeiro->trabalhos.end(), esperado), 1)
            << descrever(pushes, inicio);
    }
}

// A fast print service's pushes grow while jobs wait, up to 6 MB beyond
// their queues' first jobs (what a 10 KB/s link takes in 10 minutes), so
// that a link that then slows down holds no more than that; and it still
// drains a backlog: 45 print jobs of documents of 1.3 MB (about 60 MB),
// with the daemon's cycle of 2 s. Each job comes once, in at most 16
// pushes (the first at 128 KiB, doubling to the bound). The daemon as it
// was doubled its pushes up to the 64 MiB message.
TEST_F(ServicosDaemonTest, APushCarriesAtMostSixMegabytesBeyondItsQueuesFirstJobsAndABacklogStillDrains) {
    constexpr std::size_t kMaiorEnvio = 6'000'000;
    const std::string grande = autorizar(571, 990);
    auto chaves = copiar_documento(grande, 44);
    chaves.push_back(grande);
    ASSERT_NO_FATAL_FAILURE(reiniciar({{"TOVRA_INTERVALO_PRINTERMANAGER_MS", "2000"}}));
    for (const auto& k : chaves) guardar_impressao(k, 1);

    const auto inicio = Clock::now();
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    const auto todos = [&] {
        for (const auto& k : chaves)
            if (servico.vezes(job(k, 1)) == 0) return false;
        return pendentes() == 0;
    };
    EXPECT_TRUE(ate(todos, 300s)) << descrever(servico.pushes(), inicio) << pendentes() << " pending";
    const auto fim = Clock::now();
    for (const auto& k : chaves) EXPECT_EQ(servico.vezes(job(k, 1)), 1) << k;
    std::size_t maior = 0, total = 0;
    int com_trabalhos = 0;
    for (const auto& p : servico.pushes()) {
        if (p.trabalhos.empty()) continue;
        maior = std::max(maior, p.bytes);
        total += p.bytes;
        ++com_trabalhos;
    }
    // One job's bytes beyond the bound: the print jobs are the one queue.
    const std::size_t um = total / chaves.size();
    EXPECT_LE(maior, kMaiorEnvio + um + um / 10) << descrever(servico.pushes(), inicio);
    EXPECT_GE(maior, kMaiorEnvio - um) << "the pushes did not grow to the bound";
    EXPECT_LE(com_trabalhos, 16) << descrever(servico.pushes(), inicio);
    EXPECT_EQ(servico.cortadas(), 0);
    RecordProperty("segundos", std::to_string(std::chrono::duration<double>(fim - inicio).count()));
    RecordProperty("bytes", std::to_string(total));
    RecordProperty("pushes", com_trabalhos);
}

// The push cannot be made: the memory for its document runs out half-way
// (here the first allocation of 1 MiB or more of the manager's thread
// fails: the print job's document, of 1.3 MB), after the company's e-mail
// was taken from its queue for the push. The e-mail is the print
// service's push's all the same: given back, it goes in the next push with
// the print job, each once; and the look at the print queue under way is
// rolled back, so no row stays locked until the manager's next statement
// (its cycle is 3 s here). The daemon as it was lost track of the jobs
// taken: marked as being pushed by no push, and kept out of every push
// until a restart.
TEST_F(ServicosDaemonTest, JobsTakenForAPushThatCouldNotBeMadeGoInTheNext) {
    const std::string pequena = autorizar(580, 1);
    const std::string grande = autorizar(581, 990);
    guardar_emails(empresa_, pequena, "antes", 1, 1000);
    guardar_impressao(grande, 1);
    ASSERT_NO_FATAL_FAILURE(reiniciar({{"LD_PRELOAD", qEnvironmentVariable("TOVRA_FALHA_ALOCACAO_LIB")},
                                       {"TOVRA_FALHAR_ALOCACAO", QString::number(1024 * 1024)},
                                       {"TOVRA_FALHAR_ALOCACAO_THREAD", "tovra-printer"},
                                       {"TOVRA_INTERVALO_PRINTERMANAGER_MS", "3000"}}));
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    const std::string falha = "Falha inesperada ao atender o serviço de impressão";
    ASSERT_TRUE(ate([&] { return registros(falha) > 0; }, 60s)) << daemon_->log();
    EXPECT_EQ(linhas_travadas(), 0) << "a look at the queue was left open";
    EXPECT_TRUE(ate([&] { return servico.vezes(job(grande, 1)) == 1 && pendentes() == 0; }, 60s)) << daemon_->log();
    EXPECT_EQ(registros(falha), 1) << daemon_->log();
    EXPECT_EQ(servico.vezes(job(grande, 1)), 1);
    EXPECT_EQ(servico.vezes("e:antes1@b.c"), 1);
}

// A cancellation stored while a push takes the e-mail of its document: the
// push is held at the marking of the jobs it took, after it read their
// documents (a preloaded library holds the manager's thread there), while
// the cancellation is asked for. The e-mail goes once with the
// authorization and once with the cancellation, never the cancellation
// twice and never lost. The daemon as it once was took the job in a
// transaction of its own and read the document after it: the cancellation
// came between, re-armed the job (pending) and stored the document
// cancelled; the push carried the cancellation, left the re-armed job
// pending, and the next push sent the cancellation again. Without the row
// lock held from the jobs' read to their marking, the re-arm would come
// before the marking, and the push would take the job with the document
// as it was: the cancellation never e-mailed.
TEST_F(ServicosDaemonTest, ACancellationStoredWhileAPushReadsItsDocumentSendsItsEmailOnce) {
    ASSERT_NO_FATAL_FAILURE(reiniciar_com_pausa("UPDATE email SET enviado = 2"));
    const std::string chave = autorizar(591, 1);
    guardar_emails(empresa_, chave, "comprador", 1, 100);
    ASSERT_NO_FATAL_FAILURE(pausar());
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    ASSERT_TRUE(ate([&] { return em_pausa(); }, 30s)) << daemon_->log();
    auto cancelada = std::async(std::launch::async, [&] { return cancelar(chave); });
    // The cancellation is stored, or waits for the push's look at the queue.
    EXPECT_TRUE(ate(
        [&] {
            return cancelada.wait_for(0s) == std::future_status::ready ||
                   esperando("UPDATE email SET enviado = 0") > 0;
        },
        60s));
    soltar();
    EXPECT_EQ(cancelada.get(), 135u);

    const std::string cancelamento = "e-cancelamento:comprador1@b.c";
    ASSERT_TRUE(ate([&] { return servico.vezes(cancelamento) >= 1 && pendentes() == 0; }, 30s))
        << descrever(servico.pushes(), Clock::now());
    // Pushes later, it has not come again.
    const std::size_t depois = servico.pushes().size() + 3;
    ASSERT_TRUE(ate([&] { return servico.pushes().size() >= depois; }, 30s));
    EXPECT_EQ(servico.vezes(cancelamento), 1);
    EXPECT_LE(servico.vezes("e:comprador1@b.c"), 1);
    EXPECT_EQ(pendentes(), 0);
}

// A cancellation stored between two looks of one push at the e-mail queue:
// the first look takes a client's e-mail of the document (request 20, the
// queue's first), the second the authorization's (queued earlier, so the
// one a cancellation re-arms). The push is held at the first look's
// marking while the cancellation is stored. The second look finds the
// document cancelled, which the push holds as authorized: that e-mail
// waits for the next push, and goes there as the cancellation, once. The
// daemon as it was took the second look's job with the document the first
// look had read, sent it as an authorization e-mail and marked it sent: the
// cancellation was never e-mailed.
TEST_F(ServicosDaemonTest, ACancellationStoredBetweenTwoLooksOfOnePushIsEmailedOnce) {
    ASSERT_NO_FATAL_FAILURE(reiniciar_com_pausa("UPDATE email SET enviado = 2"));
    const std::string chave = autorizar(592, 1);
    const std::string outra = autorizar(593, 1);
    // The authorization's e-mail first (the lowest id), behind in the queue.
    exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                            "tipo_documento) VALUES (%1, '%2', 'autorizacao@b.c', '', '', 2, 10, 1), (%1, '%2', "
                            "'cliente@b.c', '', '', 2, 9, 1), (%1, '%3', 'outra@b.c', '', '', 2, 9, 1)")
                        .arg(empresa_)
                        .arg(QString::fromStdString(chave), QString::fromStdString(outra)));
    ASSERT_NO_FATAL_FAILURE(pausar());
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    ASSERT_TRUE(ate([&] { return em_pausa(); }, 30s)) << daemon_->log();
    ASSERT_EQ(cancelar(chave), 135u);
    soltar();

    const std::string cancelamento = "e-cancelamento:autorizacao@b.c";
    ASSERT_TRUE(ate([&] { return servico.vezes(cancelamento) >= 1 && pendentes() == 0; }, 30s))
        << descrever(servico.pushes(), Clock::now());
    const std::size_t depois = servico.pushes().size() + 3;
    ASSERT_TRUE(ate([&] { return servico.pushes().size() >= depois; }, 30s));
    EXPECT_EQ(servico.vezes(cancelamento), 1);
    EXPECT_EQ(servico.vezes("e:autorizacao@b.c"), 0);
    EXPECT_EQ(servico.vezes("e:cliente@b.c"), 1);
    EXPECT_EQ(servico.vezes("e:outra@b.c"), 1);
    EXPECT_EQ(pendentes(), 0);
}

// A look and a cancellation's re-arm of the same e-mail rows: the key's
// correction letter's e-mail is older than a client's e-mail of it, which
// comes first in the queue. The look, held on the row of another e-mail
// between the two (this test's lock), has the client's; the re-arm comes
// meanwhile. Both lock job rows in id order, so when the test lets go the
// look ends and the re-arm follows: no deadlock, and the client's e-mail
// goes again as the cancellation. The daemon as it was locked the look's
// rows in the queue's order and the re-arm's in id order: a deadlock
// (1213), with the push or the cancellation's e-mail its victim.
TEST_F(ServicosDaemonTest, ALookAndACancellationsRearmLockTheirRowsInOneOrder) {
    const std::string chave = autorizar(594, 1);
    const std::string outra = autorizar(595, 1);
    const QString k = QString::fromStdString(chave), o = QString::fromStdString(outra);
    const auto inserir = [&](const QString& de, const char* destinatario, int prioridade, int tipo) {
        exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                                "tipo_documento) VALUES (%1, '%2', '%3', '', '', 2, %4, %5)")
                            .arg(empresa_)
                            .arg(de, destinatario)
                            .arg(prioridade)
                            .arg(tipo));
        return scalar(main_db(), "SELECT LAST_INSERT_ID()");
    };
    inserir(k, "carta@b.c", 10, 2);  // the letter's, oldest
    inserir(k, "cliente@b.c", 9, 1);
    const QString meio = inserir(o, "meio@b.c", 9, 1);
    inserir(o, "antes1@b.c", 5, 1);  // the first look's two
    inserir(o, "antes2@b.c", 5, 1);
    exec(main_db(), "START TRANSACTION");
    exec(main_db(), "SELECT id FROM email WHERE id = " + meio + " FOR UPDATE");
    struct AoSair {
        std::function<void()> f;
        ~AoSair() { f(); }
    } soltar{[this] { exec(main_db(), "ROLLBACK"); }};

    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    ASSERT_TRUE(ate([&] { return esperando("SELECT id, idempresa, chave, destinatario") > 0; }, 60s)) << daemon_->log();
    auto cancelada = std::async(std::launch::async, [&] { return cancelar(chave); });
    EXPECT_TRUE(ate([&] { return esperando("UPDATE email SET enviado = 0") > 0; }, 60s)) << daemon_->log();
    exec(main_db(), "ROLLBACK");
    EXPECT_EQ(cancelada.get(), 135u);

    ASSERT_TRUE(ate([&] { return servico.vezes("e-cancelamento:cliente@b.c") >= 1 && pendentes() == 0; }, 30s))
        << descrever(servico.pushes(), Clock::now()) << daemon_->log();
    EXPECT_EQ(registros("Deadlock"), 0) << daemon_->log();
    EXPECT_EQ(registros("não voltou a ser pendente"), 0);
    EXPECT_EQ(servico.vezes("e-cancelamento:cliente@b.c"), 1);
    EXPECT_EQ(servico.vezes("e-carta:carta@b.c"), 1);
}

// A look and another writer of several print jobs of one key: a discard,
// whose delete takes the key's job rows, and the store of the document
// authorized again (its resolution), which makes the key's promised jobs
// due; the look takes the rows it found. The key has two print jobs, the
// older a correction letter's behind in the queue, the newer of the
// document's own kind ahead of it; this test's session holds one of the
// two rows while the writer and then the look come to it. Every writer
// takes job rows in id order, and the store only those it writes, so when
// the test lets go the writer ends and the look follows: no deadlock. The
// daemon as it was took the key's rows in their index's order (kind, then
// id), both in the discard's delete and in the store's write by key (which
// also took the rows it did not change): holding the newer row, the test
// saw the writer and the look deadlock (1213); a look that locked in the
// queue's order deadlocked with the discard holding the older.
TEST_F(ServicosDaemonTest, ALookAndAWriterOfSeveralJobsOfOneKeyLockThemInOneOrder) {
    enum Escritor { descarte, armazenamento };
    const struct {
        const char* caso;
        Escritor escritor;
        bool mais_velho;  // the test holds the older job's row, else the newer's
    } casos[] = {{"a discard, the older row held", descarte, true},
                 {"a discard, the newer row held", descarte, false},
                 {"a store, the older row held", armazenamento, true},
                 {"a store, the newer row held", armazenamento, false}};
    std::uint32_t numero = 610;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const auto nota = amostras::nota(erfb::modelo::nfe, ++numero);
        if (c.escritor == descarte) sefaz().script("NFeAutorizacao4", R"({"cstat_protocolo": 539})");
        gm::RespostaAutorizacao autorizada;
        chamar_grpc(&TOVRA::Grpc::Service::NFe::Stub::Autorizar, requisicao_autorizacao(nota), autorizada);
        ASSERT_EQ(autorizada.codigo_status(), c.escritor == descarte ? 539u : 100u) << autorizada.motivo();
        const QString k = QString::fromStdString(nota.get_chave_44_digitos());
        const auto inserir = [&](int prioridade, int tipo) {
            exec(main_db(), QString("INSERT INTO impressao (idempresa, chave, prioridade, impressora, tipo_documento, "
                                    "copias) VALUES (%1, '%2', %3, NULL, %4, 1)")
                                .arg(empresa_)
                                .arg(k)
                                .arg(prioridade)
                                .arg(tipo));
            return scalar(main_db(), "SELECT LAST_INSERT_ID()");
        };
        const QString velho = inserir(9, 2);
        const QString novo = inserir(5, 1);
        exec(main_db(), "START TRANSACTION");
        exec(main_db(), "SELECT id FROM impressao WHERE id = " + (c.mais_velho ? velho : novo) + " FOR UPDATE");
        struct AoSair {
            std::function<void()> f;
            ~AoSair() { f(); }
        } soltar{[this] { exec(main_db(), "ROLLBACK"); }};

        auto escrita = std::async(std::launch::async, [&]() -> std::string {
            if (c.escritor == armazenamento) return resolver(k.toStdString());
            gm::RequisicaoDescartarDocumento r;
            r.set_chave(k.toStdString());
            gm::RespostaDescartarDocumento resposta;
            chamar_grpc(&TOVRA::Grpc::Service::NFe::Stub::Descartar, r, resposta);
            return resposta.has_erro() ? resposta.erro().DebugString() : std::string("descartado");
        });
        // The writer waits for the row held, or, writing none of them, ends.
        ASSERT_TRUE(ate(
            [&] {
                return escrita.wait_for(0s) == std::future_status::ready || esperando("DELETE FROM impressao") > 0 ||
                       esperando("UPDATE impressao") > 0;
            },
            60s))
            << daemon_->log();
        ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
        ASSERT_TRUE(ate([&] { return esperando("SELECT id, idempresa, chave, prioridade, enviou") > 0; }, 60s))
            << daemon_->log();
        exec(main_db(), "ROLLBACK");
        EXPECT_EQ(escrita.get(), c.escritor == descarte ? "descartado" : "100/3");
        EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM impressao WHERE chave = '" + k + "'"),
                  c.escritor == descarte ? "0" : "2");
        // The push after the look that waited: the manager is past it.
        const std::size_t depois = servico.pushes().size() + 1;
        ASSERT_TRUE(ate([&] { return servico.pushes().size() >= depois; }, 30s));
        if (c.escritor == armazenamento)
            EXPECT_TRUE(ate([&] { return enviados("impressao", "enviou", k.toStdString()) == "2/2"; }, 30s));
        EXPECT_EQ(registros("Deadlock"), 0) << daemon_->log();
    }
}

// The store of an authorized document makes its promised jobs due while a
// push marks the jobs it carried as sent, its e-mails and then its print
// jobs. The push, taken whole (32 e-mails and 32 print jobs of another
// document), is held before its print jobs' write, the e-mails' rows
// locked; meanwhile a document whose authorization ended without the
// authority's answer (its e-mail and its print job promised) is settled,
// and its store makes them due. The store takes the e-mail before the
// print job, as the marking does: it waits for the marking, which, let go,
// ends; then the store ends, and the document's jobs go in a later push.
// The daemon as it was made the print job due first: the marking, let go,
// waited for the store's print row, the store for the marking's e-mail
// rows, and the server killed the store (1213): the authorization the
// authority granted was not stored, and the resolution answered an
// internal error.
TEST_F(ServicosDaemonTest, TheStoreOfAnAuthorizationAndAPushsMarkingTakeTheQueuesInOneOrder) {
    ASSERT_NO_FATAL_FAILURE(reiniciar_com_pausa("UPDATE impressao SET enviou = 1"));
    const auto nota = amostras::nota(erfb::modelo::nfe, 620);
    const std::string chave = nota.get_chave_44_digitos();
    sefaz().script("NFeAutorizacao4", R"({"derrubar": true})");
    msg::RequisicaoAutorizacaoNFe pedido;
    pedido.cnpj = cnpj();
    pedido.opcoes = 1 | 4;  // a print job and an e-mail
    pedido.notaFiscal = nota;
    const auto m = chamar(std::move(pedido));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFe>()) << m.index();
    ASSERT_EQ(enviados("impressao", "enviou", chave) + " " + enviados("email", "enviado", chave), "1/0 1/0");

    const std::string outra = autorizar(621, 1);
    guardar_emails(empresa_, outra, "lote", 32, 100);
    for (int i = 1; i <= 32; ++i) guardar_impressao(outra, i);
    ASSERT_NO_FATAL_FAILURE(pausar());
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    ASSERT_TRUE(ate([&] { return em_pausa(); }, 30s)) << daemon_->log();
    auto resolvida = std::async(std::launch::async, [&] { return resolver(chave); });
    // The store waits for the marking's e-mail rows, or ends.
    EXPECT_TRUE(
        ate([&] { return resolvida.wait_for(0s) == std::future_status::ready || esperando("UPDATE email") > 0; }, 60s));
    soltar();
    EXPECT_EQ(resolvida.get(), "100/3");
    EXPECT_EQ(scalar(main_db(),
                     "SELECT situacao FROM documento_eletronico WHERE chave = '" + QString::fromStdString(chave) + "'"),
              "4");
    EXPECT_TRUE(ate(
        [&] {
            return enviados("impressao", "enviou", chave) == "1/1" && enviados("email", "enviado", chave) == "1/1" &&
                   pendentes() == 0;
        },
        30s))
        << daemon_->log();
    EXPECT_EQ(servico.vezes(job(outra, 32)), 1);
    EXPECT_EQ(registros("Deadlock"), 0) << daemon_->log();
    EXPECT_EQ(registros("perdeu a disputa"), 0) << daemon_->log();
}

// A cancellation whose re-arm of the e-mail loses a race for its row (a
// trigger gives the deadlock's 1213, then the lock wait's 1205, by turns)
// stores it again, whole, and logs each attempt repeated: the buyer gets
// the cancellation. One that loses every race is stored after the last of
// its attempts, without its e-mail, and says so. The daemon as it was stored the cancellation without its
// e-mail at the first lost race ("não voltou a ser pendente"): the buyer
// never got it.
TEST_F(ServicosDaemonTest, ACancellationThatLosesARaceForItsEmailIsStoredAgainWithIt) {
    const struct {
        const char* caso;
        int perdidas;  // races the re-arm loses
        bool email;    // the cancellation is e-mailed
    } casos[] = {{"two races lost", 2, true}, {"every race lost", 1000, false}};
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    criar_corrida("BEFORE UPDATE ON email FOR EACH ROW IF NEW.enviado = 0");
    std::uint32_t numero = 596;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = autorizar(++numero, 1);
        const std::string comprador = "comprador" + std::to_string(numero) + "@b.c";
        exec(main_db(), QString("INSERT INTO email (idempresa, chave, destinatario, cc, cco, anexodanfe, prioridade, "
                                "tipo_documento) VALUES (%1, '%2', '%3', '', '', 2, 9, 1)")
                            .arg(empresa_)
                            .arg(QString::fromStdString(chave), QString::fromStdString(comprador)));
        ASSERT_TRUE(ate([&] { return servico.vezes("e:" + comprador) == 1 && pendentes() == 0; }, 30s));
        perder(chave, c.perdidas);
        const int antes = registros("não voltou a ser pendente");
        ASSERT_EQ(cancelar(chave), 135u);
        EXPECT_EQ(scalar(main_db(), "SELECT situacao FROM documento_eletronico WHERE chave = '" +
                                        QString::fromStdString(chave) + "'"),
                  "7");
        // The attempts that lost their race: every one when every race is lost.
        EXPECT_EQ(perdidas(), std::min(c.perdidas, TOVRA::App::Entidade::registro::kTentativasCorrida));
        // Each one repeated is logged: all but the last when every race is lost.
        const std::string repetida = "A gravação do cancelamento da nota " + chave + " perdeu a disputa";
        const int repetidas = std::min(c.perdidas, TOVRA::App::Entidade::registro::kTentativasCorrida - 1);
        EXPECT_TRUE(ate([&] { return registros(repetida) >= repetidas; }, 10s)) << daemon_->log();
        if (c.email)
            EXPECT_TRUE(ate([&] { return servico.vezes("e-cancelamento:" + comprador) == 1 && pendentes() == 0; }, 30s))
                << daemon_->log();
        else
            EXPECT_TRUE(ate([&] { return registros("não voltou a ser pendente") > antes; }, 10s)) << daemon_->log();
        const std::size_t depois = servico.pushes().size() + 3;
        ASSERT_TRUE(ate([&] { return servico.pushes().size() >= depois; }, 30s));
        EXPECT_EQ(servico.vezes("e-cancelamento:" + comprador), c.email ? 1 : 0);
        EXPECT_EQ(registros("não voltou a ser pendente") - antes, c.email ? 0 : 1) << daemon_->log();
        EXPECT_EQ(registros(repetida), repetidas);
    }
}

// A cancellation sends the buyer the cancellation: it makes the document's
// own e-mail job pending again, which goes in the cancellation list, never
// a correction letter's, whose e-mail stays sent. Here the letter's e-mail
// was queued before the buyer's; the daemon as it was re-armed the key's
// first e-mail, the letter's. A key with no e-mail of the document itself
// gets none.
TEST_F(ServicosDaemonTest, ACancellationSendsTheDocumentsEmailNotTheLetters) {
    const struct {
        const char* caso;
        bool comprador;  // an e-mail of the document, asked for after the letter
    } casos[] = {{"the letter's e-mail and the buyer's", true}, {"the letter's e-mail alone", false}};
    ServicoImpressao servico(porta(), registro(), ServicoImpressao::kLivre);
    std::uint32_t numero = 550;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = autorizar(++numero, 1);
        const std::string carta = "carta" + std::to_string(numero) + "@b.c";
        const std::string comprador = "comprador" + std::to_string(numero) + "@b.c";
        gm::RequisicaoCartaCorrecao r;
        r.set_chave(chave);
        r.set_correcao("Corrigir o endereco do destinatario para Rua Dois, 200");
        r.set_email(carta);
        r.set_cnpj(kCnpjNumero);
        r.set_sequencia(1);
        gm::RespostaCartaCorrecao resposta_carta;
        chamar_grpc(&TOVRA::Grpc::Service::NFe::Stub::CartaCorrecao, r, resposta_carta);
        ASSERT_EQ(resposta_carta.codigo_status(), 135u) << resposta_carta.DebugString();
        if (c.comprador) {
            msg::RequisicaoEnvioEmail e;
            e.cnpj = cnpj();
            e.chave = QString::fromStdString(chave);
            e.destinatario = QString::fromStdString(comprador);
            e.anexoDanfe = 1;
            const auto m = chamar(std::move(e));
            ASSERT_TRUE(m.holds<msg::RespostaEnvioEmail>()) << m.index();
            ASSERT_EQ(m.get<msg::RespostaEnvioEmail>().status, 0);
        }
        ASSERT_TRUE(ate(
            [&] {
                return servico.vezes("e-carta:" + carta) == 1 && (!c.comprador || servico.vezes("e:" + comprador) == 1) &&
                       pendentes() == 0;
            },
            30s));

        ASSERT_EQ(cancelar(chave), 135u);
        EXPECT_EQ(scalar(main_db(), QString("SELECT enviado FROM email WHERE destinatario = '%1'")
                                        .arg(QString::fromStdString(carta))),
                  "1");
        if (c.comprador)
            EXPECT_TRUE(ate([&] { return servico.vezes("e-cancelamento:" + comprador) == 1 && pendentes() == 0; },
                            30s));
        // Pushes later, the letter has not come again.
        const std::size_t depois = servico.pushes().size() + 3;
        ASSERT_TRUE(ate([&] { return servico.pushes().size() >= depois; }, 30s));
        EXPECT_EQ(servico.vezes("e-carta:" + carta), 1);
        EXPECT_EQ(pendentes(), 0);
    }
}

}  // namespace
