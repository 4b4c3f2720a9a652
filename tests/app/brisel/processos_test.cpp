// The document query by key (1) and the company list (26), end to end: a
// real client, the daemon's server and loop, the real database.

#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <QString>
#include <QUrl>

#include <tovra/network/brisel/message.h>

#include "app/brisel/workerpool.h"
#include "app/printermanager/printermanager.h"
#include "harness.h"
#include "support/database.h"

namespace brisel_test {
namespace {

namespace msg = TOVRA::Network::Brisel::message;

const char* const kChave = "35261211222333000181550010000000071000000071";

class ProcessosTest : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        loop_.startServer();
        client_ = loop_.connect();
        exec(main_db(), "INSERT INTO grupo (id, codigo, nome) VALUES (1, 7, 'g')");
    }

    // A company; email NULL when none is given.
    void empresa(int id, const char* cnpj, const char* razao, const char* email) {
        exec(main_db(), QString("INSERT INTO empresa (id, idgrupo, cnpj, razao_social, uf, email) "
                                "VALUES (%1, 1, '%2', '%3', 'SP', %4)")
                            .arg(id)
                            .arg(cnpj, QString::fromUtf8(razao), email ? QString("'%1'").arg(email) : "NULL"));
    }

    MessageStorage call(MessageStorage request) {
        MessageStorage reply;
        EXPECT_FALSE(client_->send(request));
        EXPECT_FALSE(client_->receive(reply));
        return reply;
    }

    BriselLoop loop_;
    std::unique_ptr<Client> client_;
};

msg::RequisicaoConsultaDocumentoEletronico porChave(const QString& chave) {
    msg::RequisicaoConsultaDocumentoEletronico r;
    r.chave = chave;
    return r;
}

TEST_F(ProcessosTest, DocumentByKeyCarriesItsStoredData) {
    empresa(1, "11222333000181", "Loja", nullptr);
    // Authorized (stored situation 4, flag 8), never cancelled; another
    // company's document is found all the same: no company enters the search.
    exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                            "codigo_numerico_interno, tipo_emissao, situacao, chave, data_emissao, data_autorizacao, "
                            "protocolo_autorizacao, motivo) VALUES (1, 55, 1, 7, 10, 1, 4, '%1', "
                            "'2026-12-10 09:15:00', '2026-12-10 09:16:00', '135260000012345', "
                            "'Autorizado o uso da NF-e')")
                        .arg(kChave));
    MessageStorage reply = call(MessageStorage(porChave(kChave)));
    ASSERT_TRUE(reply.holds<msg::RespostaConsultaDocumentoEletronicoConcluido>());
    const auto& d = reply.get<msg::RespostaConsultaDocumentoEletronicoConcluido>().documento;
    EXPECT_EQ(d.numero, 7u);
    EXPECT_EQ(d.serie, 1u);
    EXPECT_EQ(d.situacao, 3u);
    EXPECT_EQ(d.dataEmissao, QDate(2026, 12, 10));
    EXPECT_EQ(d.dataAutorizacao, QDate(2026, 12, 10));
    EXPECT_EQ(d.protocoloAutorizacao, "135260000012345");
    EXPECT_TRUE(d.dataCancelamento.isNull());
    EXPECT_TRUE(d.protocoloCancelamento.isEmpty());
    EXPECT_EQ(d.motivo, "Autorizado o uso da NF-e");
    EXPECT_TRUE(d.chave.isEmpty());

    exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 7, data_cancelamento = '2026-12-11 08:00:00', "
                            "protocolo_cancelamento = '135260000099999' WHERE chave = '%1'")
                        .arg(kChave));
    reply = call(MessageStorage(porChave(kChave)));
    const auto& c = reply.get<msg::RespostaConsultaDocumentoEletronicoConcluido>().documento;
    EXPECT_EQ(c.situacao, 6u);
    EXPECT_EQ(c.dataCancelamento, QDate(2026, 12, 11));
    EXPECT_EQ(c.protocoloCancelamento, "135260000099999");
}

TEST_F(ProcessosTest, UnknownKeyGetsAnEmptyRecordNotAFailure) {
    // Quotes and wildcards are only a key that matches nothing.
    for (const char* chave : {"00000000000000000000000000000000000000000000", "' OR '1'='1", "%", ""}) {
        MessageStorage reply = call(MessageStorage(porChave(QString::fromUtf8(chave))));
        ASSERT_TRUE(reply.holds<msg::RespostaConsultaDocumentoEletronicoConcluido>()) << chave;
        const auto& d = reply.get<msg::RespostaConsultaDocumentoEletronicoConcluido>().documento;
        EXPECT_EQ(d.numero, 0u);
        EXPECT_TRUE(d.dataEmissao.isNull());
    }
}

