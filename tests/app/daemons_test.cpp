// The service daemon as a real process: start-up, the servers it runs,
// SIGTERM with clients still connected, and each start-up step that fails.
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTime>
#include <QUrl>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <tovra/grpc/service.grpc.pb.h>

#include "app/encerramento.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"

namespace {

using tovra::test::Daemon;
using tovra::test::DatabasePair;
using tovra::test::find_after;
namespace msg = TOVRA::Network::Brisel::message;

class DaemonTest : public tovra::test::DatabaseTest {};

// A socket listening on every IPv4 address, to hold a port.
class PortaOcupada {
public:
    PortaOcupada() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(fd_, 1) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            porta_ = ntohs(a.sin_port);
    }
    ~PortaOcupada() { ::close(fd_); }
    int porta() const { return porta_; }

private:
    int fd_ = -1;
    int porta_ = 0;
};

// A Brisel client that has shaken hands and then waits, holding its connection.
std::unique_ptr<TOVRA::Network::Brisel::Client> cliente_ocioso(int porta) {
    auto c = std::make_unique<TOVRA::Network::Brisel::Client>();
    EXPECT_FALSE(c->connect("127.0.0.1", std::uint16_t(porta)));
    EXPECT_FALSE(c->handshake());
    return c;
}

TEST_F(DaemonTest, ServesBothFrontEndsAndStopsOnSigtermWithClientsConnected) {
    Daemon d(DatabasePair::instance());
    ASSERT_TRUE(d.start()) << d.log();
    const std::string& inicio = d.log();
    // The start-up lines in their order; a missing canc_timer.json is created.
    std::size_t at = 0;
    for (const char* linha : {"Inicializando as dependencias...", "Iniciando servidor GRPC...",
                              "Carregando configuração de cancelamento...", "Iniciando servidor...",
                              "TOVRA iniciado com sucesso"}) {
        at = find_after(inicio, linha, at);
        EXPECT_NE(at, std::string::npos) << linha << "\n" << inicio;
    }
    QFile canc(d.config_dir() + "/canc_timer.json");
    ASSERT_TRUE(canc.open(QIODevice::ReadOnly));
    EXPECT_EQ(canc.readAll(), QByteArray("[]"));
    EXPECT_EQ(d.threads_named("tovra-io"), 4);
    EXPECT_EQ(d.threads_named("tovra-backup"), 1);
    EXPECT_EQ(d.threads_named("tovra-printer"), 1);

    // gRPC answers.
    ASSERT_NE(d.grpc_port(), 0);
    auto stub = TOVRA::Grpc::Service::Configuracao::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(d.grpc_port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    TOVRA::Grpc::Message::RequisicaoConsultarVencimentoCertificado pedido;
    pedido.set_cnpj(11222333000181ULL);
    TOVRA::Grpc::Message::RespostaConsultarVencimentoCertificado resposta;
    const grpc::Status status = stub->ConsultarVencimentoCertificado(&context, pedido, &resposta);
    EXPECT_TRUE(status.ok()) << status.error_message();

    // Brisel answers, and idle clients stay connected through the shutdown.
    ASSERT_NE(d.brisel_port(), 0);
    auto ativo = cliente_ocioso(d.brisel_port());
    TOVRA::Network::Brisel::MessageStorage reply;
    ASSERT_FALSE(ativo->call(msg::RequisicaoRecuperaEmpresas{{"11222333000181"}}, reply));
    EXPECT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>()) << reply.index();
    std::vector<std::unique_ptr<TOVRA::Network::Brisel::Client>> ociosos;
    for (int i = 0; i < 3; ++i) ociosos.push_back(cliente_ocioso(d.brisel_port()));
    auto sem_handshake = std::make_unique<TOVRA::Network::Brisel::Client>();
    ASSERT_FALSE(sem_handshake->connect("127.0.0.1", std::uint16_t(d.brisel_port())));

    // A stop and continue does not start the shutdown.
    d.signal(SIGSTOP);
    d.signal(SIGCONT);
    EXPECT_FALSE(d.wait_for("Finalizando", std::chrono::milliseconds(300)));

    EXPECT_EQ(d.terminate(), 0) << d.log();
    const std::string& fim = d.log();
    at = fim.find("TOVRA iniciado com sucesso");
    for (const char* linha : {"Finalizando servidor GRPC...", "Finalizando servidor...", "Até logo..."}) {
        at = find_after(fim, linha, at);
        EXPECT_NE(at, std::string::npos) << linha << "\n" << fim;
    }
    // The clients see their connections end.
    TOVRA::Network::Brisel::MessageStorage nada;
    ociosos[0]->setTimeout(std::chrono::seconds(5));
    EXPECT_TRUE(ociosos[0]->receive(nada));
}

