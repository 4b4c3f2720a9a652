// Start-up schema check from "tovra.conf", per-thread connections,
// transactions, the SQL error record, and reconnection after a restart of
// a real server.
#include "support/memorylog.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <lumo/log/v0/log.h>

#include "app/database.h"
#include "app/entidade/metainformacoes.h"

using TOVRA::Sql::Error;
namespace database = tovra::app::database;

namespace {

class DatabaseInitTest : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        dir_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-conf"));
        ::setenv("TOVRA_CONFIG_DIR", dir_.toUtf8().constData(), 1);
        tovra::test::start_memory_log();
    }

    // A [tovra]/[xml] set pointing at the test pair, with one key replaced.
    static QString set(const char* group, const QUrl& url, const QString& key = {}, const QString& value = {}) {
        QString text = QString("[%1]\n").arg(group);
        const std::pair<QString, QString> keys[] = {{"host", url.host()},
                                                    {"port", QString::number(url.port())},
                                                    {"user", url.userName()},
                                                    {"password", url.password(QUrl::FullyDecoded)},
                                                    {"name", url.path().mid(1)}};
        for (const auto& [k, v] : keys) text += k + " = " + (k == key ? value : v) + "\n";
        return text;
    }
    void write_conf(const QString& text) {
        QFile f(dir_ + "/tovra.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }
    // initialize() on a fresh thread, so that it opens a fresh connection.
    static bool initialize_on_new_thread() {
        bool ok = false;
        std::thread([&] { ok = database::initialize(); }).join();
        return ok;
    }
    // The texts of the error records of a category.
    static std::vector<std::string> errors(const std::string& category = "tovra") {
        std::vector<std::string> out;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.category == category && r.severity == lumo::log::v0::level::error) out.push_back(r.text);
        return out;
    }

    QString dir_;
};

TEST_F(DatabaseInitTest, StartsWithBothSetsOrWithoutTheXmlSet) {
    const auto& pair = tovra::test::DatabasePair::instance();
    write_conf(set("tovra", pair.main_url()) + set("xml", pair.xml_url()));
    EXPECT_TRUE(initialize_on_new_thread());
    EXPECT_TRUE(errors().empty());

    write_conf(set("tovra", pair.main_url()));
    EXPECT_TRUE(initialize_on_new_thread());
}

TEST_F(DatabaseInitTest, RefusesToStart) {
    const auto& pair = tovra::test::DatabasePair::instance();
    const QUrl m = pair.main_url(), x = pair.xml_url();
    const struct {
        const char* caso;
        QString conf;
        QString sql;  // run on the main database first
        std::string record;
    } cases[] = {
        {"sem arquivo", QString(), {}, "Não foi prossivel abrir o arquivo '"},
        {"linha inválida", "[tovra]\nlixo\n", {}, "Erro ao ler o arquivo '"},
        {"usuário em branco",
         set("tovra", m, "user", ""),
         {},
         "Arquivo de configuração (tovra.conf) posuí valor em branco"},
        {"senha em branco no xml",
         set("tovra", m) + set("xml", x, "password", ""),
         {},
         "Arquivo de configuração (tovra.conf) posuí valor em branco"},
        {"host em branco",
         set("tovra", m, "host", ""),
         {},
         "Arquivo de configuração (tovra.conf) posuí valor em branco"},
        {"nome em branco",
         set("tovra", m, "name", ""),
         {},
         "Arquivo de configuração (tovra.conf) posuí valor em branco"},
        {"porta zero", set("tovra", m, "port", "0"), {}, "Falha ao obter a versão do banco de dados: "},
        {"senha errada",
         set("tovra", m, "password", "errada"),
         {},
         "Falha ao obter a versão do banco de dados: Access denied"},
        {"sem tabela", set("tovra", x), {}, "Falha ao obter a versão do banco de dados: "},
        {"sem versão", set("tovra", m), "DELETE FROM meta_informacoes",
         "A informação da versão do banco de dados não está disponível"},
        {"versão 7", set("tovra", m), "UPDATE meta_informacoes SET versao_bd = 7",
         "O TOVRA será finalizado, pois a versão do banco não está compatível. Versão do banco: 7, versão esperada: 9"},
        {"versão 10", set("tovra", m), "UPDATE meta_informacoes SET versao_bd = 10",
         "O TOVRA será finalizado, pois a versão do banco não está compatível. Versão do banco: 10, versão esperada: "
         "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caso);
        std::string why;
        ASSERT_TRUE(tovra::test::DatabasePair::instance().empty_tables(why)) << why;
        QFile::remove(dir_ + "/tovra.conf");
        if (!c.conf.isNull()) write_conf(c.conf);
        if (!c.sql.isEmpty()) exec(main_db(), c.sql);
        lumo::log::v0::clear_memory_records();
        EXPECT_FALSE(initialize_on_new_thread());
        const auto records = errors();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].rfind(c.record, 0), 0u) << records[0];
    }
}