// With the database out of reach the query by key says so, with the key;
// the company list cannot tell that from unknown companies.
TEST_F(ProcessosTest, AnUnreachableDatabaseIsAnsweredNotFatal) {
    QUrl nowhere = tovra::test::DatabasePair::instance().main_url();
    nowhere.setPort(1);  // the I/O threads of this test open their connections only now
    tovra::app::database::set_tovra_database_url(nowhere);

    MessageStorage reply = call(MessageStorage(porChave(kChave)));
    ASSERT_TRUE(reply.holds<msg::RespostaConsultaDocumentoEletronico>());
    const auto& falha = reply.get<msg::RespostaConsultaDocumentoEletronico>();
    EXPECT_EQ(falha.status, 0);
    EXPECT_EQ(falha.mensagem, QString("Falha ao obter os dados do documento eletronico :'%1'").arg(kChave));

    msg::RequisicaoRecuperaEmpresas request;
    request.cnpjs = {"11222333000181"};
    reply = call(MessageStorage(std::move(request)));
    ASSERT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
    EXPECT_TRUE(reply.get<msg::RespostaRecuperaEmpresas>().empresas.empty());
}

TEST_F(ProcessosTest, CompanyListHasTheRegisteredOnesOnly) {
    empresa(1, "11222333000181", "Padaria São João", "contato@padaria.example");
    empresa(2, "11444777000161", "Mercado", nullptr);
    msg::RequisicaoRecuperaEmpresas request;
    request.cnpjs = {"11222333000181", "99999999000191", "11444777000161", "11222333000181", "') OR 1=1 -- "};
    MessageStorage reply = call(MessageStorage(std::move(request)));
    ASSERT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
    auto empresas = reply.get<msg::RespostaRecuperaEmpresas>().empresas;
    ASSERT_EQ(empresas.size(), 2u);
    std::sort(empresas.begin(), empresas.end(), [](auto& a, auto& b) { return a.cnpj < b.cnpj; });
    EXPECT_EQ(empresas[0].cnpj.to_string(), "11222333000181");
    EXPECT_EQ(empresas[0].razaoSocial, QString::fromUtf8("Padaria São João"));
    EXPECT_EQ(empresas[0].email, "contato@padaria.example");
    EXPECT_FALSE(empresas[0].uf.has_value());
    EXPECT_EQ(empresas[1].email, "");  // NULL column

    // A list longer than one statement may hold: every registered company
    // is found, and one asked at both ends still comes once.
    request.cnpjs.clear();
    for (int i = 0; i < 70000; ++i) request.cnpjs.push_back(QString::number(90000000000000ll + i));
    request.cnpjs.front() = "11222333000181";
    request.cnpjs[50000] = "11444777000161";
    request.cnpjs.back() = "11222333000181";
    reply = call(MessageStorage(std::move(request)));
    ASSERT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
    EXPECT_EQ(reply.get<msg::RespostaRecuperaEmpresas>().empresas.size(), 2u);

    // An empty list is answered too, and the connection goes on.
    reply = call(MessageStorage(msg::RequisicaoRecuperaEmpresas{}));
    ASSERT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
    EXPECT_TRUE(reply.get<msg::RespostaRecuperaEmpresas>().empresas.empty());
}

// The print-service manager running its cycles for the length of a test.
class GerenciadorEmExecucao {
public:
    explicit GerenciadorEmExecucao(std::chrono::milliseconds intervalo) {
        auto& gerenciador = tovra::app::printer_manager::instance();
        gerenciador.set_intervalo(intervalo);
        ciclo_ = std::thread([&gerenciador] { gerenciador.executar(); });
    }
    ~GerenciadorEmExecucao() {
        tovra::app::printer_manager::instance().parar();
        ciclo_.join();
    }
    bool executando() { return tovra::app::printer_manager::instance().aguardar_execucao(std::chrono::seconds(5)); }

private:
    std::thread ciclo_;
};