// Ctrl-C in the terminal that runs it (SIGINT) stops the daemon in order,
// as SIGTERM does.
TEST_F(DaemonTest, CtrlCStopsInOrderAsSigtermDoes) {
    // From a terminal SIGINT has its default action; a test program started
    // as a background job would hand the daemon an ignored one.
    ::signal(SIGINT, SIG_DFL);
    Daemon d(DatabasePair::instance());
    ASSERT_TRUE(d.start()) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    std::size_t at = d.log().find("TOVRA iniciado com sucesso");
    for (const char* linha : {"Finalizando servidor GRPC...", "Finalizando servidor...", "Até logo..."}) {
        at = find_after(d.log(), linha, at);
        EXPECT_NE(at, std::string::npos) << linha << "\n" << d.log();
    }
}

TEST_F(DaemonTest, StartupNamesTheDatabasesAndPortsAtInformationLevel) {
    const auto& pair = DatabasePair::instance();
    Daemon d(pair);
    d.write_config("log.json", R"({"rules": {"tovra": "information"}, "backends": ["console"]})");
    ASSERT_TRUE(d.start()) << d.log();
    const auto servidor = [](const char* nome, const QUrl& url, const QString& base) {
        return "[info] tovra: Banco de dados " + std::string(nome) + " em " + url.host().toStdString() + ":" +
               std::to_string(url.port()) + " (base " + base.toStdString() + ")\n";
    };
    const std::string linhas[] = {
        servidor("principal", pair.main_url(), pair.main_name()),
        servidor("de XML", pair.xml_url(), pair.xml_name()),
        "[info] tovra: Servidor GRPC na porta " + std::to_string(d.grpc_port()) + "\n",
        "[info] tovra: Servidor Brisel na porta " + std::to_string(d.brisel_port()) + "\n",
        "[info] tovra: TOVRA iniciado com sucesso\n",
    };
    std::size_t at = 0;
    for (const auto& linha : linhas) {
        at = find_after(d.log(), linha, at);
        EXPECT_NE(at, std::string::npos) << linha << "\n" << d.log();
    }
    // Neither the login nor the password.
    EXPECT_EQ(d.log().find(pair.main_url().password().toStdString()), std::string::npos);
    EXPECT_EQ(d.terminate(), 0) << d.log();

    // Without an XML database the start goes on, with a warning that says so.
    Daemon sem_xml(pair);
    sem_xml.write_config("log.json", R"({"rules": {"tovra": "information"}, "backends": ["console"]})");
    const QUrl& url = pair.main_url();
    sem_xml.write_config("tovra.conf", "[tovra]\nhost=" + url.host().toUtf8() + "\nport=" +
                                           QByteArray::number(url.port()) + "\nuser=" + url.userName().toUtf8() +
                                           "\npassword=" + url.password().toUtf8() + "\nname=" +
                                           pair.main_name().toUtf8() + "\n");
    ASSERT_TRUE(sem_xml.start()) << sem_xml.log();
    EXPECT_NE(sem_xml.log().find("[warning] tovra: tovra.conf não tem o grupo [xml]"), std::string::npos)
        << sem_xml.log();
    EXPECT_EQ(sem_xml.terminate(), 0) << sem_xml.log();
}

// A web-service rule the daemon refuses, or a table file it cannot read, is
// in the log once start-up is over, before any document needs the table; the
// daemon still starts (the other states' documents go on).
TEST_F(DaemonTest, RefusedWebServiceTableIsLoggedAtStartup) {
    const struct {
        const char* caso;
        QByteArray arquivo;
        std::string registro;
    } casos[] = {
        {"http rule",
         R"({"regras": [{"uf": "SP", "url": "http://sp.example/ws/{servico}"},
                        {"url": "https://todos.example/ws/{servico}"}]})",
         "Regra de sefaz-webservices.json recusada para os web services"},
        {"not JSON", "{broken", "Arquivo sefaz-webservices.json recusado"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        Daemon d(DatabasePair::instance());
        d.write_config("sefaz-webservices.json", c.arquivo);
        ASSERT_TRUE(d.start()) << d.log();
        const auto registro = d.log().find(c.registro);
        EXPECT_NE(registro, std::string::npos) << d.log();
        EXPECT_LT(registro, d.log().find("TOVRA iniciado com sucesso")) << d.log();
        EXPECT_EQ(d.terminate(), 0) << d.log();
    }
}