TEST_F(DatabaseInitTest, GettersTransactionsAndSqlErrorRecord) {
    const auto& pair = tovra::test::DatabasePair::instance();
    database::set_tovra_database_url(pair.main_url());
    database::set_xml_database_url(QUrl());
    std::thread([&] {
        Error error;
        auto& db = database::tovra_database(error);
        ASSERT_FALSE(error) << describe(error);
        EXPECT_EQ(&db, &database::tovra_database(error));  // one connection per thread

        // An empty XML URL fails on every call, with the Error set.
        database::xml_database(error);
        EXPECT_TRUE(error);

        ASSERT_TRUE(database::start_transaction(db, error));
        db.executeQuery("INSERT INTO grupo (codigo, nome) VALUES (1, 'a')", error);
        ASSERT_TRUE(database::rollback(db, error));
        ASSERT_TRUE(database::start_transaction(db, error));
        db.executeQuery("INSERT INTO grupo (codigo, nome) VALUES (2, 'b')", error);
        ASSERT_TRUE(database::commit(db, error));

        db.executeQuery("SELECT * FROM nao_existe", error);
        lumo::log::v0::clear_memory_records();
        database::log_sql_error(error);
    }).join();
    EXPECT_EQ(scalar(main_db(), "SELECT GROUP_CONCAT(codigo) FROM grupo"), "2");

    // A COMMIT that does not reach the server is a failure, with its error.
    std::thread([&] {
        Error error;
        auto& db = database::tovra_database(error);
        ASSERT_FALSE(error) << describe(error);
        ASSERT_TRUE(database::start_transaction(db, error));
        db.executeQuery("INSERT INTO grupo (codigo, nome) VALUES (3, 'c')", error);
        auto id = db.executeQuery("SELECT CONNECTION_ID()", error);
        ASSERT_TRUE(id.fetch(error));
        exec(main_db(), "KILL CONNECTION " + id.record().value(std::uint64_t{0}).toString());
        EXPECT_FALSE(database::commit(db, error));
        EXPECT_TRUE(error);
    }).join();
    EXPECT_EQ(scalar(main_db(), "SELECT GROUP_CONCAT(codigo) FROM grupo"), "2");

    const auto records = lumo::log::v0::memory_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "tovra.database");
    EXPECT_EQ(records[0].text, "[sql_error]: tovra-sql(3): query failed");
    ASSERT_EQ(records[0].arguments.size(), 3u);
    EXPECT_EQ(records[0].arguments[0], (std::pair<std::string, std::string>{"driver_code", "1146"}));
    EXPECT_EQ(records[0].arguments[1].first, "driver_message");
    EXPECT_EQ(records[0].arguments[2], (std::pair<std::string, std::string>{"driver_SQLSTATE", "42S02"}));
}

