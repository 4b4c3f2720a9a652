// The backup requests over a real Brisel connection: a new schedule in
// "backup.conf" and a backup now with the real mysqldump.
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTime>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <thread>

#include <lumo/log/v0/log.h>

#include "app/brisel/server.h"
#include "app/brisel/workerpool.h"
#include "support/database.h"
#include "support/paths.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::Network::Brisel::Client;
using TOVRA::Network::Brisel::MessageStorage;
using tovra::test::DatabasePair;

class BackupProcessTest : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        config_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-backupreq-config"));
        destino_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-backupreq-destino"));
        ::setenv("TOVRA_CONFIG_DIR", config_.toUtf8().constData(), 1);
        lumo::core::v0::result::stack s;
        lumo::log::v0::initialize({"memory"}, s);
        io_ = std::thread([this] { contexto_.run(); });
        ASSERT_TRUE(TOVRA::App::Brisel::WorkerPool::instance().start(1, 1));  // the backup runs there
        servidor_ = std::make_unique<TOVRA::App::Brisel::Server>(contexto_, 0);
        ASSERT_TRUE(servidor_->start());
        ASSERT_FALSE(cliente_.connect("127.0.0.1", servidor_->port()));
        ASSERT_FALSE(cliente_.handshake());
        cliente_.setTimeout(std::chrono::seconds(120));
    }
    void TearDown() override {
        cliente_.close();
        servidor_->stop();
        TOVRA::App::Brisel::WorkerPool::instance().stop();
        trabalho_.reset();
        io_.join();
        lumo::log::v0::finalize();
    }

    void tovra_conf(bool com_xml) {
        QByteArray conf;
        const auto grupo = [&](const char* nome, const QUrl& url) {
            conf += QByteArray("[") + nome + "]\nhost=" + url.host().toUtf8() + "\nport=" +
                    QByteArray::number(url.port()) + "\nuser=" + url.userName().toUtf8() +
                    "\npassword=" + url.password().toUtf8() + "\nname=" + url.path().mid(1).toUtf8() + "\n";
        };
        grupo("tovra", DatabasePair::instance().main_url());
        if (com_xml) grupo("xml", DatabasePair::instance().xml_url());
        QFile f(config_ + "/tovra.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(conf);
    }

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
    QSettings agenda() const { return QSettings(config_ + "/backup.conf", QSettings::IniFormat); }

    asio::io_context contexto_;
    asio::executor_work_guard<asio::io_context::executor_type> trabalho_{contexto_.get_executor()};
    std::thread io_;
    std::unique_ptr<TOVRA::App::Brisel::Server> servidor_;
    Client cliente_;
    QString config_, destino_;
};

TEST_F(BackupProcessTest, TheScheduleIsStoredForTheWorker) {
    using R = std::pair<std::int32_t, QString>;
    EXPECT_EQ(configurar({QTime(8, 0)}, ""),
              R(1, "Usuário tovra sem permissão no diretório de backup especificado:"));
    EXPECT_EQ(configurar({QTime(8, 0)}, destino_ + "/nada"),
              R(1, "Diretório de backup especificado não existe:" + destino_ + "/nada"));
    QFile arquivo(destino_ + "/arquivo");
    ASSERT_TRUE(arquivo.open(QIODevice::WriteOnly));
    EXPECT_EQ(configurar({}, destino_ + "/arquivo").first, 1);
    EXPECT_FALSE(QFile::exists(config_ + "/backup.conf"));  // untouched by the refusals

    EXPECT_EQ(configurar({QTime(8, 0), QTime(12, 30)}, destino_), R(0, ""));
    EXPECT_EQ(agenda().value("HORARIO").toString(), "08:00:00;12:30:00;");
    EXPECT_EQ(agenda().value("DIRETORIO").toString(), destino_);
    EXPECT_EQ(configurar({}, destino_), R(0, ""));
    EXPECT_EQ(agenda().value("HORARIO").toString(), "");
}

TEST_F(BackupProcessTest, ABackupNowAnswersWhenTheArchiveIsWritten) {
    using R = std::pair<std::int32_t, QString>;
    tovra_conf(true);
    EXPECT_EQ(backup(), R(2, "Não foi possível abrir arquivo de configuração do backup"));  // no DIRETORIO
    ASSERT_EQ(configurar({}, destino_).first, 0);

    tovra_conf(false);
    EXPECT_EQ(backup(), R(2, "Não foi possível executar o backup do banco xml"));
    EXPECT_TRUE(QDir(destino_).entryList(QDir::Files | QDir::Hidden).isEmpty());

    tovra_conf(true);
    EXPECT_EQ(backup(), R(0, "Backup feito com sucesso!"));
    const QStringList arquivos = QDir(destino_).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(arquivos.size(), 1);
    EXPECT_TRUE(arquivos.front().startsWith("tovrareq" + QDate::currentDate().toString("ddMMyy")))
        << arquivos.front().toStdString();
}

}  // namespace
