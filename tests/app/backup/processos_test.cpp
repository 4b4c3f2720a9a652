// The backup requests over a real Brisel connection: a new schedule in
// "backup.conf" and a backup now with the real mysqldump.
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTime>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include <lumo/log/v0/log.h>

#include "app/brisel/server.h"
#include "app/brisel/workerpool.h"
#include "dumpparcial.h"
#include "support/database.h"
#include "support/paths.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::Network::Brisel::Client;
using TOVRA::Network::Brisel::MessageStorage;
using tovra::test::DatabasePair;

// Each test gets its own configuration and destination folders and its own server, which runs in
// this process on contexto_ and is reached through a real socket. A test writes tovra.conf, stores
// the folder with configurar(), and then backup() returns the reply's status and text, which it
// compares along with what is on disk.
class BackupProcessTest : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        config_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-backupreq-config"));
        destino_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-backupreq-destino"));
        ::setenv("TOVRA_CONFIG_DIR", config_.toUtf8().constData(), 1);
        lumo::core::v0::result::stack s;
        lumo::log::v0::initialize({"memory"}, s);
        // Kept because one test puts a wrapper folder first on PATH; TearDown restores this value,
        // so later tests find the real mysqldump again.
        path_ = std::getenv("PATH");
        // The thread starts before the server has given the context any work; the guard trabalho_
        // is what keeps run() from returning at once.
        io_ = std::thread([this] { contexto_.run(); });
        // The backup runs there; two workers, so that a second backup could
        // run beside the first.
        ASSERT_TRUE(TOVRA::App::Brisel::WorkerPool::instance().start(2, 2));
        // Port 0 lets the system choose a free port, so clients have to ask port() for it after
        // start().
        servidor_ = std::make_unique<TOVRA::App::Brisel::Server>(contexto_, 0);
        ASSERT_TRUE(servidor_->start());
        ASSERT_FALSE(cliente_.connect("127.0.0.1", servidor_->port()));
        ASSERT_FALSE(cliente_.handshake());
        cliente_.setTimeout(std::chrono::seconds(120));
    }
    // The order matters: the client, the server and the workers stop while the context still runs,
    // then the guard is released so that run() can return. Joining before that reset would wait
    // forever, and destroying a thread still joinable would end the process.
    void TearDown() override {
        cliente_.close();
        servidor_->stop();
        TOVRA::App::Brisel::WorkerPool::instance().stop();
        trabalho_.reset();
        io_.join();
        ::setenv("PATH", path_.c_str(), 1);
        lumo::log::v0::finalize();
    }

    // tovra.conf for the test pair, its main (or XML) database in place of
    // the pair's when named.
    void tovra_conf(bool com_xml, const QString& principal = {}, const QString& xml = {}) {
        QByteArray conf;
        // The URL is taken by value, so putting another database in its path leaves the pair's own
        // URL alone. The path begins with a slash, which mid(1) drops: "/abc" is written as
        // name=abc.
        const auto grupo = [&](const char* nome, QUrl url) {
            if (nome == std::string("tovra") && !principal.isEmpty()) url.setPath("/" + principal);
            if (nome == std::string("xml") && !xml.isEmpty()) url.setPath("/" + xml);
            conf += QByteArray("[") + nome + "]\nhost=" + url.host().toUtf8() + "\nport=" +
                    QByteArray::number(url.port()) + "\nuser=" + url.userName().toUtf8() +
                    "\npassword=" + url.password().toUtf8() + "\nname=" + url.path().mid(1).toUtf8() + "\n";
        };
        grupo("tovra", DatabasePair::instance().main_url());
        // Without this group the configuration names no XML database, which is how a test makes
        // the backup fail on that one alone.
        if (com_xml) grupo("xml", DatabasePair::instance().xml_url());
        // The file is rewritten whole on each call, and closed when f goes out of scope, so a
        // backup asked for afterwards finds it complete.
        QFile f(config_ + "/tovra.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(conf);
    }

    // Resposta is named by the caller and Requisicao deduced. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value; a reply of another type gives status -1,
    // which no test expects, instead of reading the wrong alternative.
    template <typename Resposta, typename Requisicao>
    std::pair<std::int32_t, QString> pedir(Requisicao&& r) {
        MessageStorage m;
        EXPECT_FALSE(cliente_.call(std::move(r), m));
        EXPECT_TRUE(m.holds<Resposta>()) << m.index();
        if (!m.holds<Resposta>()) return {-1, {}};
        const auto& resposta = m.get<Resposta>();
        return {resposta.status, resposta.mensagem};
    }
    std::pair<std::int32_t, QString> configurar(std::vector<QTime> horarios, const QString& diretorio) {
        return pedir<msg::RespostaConfiguracaoBackup>(msg::RequisicaoConfiguracaoBackup{std::move(horarios), diretorio});
    }
    std::pair<std::int32_t, QString> backup() { return pedir<msg::RespostaBackup>(msg::RequisicaoBackup{}); }
    // A new object for each look at the file. QSettings cannot be copied; returning it works
    // because the temporary is built directly in the caller.
    QSettings agenda() const { return QSettings(config_ + "/backup.conf", QSettings::IniFormat); }

    // Declared before the guard and the server, which are made from it, so that it is destroyed
    // after them.
    asio::io_context contexto_;
    asio::executor_work_guard<asio::io_context::executor_type> trabalho_{contexto_.get_executor()};
    std::thread io_;
    std::string path_;
    std::unique_ptr<TOVRA::App::Brisel::Server> servidor_;
    Client cliente_;
    QString config_, destino_;
};