TEST_F(DatabaseInitTest, AThreadConnectionTheServerDroppedWhileIdleIsReplacedWithoutAFailure) {
    database::set_tovra_database_url(tovra::test::DatabasePair::instance().main_url());
    std::thread([&] {
        Error error;
        auto& db = database::tovra_database(error);
        ASSERT_FALSE(error) << describe(error);
        db.setIdleCheck(std::chrono::milliseconds(500));
        auto id = [&](TOVRA::Sql::Database& c) {
            auto r = c.executeQuery("SELECT CONNECTION_ID()", error);
            return !error && r.fetch(error) ? r.record().value(std::uint64_t{0}).toString() : QString();
        };
        const QString before = id(db);
        db.executeQuery("SET SESSION wait_timeout = 1", error);
        ASSERT_FALSE(error) << describe(error);
        std::this_thread::sleep_for(std::chrono::seconds(4));

        auto& again = database::tovra_database(error);
        ASSERT_FALSE(error) << describe(error);
        EXPECT_EQ(&again, &db);
        const QString after = id(again);
        EXPECT_FALSE(error) << describe(error);  // the request after the quiet spell does not fail
        EXPECT_FALSE(after.isEmpty());
        EXPECT_NE(after, before);
    }).join();
}

TEST_F(DatabaseInitTest, ConnectsAgainAfterTheServerRestarts) {
    // A private server of this test, stopped and started again on its port.
    const QString root = QString::fromStdString(tovra::test::source_dir());
    const QString dir = QString::fromStdString(tovra::test::make_temp_dir("tovra-restart")) + "/db";
    QString port;  // empty: db-start picks a free port
    auto run = [&](const QString& script, QByteArray* out) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("TOVRA_DB_PORT");
        if (!port.isEmpty()) env.insert("TOVRA_DB_PORT", port);
        p.setProcessEnvironment(env);
        p.start(root + "/scripts/" + script, {dir});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        if (out) *out = p.readAllStandardOutput();
    };
    QByteArray env;
    run("db-start", &env);
    for (const QByteArray& line : env.split('\n'))
        if (line.startsWith("TOVRA_DB_PORT=")) port = QString::fromUtf8(line.mid(14));
    ASSERT_FALSE(port.isEmpty());

    QUrl url = tovra::test::DatabasePair::instance().main_url();
    url.setPort(port.toInt());
    url.setPath("/");
    database::set_tovra_database_url(url);
    std::thread([&] {
        Error error;
        auto query = [&] {
            auto& db = database::tovra_database(error);
            if (error) return false;
            auto r = db.executeQuery("SELECT 1", error);
            return !error && r.fetch(error);
        };
        ASSERT_TRUE(query()) << describe(error);
        run("db-stop", nullptr);
        EXPECT_FALSE(query());  // the query that meets the broken connection reports it
        EXPECT_FALSE(query());  // the server is down: every call fails with the connect's error
        run("db-start", nullptr);
        EXPECT_TRUE(query()) << describe(error);
        run("db-stop", nullptr);
    }).join();
}

}  // namespace

namespace {

// The real executable refuses a database it cannot run on: exit code 1 and
// the record of the reason, before any server starts.
TEST_F(DatabaseInitTest, TheDaemonStopsOnTheSchemaCheck) {
    ASSERT_TRUE(QFile::exists(tovra::test::Daemon::executable()));
    const auto& pair = tovra::test::DatabasePair::instance();
    const struct {
        const char* caso;
        QString conf;
        QString sql;
        const char* record;
    } cases[] = {
        {"versão 7", set("tovra", pair.main_url()) + set("xml", pair.xml_url()),
         "UPDATE meta_informacoes SET versao_bd = 7", "Versão do banco: 7, versão esperada: 9"},
        {"sem versão", set("tovra", pair.main_url()), "DELETE FROM meta_informacoes",
         "A informação da versão do banco de dados não está disponível"},
        {"senha em branco",
         set("tovra", pair.main_url(), "password", ""),
         {},
         "Arquivo de configuração (tovra.conf) posuí valor em branco"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caso);
        std::string why;
        ASSERT_TRUE(tovra::test::DatabasePair::instance().empty_tables(why)) << why;
        tovra::test::Daemon daemon(pair);
        daemon.write_config("tovra.conf", c.conf.toUtf8());
        if (!c.sql.isEmpty()) exec(main_db(), c.sql);
        EXPECT_EQ(daemon.run(), 1) << daemon.log();
        EXPECT_NE(daemon.log().find(c.record), std::string::npos) << daemon.log();
        EXPECT_EQ(daemon.log().find("TOVRA iniciado com sucesso"), std::string::npos);
    }
}

}  // namespace