TEST_F(DaemonTest, SixteenIoThreadsWhenTheEnvironmentSaysNothing) {
    Daemon d(DatabasePair::instance());
    d.unset_env("TOVRA_THREADS_COMUNICACAO_RECEITA");
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_EQ(d.threads_named("tovra-io"), 16);
    EXPECT_EQ(d.terminate(), 0) << d.log();
}

TEST_F(DaemonTest, BacksUpBothDatabasesAtAScheduledTime) {
    if (QTime::currentTime() < QTime(0, 1)) GTEST_SKIP() << "too close to midnight";
    const QString destino = QString::fromStdString(tovra::test::make_temp_dir("tovra-daemon-backup"));
    Daemon d(DatabasePair::instance());
    const QString horario = QTime::currentTime().addSecs(-5).toString(Qt::TextDate);
    d.write_config("backup.conf", "HORARIO=" + horario.toUtf8() + ";\nDIRETORIO=" + destino.toUtf8() + "\n");
    ASSERT_TRUE(d.start()) << d.log();
    EXPECT_TRUE(d.wait_for("feito com sucesso")) << d.log();
    const QStringList arquivos = QDir(destino).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(arquivos.size(), 1) << arquivos.join(' ').toStdString();
    EXPECT_EQ(arquivos.front(), "tovra" + QDate::currentDate().toString("ddMMyy") +
                                    QTime::fromString(horario, Qt::TextDate).toString("HHmm") + ".zip");
    EXPECT_EQ(d.terminate(), 0) << d.log();
}