TEST_F(BackupProcessTest, TheScheduleIsStoredForTheWorker) {
    using R = std::pair<std::int32_t, QString>;
    // An empty folder is refused with the permission message, nothing following its colon, and not
    // with the one for a missing folder.
    EXPECT_EQ(configurar({QTime(8, 0)}, ""),
              R(1, "Usuário tovra sem permissão no diretório de backup especificado:"));
    EXPECT_EQ(configurar({QTime(8, 0)}, destino_ + "/nada"),
              R(1, "Diretório de backup especificado não existe:" + destino_ + "/nada"));
    // A path that exists but is a regular file is refused too; only the status is checked here.
    QFile arquivo(destino_ + "/arquivo");
    ASSERT_TRUE(arquivo.open(QIODevice::WriteOnly));
    EXPECT_EQ(configurar({}, destino_ + "/arquivo").first, 1);
    EXPECT_FALSE(QFile::exists(config_ + "/backup.conf"));  // untouched by the refusals

    // Each time is written with its seconds and a closing semicolon, the last one included: 8:00
    // and 12:30 become "08:00:00;12:30:00;".
    EXPECT_EQ(configurar({QTime(8, 0), QTime(12, 30)}, destino_), R(0, ""));
    EXPECT_EQ(agenda().value("HORARIO").toString(), "08:00:00;12:30:00;");
    EXPECT_EQ(agenda().value("DIRETORIO").toString(), destino_);
    // An empty list is accepted and clears the times stored just before.
    EXPECT_EQ(configurar({}, destino_), R(0, ""));
    EXPECT_EQ(agenda().value("HORARIO").toString(), "");
}

TEST_F(BackupProcessTest, ABackupNowAnswersWhenTheArchiveIsWritten) {
    using R = std::pair<std::int32_t, QString>;
    tovra_conf(true);
    EXPECT_EQ(backup(), R(2, "Não foi possível abrir arquivo de configuração do backup"));  // no DIRETORIO
    ASSERT_EQ(configurar({}, destino_).first, 0);

    // The folder is now stored, so the missing XML group is the only thing left to fail. The main
    // database is configured, yet no archive of it alone may remain; hidden files are listed so
    // that a temporary one would show.
    tovra_conf(false);
    EXPECT_EQ(backup(), R(2, "Não foi possível executar o backup do banco xml"));
    EXPECT_TRUE(QDir(destino_).entryList(QDir::Files | QDir::Hidden).isEmpty());

    tovra_conf(true);
    EXPECT_EQ(backup(), R(0, "Backup feito com sucesso!"));
    const QStringList arquivos = QDir(destino_).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(arquivos.size(), 1);
    // On 12 December 2026 the name would begin with "tovrareq121226"; what follows the date is not
    // checked.
    EXPECT_TRUE(arquivos.front().startsWith("tovrareq" + QDate::currentDate().toString("ddMMyy")))
        << arquivos.front().toStdString();
}