// The registration (17) gets no reply of its own and the connection reads
// nothing more until the print-service manager's first push: a request
// written right behind it is answered after that push, not before.
TEST_F(ProcessosTest, ARequestBehindTheRegistrationWaitsForTheFirstPush) {
    GerenciadorEmExecucao gerenciador(std::chrono::milliseconds(300));
    ASSERT_TRUE(gerenciador.executando());

    ASSERT_FALSE(client_->send(msg::RequisicaoConectarPrintService{}));
    ASSERT_FALSE(client_->send(msg::RequisicaoRecuperaEmpresas{}));
    MessageStorage primeira, segunda;
    ASSERT_FALSE(client_->receive(primeira));
    ASSERT_FALSE(client_->receive(segunda));
    EXPECT_TRUE(primeira.holds<msg::RespostaConectarPrintServiceConcluido>()) << primeira.index();
    EXPECT_TRUE(segunda.holds<msg::RespostaRecuperaEmpresas>()) << segunda.index();
}

// Holds the workers of the test's pool with jobs that wait for release();
// released at the latest when it goes. The jobs queued behind the held ones
// may run after it has gone (the pool runs its queue to the end when it
// stops), so they share what they touch instead of reaching into it.
class Retencao {
public:
    // Holds `trabalhadores` workers and fills `fila` places of the queue.
    Retencao(std::size_t trabalhadores, std::size_t fila) : estado_(std::make_shared<Estado>()) {
        auto& pool = TOVRA::App::Brisel::WorkerPool::instance();
        for (std::size_t i = 0; i < trabalhadores + fila; ++i) {
            EXPECT_TRUE(pool.submit([estado = estado_] {
                ++estado->rodando;
                estado->solto.wait();
            }));
        }
        EXPECT_TRUE(eventually([&] { return estado_->rodando.load() == trabalhadores; }));
    }
    ~Retencao() { release(); }
    void release() {
        if (!soltou_) estado_->soltar.set_value();
        soltou_ = true;
    }

private:
    struct Estado {
        std::promise<void> soltar;
        std::shared_future<void> solto = soltar.get_future().share();
        std::atomic<std::size_t> rodando{0};
    };
    std::shared_ptr<Estado> estado_;
    bool soltou_ = false;
};

// With every worker held and the queue full, a long request (the backup)
// gets its busy reply at once; a short request on another connection is
// answered and a registered print service still gets its pushes.
TEST_F(ProcessosTest, WithEveryWorkerHeldTheOtherConnectionsAreServed) {
    GerenciadorEmExecucao gerenciador(std::chrono::milliseconds(100));
    ASSERT_TRUE(gerenciador.executando());

    Retencao retencao(BriselLoop::kWorkers, BriselLoop::kWaiting);
    auto impressao = loop_.connect();
    ASSERT_FALSE(impressao->send(msg::RequisicaoConectarPrintService{}));

    MessageStorage reply = call(MessageStorage(msg::RequisicaoBackup{}));
    ASSERT_TRUE(reply.holds<msg::RespostaBackup>()) << reply.index();
    EXPECT_EQ(reply.get<msg::RespostaBackup>().status, 2);
    EXPECT_EQ(reply.get<msg::RespostaBackup>().mensagem.toStdString(),
              "Servidor ocupado: todas as threads de processamento estão em uso. Tente novamente");

    auto outro = loop_.connect();
    MessageStorage empresas;
    ASSERT_FALSE(outro->call(msg::RequisicaoRecuperaEmpresas{}, empresas));
    EXPECT_TRUE(empresas.holds<msg::RespostaRecuperaEmpresas>()) << empresas.index();

    for (int i = 0; i < 2; ++i) {
        MessageStorage push;
        ASSERT_FALSE(impressao->receive(push));
        EXPECT_TRUE(push.holds<msg::RespostaConectarPrintServiceConcluido>()) << push.index();
    }
}

// A long request waits for a worker; the connection reads the request
// written behind it only once the worker's reply has been written.
TEST_F(ProcessosTest, TheNextRequestIsReadAfterTheWorkersReply) {
    Retencao retencao(BriselLoop::kWorkers, 0);
    ASSERT_FALSE(client_->send(msg::RequisicaoBackup{}));
    ASSERT_FALSE(client_->send(msg::RequisicaoRecuperaEmpresas{}));
    client_->setTimeout(std::chrono::milliseconds(300));
    MessageStorage primeira, segunda;
    EXPECT_EQ(client_->receive(primeira).value(), ETIMEDOUT);  // the backup waits for a worker

    retencao.release();
    client_->setTimeout(std::chrono::seconds(30));
    ASSERT_FALSE(client_->receive(primeira));
    ASSERT_FALSE(client_->receive(segunda));
    EXPECT_TRUE(primeira.holds<msg::RespostaBackup>()) << primeira.index();
    EXPECT_TRUE(segunda.holds<msg::RespostaRecuperaEmpresas>()) << segunda.index();
}

}  // namespace
}  // namespace brisel_test