// SIGTERM while a backup asked for over Brisel (request 67) waits in
// mysqldump for a table another session holds locked: its mysqldump is
// ended at once, as a scheduled one's, with no second attempt, its client
// is told that the backup was not made, and the daemon exits 0 within the
// stop's bound (the reply's grace and the release of gRPC, with a margin
// for a loaded machine); the lock alone would hold it for an hour.
TEST_F(DaemonTest, SigtermEndsABackupNowThatWaitsOnALock) {
    const QString destino = QString::fromStdString(tovra::test::make_temp_dir("tovra-daemon-backupreq"));
    Daemon d(DatabasePair::instance());
    d.write_config("backup.conf", "DIRETORIO=" + destino.toUtf8() + "\n");
    ASSERT_TRUE(d.start()) << d.log();
    TOVRA::Sql::Database sessao;
    TOVRA::Sql::Error erro;
    ASSERT_TRUE(sessao.connect(DatabasePair::instance().main_url(), erro)) << describe(erro);
    exec(sessao, "LOCK TABLES grupo WRITE");

    auto cliente = cliente_ocioso(d.brisel_port());
    constexpr auto kLimite = tovra::app::kReplyGrace + std::chrono::seconds(15);
    cliente->setTimeout(kLimite);
    ASSERT_FALSE(cliente->send(msg::RequisicaoBackup{}));
    const QString esperando = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                              DatabasePair::instance().main_name() + "' AND STATE = 'Waiting for table metadata lock'";
    for (int i = 0; i < 3000 && scalar(main_db(), esperando) != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(scalar(main_db(), esperando), "1") << d.log();

    EXPECT_EQ(d.terminate(kLimite), 0) << d.log();
    TOVRA::Network::Brisel::MessageStorage m;
    ASSERT_FALSE(cliente->receive(m)) << d.log();
    ASSERT_TRUE(m.holds<msg::RespostaBackup>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaBackup>().status, 2);
    EXPECT_EQ(m.get<msg::RespostaBackup>().mensagem.toStdString(),
              "Não foi possível executar o backup do banco principal");
    EXPECT_TRUE(QDir(destino).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_NE(d.log().find("Dump de " + DatabasePair::instance().main_name().toStdString() +
                           " interrompido: o servidor está sendo finalizado"),
              std::string::npos)
        << d.log();
}

// The daemon's threads hold SIGTERM and SIGINT blocked from its first
// instruction; mysqldump, which a backup runs, does not inherit the block,
// and stops on SIGTERM as any program (a mysqldump first on PATH writes the
// signals blocked in it; bash keeps the mask it is given).
TEST_F(DaemonTest, MysqldumpDoesNotInheritTheBlockedStopSignals) {
    if (QTime::currentTime() < QTime(0, 1)) GTEST_SKIP() << "too close to midnight";
    const QString bin = QString::fromStdString(tovra::test::make_temp_dir("tovra-daemon-bin"));
    const QString registro = bin + "/sigblk";
    QFile falso(bin + "/mysqldump");
    ASSERT_TRUE(falso.open(QIODevice::WriteOnly));
    falso.write("#!/bin/bash\ngrep SigBlk /proc/$$/status >\"" + registro.toUtf8() + ".tmp\"\n" + "mv \"" +
                registro.toUtf8() + ".tmp\" \"" + registro.toUtf8() + "\"\nexit 2\n");
    falso.close();
    ASSERT_TRUE(falso.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString destino = QString::fromStdString(tovra::test::make_temp_dir("tovra-daemon-backup"));
    Daemon d(DatabasePair::instance());
    const QString horario = QTime::currentTime().addSecs(-5).toString(Qt::TextDate);
    d.write_config("backup.conf", "HORARIO=" + horario.toUtf8() + ";\nDIRETORIO=" + destino.toUtf8() + "\n");
    d.set_env("PATH", bin + ":" + qEnvironmentVariable("PATH"));
    ASSERT_TRUE(d.start()) << d.log();
    for (int i = 0; i < 300 && !QFile::exists(registro); ++i) QThread::msleep(100);
    QFile linha(registro);
    ASSERT_TRUE(linha.open(QIODevice::ReadOnly)) << d.log();
    const QByteArray texto = linha.readAll().trimmed();  // "SigBlk:\t0000000000004002"
    bool ok = false;
    const qulonglong bloqueados = texto.mid(texto.indexOf('\t') + 1).toULongLong(&ok, 16);
    ASSERT_TRUE(ok) << texto.toStdString();
    EXPECT_EQ(bloqueados & ((1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1))), 0u) << texto.toStdString();
    EXPECT_EQ(d.terminate(), 0) << d.log();
}

TEST_F(DaemonTest, PushesPendingJobsToARegisteredPrintService) {
    exec(main_db(), "INSERT INTO grupo (id, codigo, nome) VALUES (1, 1, 'g')");
    exec(main_db(), "INSERT INTO empresa (id, idgrupo, cnpj, uf) VALUES (1, 1, '11222333000181', 'SP')");
    exec(main_db(), "INSERT INTO configuracao (idempresa, modo_emissao, versao_documento, ambiente) VALUES (1, 1, 2, 2)");
    const QString chave = "35261211222333000181550010000000011000000017";
    exec(main_db(), "INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, codigo_numerico_interno, "
                    "tipo_emissao, situacao, chave, data_emissao) VALUES (1, 55, 1, 1, 1, 1, 4, '" + chave +
                        "', '2026-12-12 10:00:00')");
    exec(main_db(), "INSERT INTO impressao (idempresa, chave, tipo_documento) VALUES (1, '" + chave + "', 1)");

    // The daemon's own cycle of 10 seconds.
    Daemon d(DatabasePair::instance());
    d.unset_env("TOVRA_INTERVALO_PRINTERMANAGER_MS");
    ASSERT_TRUE(d.start()) << d.log();
    TOVRA::Network::Brisel::Client c;
    ASSERT_FALSE(c.connect("127.0.0.1", std::uint16_t(d.brisel_port())));
    ASSERT_FALSE(c.handshake());
    tovra::core::cnpj empresa;
    ASSERT_TRUE(empresa.set_cnpj(std::string_view("11222333000181")));
    ASSERT_FALSE(c.send(msg::RequisicaoConectarPrintService{{empresa}, {}, true, true}));
    c.setTimeout(std::chrono::seconds(30));
    TOVRA::Network::Brisel::MessageStorage m;
    ASSERT_FALSE(c.receive(m));
    ASSERT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>()) << m.index();
    const auto& push = m.get<msg::RespostaConectarPrintServiceConcluido>();
    ASSERT_EQ(push.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(push.impressoesAutorizacao[0].chave, chave);
    const auto primeiro = std::chrono::steady_clock::now();
    EXPECT_TRUE(d.wait_for("Processo conluído com sucesso.")) << d.log();
    EXPECT_EQ(scalar(main_db(), "SELECT enviou FROM impressao"), "1");
    // The next push, with nothing left to print, a cycle later.
    ASSERT_FALSE(c.receive(m));
    ASSERT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>()) << m.index();
    EXPECT_TRUE(m.get<msg::RespostaConectarPrintServiceConcluido>().impressoesAutorizacao.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - primeiro, std::chrono::milliseconds(9500));
    // Shutdown with the print service still registered.
    EXPECT_EQ(d.terminate(), 0) << d.log();
}

struct Falha {
    const char* nome;
    std::vector<std::string> esperado;  // texts of the log, in this order
};

TEST_F(DaemonTest, EachFailedStartupStepExitsOneWithItsRecord) {
    PortaOcupada ocupada;
    ASSERT_NE(ocupada.porta(), 0);
    const QString porta = QString::number(ocupada.porta());
    const std::string n = porta.toStdString();

    struct Caso {
        Falha falha;
        std::function<void(Daemon&)> preparar;
    };
    const Caso casos[] = {
        {{"proxy.conf malformed", {"Obtendo configurações de proxy...", "não possui um formato valido"}},
         [](Daemon& d) { d.write_config("proxy.conf", "SERVIDOR=proxy.local\n[broken\n"); }},
        {{"bad thread count", {"Inicializando as dependencias...", "TOVRA_THREADS_COMUNICACAO_RECEITA"}},
         [](Daemon& d) { d.set_env("TOVRA_THREADS_COMUNICACAO_RECEITA", "muitas"); }},
        {{"no tovra.conf", {"Conectando ao banco de dados...", "tovra.conf"}},
         [](Daemon& d) { d.write_config("tovra.conf", QByteArray()); }},
        {{"database unreachable", {"Conectando ao banco de dados...", "Falha ao obter a versão do banco de dados"}},
         [](Daemon& d) {
             // Nothing listens on port 1 of the loopback: the connect is refused at once.
             d.write_config("tovra.conf", "[tovra]\nhost=127.0.0.1\nport=1\nuser=u\npassword=p\nname=tovra\n");
         }},
        {{"schema version 7", {"Conectando ao banco de dados...", "Versão do banco: 7, versão esperada: 9"}},
         [this](Daemon&) { exec(main_db(), "UPDATE meta_informacoes SET versao_bd = 7"); }},
        // Each front-end names the port it cannot use, and why.
        {{"gRPC port taken",
          {"Iniciando servidor GRPC...", "Não foi possível escutar em 0.0.0.0:" + n + ": Address already in use",
           "Erro ao iniciar o servidor GRPC na porta " + n}},
         [&](Daemon& d) { d.set_env("TOVRA_PORTA_GRPC", porta); }},
        {{"canc_timer.json malformed",
          {"Carregando configuração de cancelamento...", "tovra.cancserverservice",
           "Não foi possivel carregar configurações de cancelamento", "Formato do json inválido"}},
         [](Daemon& d) { d.write_config("canc_timer.json", "{broken"); }},
        {{"canc_timer.json unreadable", {"Não foi possivel carregar configurações de cancelamento"}},
         [](Daemon& d) { QDir(d.config_dir()).mkdir("canc_timer.json"); }},
        {{"Brisel port taken",
          {"Iniciando servidor...", "tovra.brisel.server",
           "Falha ao iniciar o servidor na porta " + n + " (bind): Address already in use"}},
         [&](Daemon& d) { d.set_env("TOVRA_PORTA_BRISEL", porta); }},
    };
    for (const auto& c : casos) {
        Daemon d(DatabasePair::instance());
        c.preparar(d);
        d.launch();
        EXPECT_EQ(d.wait_exit(), 1) << c.falha.nome << "\n" << d.log();
        const std::string& log = d.log();
        std::size_t at = 0;
        for (const auto& texto : c.falha.esperado) {
            at = find_after(log, texto, at);
            EXPECT_NE(at, std::string::npos) << c.falha.nome << ": " << texto << "\n" << log;
        }
        EXPECT_EQ(log.find("TOVRA iniciado com sucesso"), std::string::npos) << c.falha.nome;
        exec(main_db(), "UPDATE meta_informacoes SET versao_bd = 9");
    }
}

// SIGTERM during start-up ends it in order, with exit code 0, in both
// programs: the step under way runs to its end or to its own bound, no later
// step begins, and the last record is "Até logo...". The steps held here: the
// connect to a main database that takes the connection and never answers
// (its bound, the connect time-out of 10 s), and the read of a
// canc_timer.json that is a FIFO no one has written yet, once the gRPC server
// has started (it ends when the test writes the file after the signal).
TEST_F(DaemonTest, SigtermDuringStartupEndsInOrderWithExitZero) {
    PortaOcupada mudo;  // listens, and never accepts nor answers
    ASSERT_NE(mudo.porta(), 0);
    const QByteArray banco_mudo = "[tovra]\nhost=127.0.0.1\nport=" + QByteArray::number(mudo.porta()) +
                                  "\nuser=u\npassword=p\nname=tovra\n";
    const auto fifo = [](Daemon& d) { return (d.config_dir() + "/canc_timer.json").toStdString(); };
    const struct {
        const char* nome;
        const char* programa;
        std::function<void(Daemon&)> preparar;
        std::string etapa;  // the record of the step the signal comes in
        std::function<void(Daemon&)> depois_do_sinal;
        std::vector<std::string> esperado;  // records after it, in this order
        std::string seguinte;               // a record of the next step, never reached
    } casos[] = {
        {"database that never answers",
         "tovra",
         [&](Daemon& d) { d.write_config("tovra.conf", banco_mudo); },
         "Conectando ao banco de dados...",
         [](Daemon&) {},
         {"Falha ao obter a versão do banco de dados", "Parada pedida durante a inicialização",
          "Finalizando servidor...", "Até logo..."},
         "Iniciando servidor GRPC..."},
        {"tovra-canc: database that never answers",
         "tovra-canc",
         [&](Daemon& d) { d.write_config("tovra.conf", banco_mudo); },
         "Conectando ao banco de dados...",
         [](Daemon&) {},
         {"Falha ao obter a versão do banco de dados", "Parada pedida durante a inicialização",
          "Finalizando o TOVRACanc", "Até logo..."},
         "Iniciando serviço de cancelamento..."},
        {"canc_timer.json not yet written",
         "tovra",
         [&](Daemon& d) { ASSERT_EQ(::mkfifo(fifo(d).c_str(), 0600), 0); },
         "Carregando configuração de cancelamento...",
         [&](Daemon& d) {
             // A writer that does not wait opens once the daemon waits in its
             // open for reading, which may come a moment after its record.
             int fd = -1;
             for (int i = 0; i < 3000 && fd < 0; ++i) {
                 fd = ::open(fifo(d).c_str(), O_WRONLY | O_NONBLOCK);
                 if (fd < 0) QThread::msleep(10);
             }
             ASSERT_GE(fd, 0) << d.log();
             EXPECT_EQ(::write(fd, "[]", 2), 2);
             ::close(fd);
         },
         {"Parada pedida durante a inicialização", "Finalizando servidor...", "Até logo..."},
         "Servidor Brisel na porta"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        Daemon d(DatabasePair::instance());
        if (std::string(c.programa) == "tovra-canc")
            d.set_program(QFileInfo(Daemon::executable()).path() + "/" + c.programa);
        c.preparar(d);
        d.launch();
        ASSERT_TRUE(d.wait_for(c.etapa)) << d.log();
        d.signal(SIGTERM);
        c.depois_do_sinal(d);
        // The database's bound, 10 s, and a wide margin for a loaded machine.
        EXPECT_EQ(d.wait_exit(std::chrono::seconds(40)), 0) << d.log();
        const std::string& log = d.log();
        std::size_t at = log.find(c.etapa);
        for (const auto& texto : c.esperado) {
            at = find_after(log, texto, at);
            EXPECT_NE(at, std::string::npos) << texto << "\n" << log;
        }
        EXPECT_EQ(log.find(c.seguinte), std::string::npos) << log;
        // "Até logo..." is the last line.
        EXPECT_EQ(log.find('\n', log.rfind("Até logo...")), log.size() - 1) << log;
    }
}

// A thread start that fails (support/falhathread makes the Nth std::thread
// of the daemon fail as a full system does): the record says which thread,
// what had started is taken down and joined, and the daemon exits 1. With the
// tests' 4 I/O threads the daemon starts, in order, the 8 gRPC threads (1-8),
// the print-service manager (9), 4 Brisel workers (10-13), 4 I/O threads
// (14-17) and the backup worker (18).
TEST_F(DaemonTest, AThreadThatCannotStartStopsStartupWithExitOne) {
    const char* biblioteca = std::getenv("TOVRA_FALHA_THREAD_LIB");
    ASSERT_NE(biblioteca, nullptr) << "TOVRA_FALHA_THREAD_LIB is set by CTest";
    const struct {
        int thread;
        std::vector<std::string> esperado;  // texts of the log, in this order
    } casos[] = {
        {1,
         {"tovra.grpc.error",
          "Falha ao iniciar a thread de atendimento GRPC 1 de 8: ", "Erro ao iniciar o servidor GRPC"}},
        {8, {"Falha ao iniciar a thread de atendimento GRPC 8 de 8: ", "Erro ao iniciar o servidor GRPC"}},
        {9, {"tovra.printermanager", "Falha ao iniciar a thread do gerenciador de impressão: "}},
        {11, {"tovra.brisel.server", "Falha ao iniciar a thread de processamento 2 de 4: "}},
        {14, {"Servidor Brisel na porta", "tovra.brisel.server", "Falha ao iniciar a thread de comunicação 1 de 4: "}},
        {17, {"Falha ao iniciar a thread de comunicação 4 de 4: "}},
        {18, {"tovra.backup", "Falha ao iniciar a thread de backup: "}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE("thread " + std::to_string(c.thread));
        Daemon d(DatabasePair::instance());
        d.set_env("LD_PRELOAD", biblioteca);
        d.set_env("TOVRA_FALHAR_THREAD", QString::number(c.thread));
        d.launch();
        EXPECT_EQ(d.wait_exit(), 1) << d.log();
        const std::string& log = d.log();
        // The failure came from the library, at that start.
        std::size_t at = log.find("falhathread: a thread " + std::to_string(c.thread) + " não foi iniciada");
        EXPECT_NE(at, std::string::npos) << log;
        at = 0;
        for (const auto& texto : c.esperado) {
            at = find_after(log, texto, at);
            EXPECT_NE(at, std::string::npos) << texto << "\n" << log;
        }
        EXPECT_EQ(log.find("TOVRA iniciado com sucesso"), std::string::npos) << log;
    }
}

// OpenSSL's providers go in at start-up, before any thread serves a
// request, in the service daemon and in tovra-canc: loaded on the first
// certificate instead, beside a thread that is hashing a QR code, they made
// its SHA-1 fail. The legacy provider is a module of its own, mapped once
// loaded; nothing here opens a certificate.
TEST_F(DaemonTest, BothProgramsLoadOpenSslProvidersAtStartup) {
    for (const char* programa : {"tovra", "tovra-canc"}) {
        SCOPED_TRACE(programa);
        Daemon d(DatabasePair::instance());
        const bool canc = std::string(programa) == "tovra-canc";
        if (canc) d.set_program(QFileInfo(Daemon::executable()).path() + "/" + programa);
        d.launch();
        ASSERT_TRUE(d.wait_for(canc ? "TOVRACanc Iniciado com sucesso" : "TOVRA iniciado com sucesso")) << d.log();
        QFile mapas(QString("/proc/%1/maps").arg(d.pid()));
        ASSERT_TRUE(mapas.open(QIODevice::ReadOnly));
        EXPECT_TRUE(mapas.readAll().contains("ossl-modules/legacy.so")) << d.log();
        EXPECT_EQ(d.terminate(), 0) << d.log();
    }
}

// Without OpenSSL's default provider nothing can be hashed, signed or sent:
// each program stops at its dependencies and says so. Without the legacy
// provider it starts, as before; only the old certificates that need it
// fail (support/falhacripto refuses the load of the provider named).
TEST_F(DaemonTest, ProviderThatCannotBeLoadedAtStartup) {
    const char* biblioteca = std::getenv("TOVRA_FALHA_CRIPTO_LIB");
    ASSERT_NE(biblioteca, nullptr) << "TOVRA_FALHA_CRIPTO_LIB is set by CTest";
    for (const char* programa : {"tovra", "tovra-canc"}) {
        SCOPED_TRACE(programa);
        const bool canc = std::string(programa) == "tovra-canc";
        for (const char* provedor : {"default", "legacy"}) {
            SCOPED_TRACE(provedor);
            Daemon d(DatabasePair::instance());
            if (canc) d.set_program(QFileInfo(Daemon::executable()).path() + "/" + programa);
            d.set_env("LD_PRELOAD", biblioteca);
            d.set_env("TOVRA_FALHAR_PROVEDOR", provedor);
            d.launch();
            const std::string recusa = std::string("falhacripto: o provedor ") + provedor + " não foi carregado";
            if (std::string(provedor) == "legacy") {
                EXPECT_TRUE(d.wait_for(canc ? "TOVRACanc Iniciado com sucesso" : "TOVRA iniciado com sucesso"))
                    << d.log();
                EXPECT_NE(d.log().find(recusa), std::string::npos) << d.log();
                EXPECT_EQ(d.terminate(), 0) << d.log();
                continue;
            }
            EXPECT_EQ(d.wait_exit(), 1) << d.log();
            const std::string& log = d.log();
            std::size_t at = 0;
            for (const std::string texto : {recusa, std::string("Erro ao inicializar as dependencias"),
                                            std::string("Não foi possível inicializar uma biblioteca"),
                                            std::string("OpenSSL: provedor default")}) {
                at = find_after(log, texto, at);
                EXPECT_NE(at, std::string::npos) << texto << "\n" << log;
            }
            EXPECT_EQ(log.find("Conectando ao banco de dados"), std::string::npos) << log;
        }
    }
}

// A relative TMPDIR names a folder of the one the program was started in,
// in the foreground and detached (--daemon, sysv) alike: the private folder,
// which the start makes (for the backups' leftovers), lies there. Detached,
// TMPDIR was read against "/": "reltmp" warned and fell back to /tmp, and
// "." made the private folder at the filesystem root.
TEST_F(DaemonTest, ARelativeTmpdirIsAFolderOfTheStartingOneDetachedOrNot) {
    struct Caso {
        const char* tmpdir;
        bool destacado;
    };
    for (const Caso& c : {Caso{"reltmp", false}, Caso{"reltmp", true}, Caso{".", true}}) {
        SCOPED_TRACE(std::string(c.tmpdir) + (c.destacado ? " detached" : " in the foreground"));
        Daemon d(DatabasePair::instance());
        const QString inicio = QString::fromStdString(tovra::test::make_temp_dir("tovra-tmpdir-relativo"));
        ASSERT_TRUE(QDir().mkpath(inicio + "/reltmp"));
        const QString resumo = QString::fromLatin1(
            QCryptographicHash::hash(QFileInfo(d.config_dir()).canonicalFilePath().toUtf8(), QCryptographicHash::Sha256)
                .toHex()
                .left(16));
        const QString nome = "tovra-" + QString::number(::geteuid()) + "-" + resumo;
        const QString esperada = QDir(inicio + "/" + c.tmpdir).canonicalPath() + "/" + nome;
        d.set_working_dir(inicio);
        d.set_env("TMPDIR", c.tmpdir);
        const std::string aviso = "A pasta temporária de TMPDIR";
        if (!c.destacado) {
            ASSERT_TRUE(d.start()) << d.log();
            EXPECT_TRUE(QFileInfo(esperada + "/backup").isDir()) << esperada.toStdString();
            EXPECT_EQ(d.log().find(aviso), std::string::npos) << d.log();
            EXPECT_EQ(d.terminate(), 0) << d.log();
            continue;
        }
        const QString arquivo_log = inicio + "/tovra.log";
        d.write_config("log.json",
                       R"({"rules": {"tovra": "debug"}, "backends": ["file:)" + arquivo_log.toUtf8() + "\"]}");
        d.set_env("TOVRA_DAEMON_TYPE", "sysv");
        EXPECT_EQ(d.run({"--daemon"}), 0);  // the foreground parent leaves at once
        std::string log;
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log.find("TOVRA iniciado com sucesso") == std::string::npos &&
               log.find("Até logo...") == std::string::npos && std::chrono::steady_clock::now() < fim) {
            QThread::msleep(50);
            QFile f(arquivo_log);
            if (f.open(QIODevice::ReadOnly)) log = f.readAll().toStdString();
        }
        const pid_t pid = pid_t(tovra::test::process_of_config(d.config_dir()));
        const bool na_raiz = QFileInfo::exists("/" + nome);
        if (na_raiz) QDir("/" + nome).removeRecursively();
        EXPECT_TRUE(QFileInfo(esperada + "/backup").isDir()) << esperada.toStdString() << "\n" << log;
        EXPECT_FALSE(na_raiz);
        EXPECT_EQ(log.find(aviso), std::string::npos) << log;
        ASSERT_GT(pid, 0) << log;
        ::kill(pid, SIGTERM);
        while (!tovra::test::process_ended(pid) && std::chrono::steady_clock::now() < fim + std::chrono::seconds(30))
            QThread::msleep(50);
        EXPECT_TRUE(tovra::test::process_ended(pid)) << "the detached daemon did not end";
    }
}

}  // namespace