// The main and the XML database of one name (on two servers, or here the
// same database twice): both dumps are in the archive, the XML database's
// under its name followed by "-xml".
TEST_F(BackupProcessTest, TwoDatabasesOfOneNameAreBothInTheArchive) {
    const QString nome = DatabasePair::instance().main_name();
    // Both dumps come from this database, so the row must turn up in each entry of the archive.
    exec(main_db(), "INSERT INTO grupo (codigo, nome) VALUES (7, 'grupo sete')");
    tovra_conf(true, {}, nome);
    ASSERT_EQ(configurar({}, destino_).first, 0);
    EXPECT_EQ(backup(), std::make_pair(0, QString("Backup feito com sucesso!")));
    const QStringList arquivos = QDir(destino_).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(arquivos.size(), 1);
    // Each entry with whether it holds the row and ends with the trailer.
    QProcess leitor;
    // For a database named abc the script prints "abc=True,True;abc-xml=True,True": the first
    // value tells whether the row is there, the second whether the last line is the trailer.
    // Sorting puts the shorter name first, whatever the order in the archive.
    leitor.start("/usr/bin/python3", {"-c",
                                      "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                      "print(';'.join(n + '=' + str(b'grupo sete' in z.read(n)) + ',' + "
                                      "str(z.read(n).rstrip().split(b'\\n')[-1].startswith(b'-- Dump completed')) "
                                      "for n in sorted(z.namelist())))",
                                      destino_ + "/" + arquivos.front()});
    ASSERT_TRUE(leitor.waitForFinished(30000));
    EXPECT_EQ(leitor.readAllStandardOutput().trimmed().toStdString(),
              (nome + "=True,True;" + nome + "-xml=True,True").toStdString())
        << leitor.readAllStandardError().toStdString();
}

// The real mysqldump gives the main database up part-way, after a row that
// holds the trailer's words: the client is told the backup was not made,
// and no archive is written.
TEST_F(BackupProcessTest, ABackupNowOfADumpGivenUpPartWayIsNotMade) {
    using R = std::pair<std::int32_t, QString>;
    // Must outlive the backup, since its destructor drops the database.
    const tovra::test::BaseDumpParcial base(main_db());
    ASSERT_TRUE(base.erro().empty()) << base.erro();
    // Only the main database is replaced; the XML one stays the pair's, so the failure can come
    // only from the main dump, as the reply's text confirms.
    tovra_conf(true, base.nome());
    ASSERT_EQ(configurar({}, destino_).first, 0);
    EXPECT_EQ(backup(), R(2, "Não foi possível executar o backup do banco principal"));
    EXPECT_TRUE(QDir(destino_).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

}  // namespace

namespace {

TEST_F(BackupProcessTest, ASecondBackupNowIsRefusedWhileOneRuns) {
    using R = std::pair<std::int32_t, QString>;
    tovra_conf(true);
    ASSERT_EQ(configurar({}, destino_).first, 0);
    // The real mysqldump behind a wrapper that waits until the test lets it go.
    const QString real = QStandardPaths::findExecutable("mysqldump");
    // Looked up before PATH changes; afterwards the search would find the wrapper, which would
    // then run itself.
    ASSERT_FALSE(real.isEmpty());
    const QString porta = QString::fromStdString(tovra::test::make_temp_dir("tovra-backupreq-porta"));
    QDir().mkpath(porta + "/bin");
    QFile wrapper(porta + "/bin/mysqldump");
    ASSERT_TRUE(wrapper.open(QIODevice::WriteOnly));
    wrapper.write(QString("#!/bin/sh\ntouch '%1/iniciado'\nwhile [ ! -e '%1/solto' ]; do sleep 0.05; done\n"
                          "exec '%2' \"$@\"\n").arg(porta, real).toUtf8());
    // Closed before it is run: the text must be on disk, and Linux refuses to execute a file still
    // open for writing.
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ::setenv("PATH", (porta + "/bin:" + QString::fromStdString(path_)).toUtf8().constData(), 1);

    // Sent without waiting for the reply, which is received further down once the wrapper is let
    // go. The loop waits up to 10 seconds (1000 times 10 ms) for the wrapper's mark, proof that
    // the first backup is under way.
    ASSERT_FALSE(cliente_.send(msg::RequisicaoBackup{}));
    for (int i = 0; i < 1000 && !QFile::exists(porta + "/iniciado"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(QFile::exists(porta + "/iniciado"));

    // A connection of its own, as the first still has a reply pending. Its answer arrives while
    // the wrapper is blocked, so the second request is refused at once and not queued.
    Client outro;
    outro.setTimeout(std::chrono::seconds(120));
    ASSERT_FALSE(outro.connect("127.0.0.1", servidor_->port()));
    ASSERT_FALSE(outro.handshake());
    MessageStorage m;
    ASSERT_FALSE(outro.call(msg::RequisicaoBackup{}, m));
    ASSERT_TRUE(m.holds<msg::RespostaBackup>()) << m.index();
    EXPECT_EQ(R(m.get<msg::RespostaBackup>().status, m.get<msg::RespostaBackup>().mensagem),
              R(2, "Já existe um backup em andamento; tente novamente mais tarde"));

    // Opening for writing creates the file, and its existence is all the wrapper looks for. It
    // stays there, so later runs of the wrapper, those of the third backup included, pass straight
    // through.
    QFile solto(porta + "/solto");
    ASSERT_TRUE(solto.open(QIODevice::WriteOnly));
    solto.close();
    ASSERT_FALSE(cliente_.receive(m));
    ASSERT_TRUE(m.holds<msg::RespostaBackup>()) << m.index();
    EXPECT_EQ(R(m.get<msg::RespostaBackup>().status, m.get<msg::RespostaBackup>().mensagem),
              R(0, "Backup feito com sucesso!"));
    // Once it has answered, the next one runs.
    ASSERT_FALSE(outro.call(msg::RequisicaoBackup{}, m));
    ASSERT_TRUE(m.holds<msg::RespostaBackup>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaBackup>().status, 0);
}

}  // namespace
