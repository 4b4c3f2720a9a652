// Start-up schema check from "tovra.conf", per-thread connections,
// transactions, the SQL error record, and reconnection after a restart of
// a real server.
#include "support/memorylog.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <lumo/log/v0/log.h>

#include "app/database.h"
#include "app/entidade/metainformacoes.h"

using TOVRA::Sql::Error;
namespace database = tovra::app::database;

namespace {

// Each test gets its own configuration directory and an in-memory log. The usual path is to
// prepare a database, write tovra.conf with write_conf(), start with initialize_on_new_thread(),
// then compare the log records and the schema. What banco() and usuario() create on the server is
// noted in bancos_ and usuarios_ for TearDown() to drop.
class DatabaseInitTest : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // The directory is set through an environment variable of the whole process. setenv() must
        // not run while other threads read the environment, so it is done here, before a test
        // starts its threads.
        dir_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-conf"));
        ::setenv("TOVRA_CONFIG_DIR", dir_.toUtf8().constData(), 1);
        tovra::test::start_memory_log();
    }

    // A [tovra]/[xml] set pointing at the test pair, with one key replaced.
    static QString set(const char* group, const QUrl& url, const QString& key = {}, const QString& value = {}) {
        // With key left out it is a null string, which equals none of the five names, so every
        // value comes from the URL. set("tovra", url, "port", "0") gives the same five lines with
        // only "port = 0" changed, and an empty value gives "port = " with nothing after it.
        QString text = QString("[%1]\n").arg(group);
        // mid(1) takes the slash off the path, so "/abc" becomes "abc". A URL with no port would
        // write -1 here, so the URLs passed in must name theirs.
        const std::pair<QString, QString> keys[] = {{"host", url.host()},
                                                    {"port", QString::number(url.port())},
                                                    {"user", url.userName()},
                                                    {"password", url.password(QUrl::FullyDecoded)},
                                                    {"name", url.path().mid(1)}};
        for (const auto& [k, v] : keys) text += k + " = " + (k == key ? value : v) + "\n";
        return text;
    }
    // Each call replaces the whole file, so a set from an earlier call does not survive. The file
    // is flushed and closed when f leaves scope, before a start can read it. A failed open ends
    // only this function: the test is marked as failed, but the caller goes on.
    void write_conf(const QString& text) {
        QFile f(dir_ + "/tovra.conf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }
    // initialize() on a fresh thread, so that it opens a fresh connection.
    static bool initialize_on_new_thread() {
        // join() waits for the thread, so ok is still alive when the lambda writes it and already
        // written when it is returned.
        bool ok = false;
        std::thread([&] { ok = database::initialize(); }).join();
        return ok;
    }
    // The texts of the records of a category at a level, in order.
    static std::vector<std::string> texts(lumo::log::v0::level level, const std::string& category = "tovra") {
        // The category must match exactly: a record of "tovra.database" is not among those of
        // "tovra".
        std::vector<std::string> out;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.category == category && r.severity == level) out.push_back(r.text);
        return out;
    }
    // The texts of the error records of a category.
    static std::vector<std::string> errors(const std::string& category = "tovra") {
        return texts(lumo::log::v0::level::error, category);
    }

    // The drops go through main_db(), so they come before the base class's own clean-up. A
    // database made several times under one suffix is listed once for each time, and IF EXISTS
    // turns the repeated drops into no-ops.
    void TearDown() override {
        for (const QString& usuario : usuarios_) exec(main_db(), "DROP USER IF EXISTS " + usuario);
        for (const QString& banco : bancos_) exec(main_db(), "DROP DATABASE IF EXISTS `" + banco + "`");
        DatabaseTest::TearDown();
    }

    // A main database beside the test pair ("<pair's main>_<sufixo>"), made
    // from db/main.sql, then given the queues' indexes (columns in order)
    // and the schema version; dropped at the end of the test.
    QUrl banco(const QString& sufixo, std::uint64_t versao, const QString& email, const QString& impressao) {
        // Returns the test pair's main URL with only the path changed, so host, port and login
        // stay the same. The checks on connecting and on the script do not stop the function: the
        // URL comes back even after a failure, with the test marked as failed.
        const QString nome = tovra::test::DatabasePair::instance().main_name() + "_" + sufixo;
        // The loops call this with the same suffix for each case. Without the drop, the CREATE
        // DATABASE of the second case would fail on the name left by the first.
        exec(main_db(), "DROP DATABASE IF EXISTS `" + nome + "`");
        exec(main_db(), "CREATE DATABASE `" + nome + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
        // Noted before the connection and the script, so that a database left half built by a
        // failure there is still dropped.
        bancos_.push_back(nome);
        QUrl url = tovra::test::DatabasePair::instance().main_url();
        url.setPath("/" + nome);
        TOVRA::Sql::Database db;
        Error error;
        EXPECT_TRUE(db.connect(url, error)) << describe(error);
        std::string why;
        EXPECT_TRUE(
            tovra::test::run_sql_script(db, QString::fromStdString(tovra::test::source_dir()) + "/db/main.sql", why))
            << why;
        // Dropping and adding under the same name in one ALTER also works when the wanted columns
        // are those the key already has, as in the cases with the version 9 indexes. The script
        // must have created the key, or the DROP KEY fails.
        exec(db, "ALTER TABLE email DROP KEY ix_email_pendentes, ADD KEY ix_email_pendentes (" + email + ")");
        exec(db, "ALTER TABLE impressao DROP KEY ix_impressao_pendentes, ADD KEY ix_impressao_pendentes (" + impressao +
                     ")");
        exec(db, QString("UPDATE meta_informacoes SET versao_bd = %1").arg(versao));
        return url;
    }
    // A login of the test server at 127.0.0.1, with the privileges the
    // grants give it (each "... TO %1", %1 standing for the user); dropped
    // at the end of the test. The URL of base with that login.
    QUrl usuario(const QUrl& base, const QStringList& grants) {
        // Accounts belong to the whole server, so the process id keeps two test processes apart
        // and the count of logins made so far keeps the calls of one test apart: process 4711
        // makes tovra_v8_4711_0, then tovra_v8_4711_1.
        const QString nome = QString("tovra_v8_%1_%2").arg(::getpid()).arg(usuarios_.size());
        const QString conta = "'" + nome + "'@'127.0.0.1'";
        exec(main_db(), "DROP USER IF EXISTS " + conta);
        exec(main_db(), "CREATE USER " + conta + " IDENTIFIED BY 'senha-v8'");
        usuarios_.push_back(conta);
        // arg() fills only the lowest-numbered marker, here %1. A caller whose grants also hold %2
        // must replace it first, or it reaches the server as it stands.
        for (const QString& grant : grants) exec(main_db(), grant.arg(conta));
        QUrl url = base;
        url.setUserName(nome);
        url.setPassword("senha-v8");
        return url;
    }
    // The columns of an index, in order ("<NULL>" without the index).
    QString colunas(const QUrl& banco, const char* tabela, const char* indice) {
        // Any database of the server can be asked about through main_db(), since the schema is a
        // condition of the query and not the connection's current one. The separator is the one
        // used in the kEmail and kImpressao constants, so the results compare as plain text.
        return scalar(main_db(), QString("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ', ') "
                                         "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = '%1' "
                                         "AND TABLE_NAME = '%2' AND INDEX_NAME = '%3'")
                                     .arg(banco.path().mid(1), tabela, indice));
    }
    // Every index of every table of a database, for a comparison.
    QString indices(const QString& banco) {
        // The database name is left out of the text, so two databases with the same indexes give
        // equal strings. One entry reads like "email ix_email_pendentes 1 1 idempresa - BTREE".
        // CONCAT_WS skips NULLs, so IFNULL puts a "-" where a column has no prefix length and
        // keeps the fields in place.
        return scalar(main_db(),
                      "SELECT GROUP_CONCAT(CONCAT_WS(' ', TABLE_NAME, INDEX_NAME, NON_UNIQUE, "
                      "SEQ_IN_INDEX, COLUMN_NAME, IFNULL(SUB_PART, '-'), INDEX_TYPE) "
                      "ORDER BY TABLE_NAME, INDEX_NAME, SEQ_IN_INDEX SEPARATOR '; ') "
                      "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = '" +
                          banco + "'");
    }
    QString versao(const QUrl& banco) {
        // The version comes back as text, so the callers compare it with "8" or "9" in quotes.
        return scalar(main_db(), "SELECT versao_bd FROM `" + banco.path().mid(1) + "`.meta_informacoes");
    }

    QString dir_;

private:
    // May hold the same name more than once, when a test calls banco() again with one suffix.
    std::vector<QString> bancos_;
    // Holds the quoted accounts, host included. Its size gives the next login its number, so
    // entries must not be removed during a test.
    std::vector<QString> usuarios_;
};

// The queues' indexes of version 9, as db/main.sql makes them.
const QString kEmail9 = "idempresa, enviado, tipo_documento, prioridade";
// The order of the columns counts: colunas() lists them by their position in the index, and the
// tests compare the whole text.
const QString kImpressao9 = "idempresa, enviou, impressora, tipo_documento, prioridade";
// Those of the two earlier db/main.sql of version 8.
const QString kEmail8 = "idempresa, enviado";
const QString kImpressao8 = "idempresa, enviou";
const QString kEmail8Prioridade = "idempresa, enviado, prioridade";
const QString kImpressao8Prioridade = "idempresa, enviou, prioridade";

// This and the next two are only the beginnings of records. What follows varies from run to run:
// the index names, the duration, or the server's error and the statements.
const char kAtualizando[] = "Atualizando o banco de dados da versão 8 para a versão 9: ";
const char kAtualizado[] = "Banco de dados atualizado para a versão 9 em ";
const char kNaoAtualizado[] = "Não foi possível atualizar o banco de dados para a versão 9: ";

// The second file replaces the first and has no [xml] set at all, which is accepted. A set that is
// there but has a blank password is refused, as RefusesToStart shows.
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
    // record is only the beginning of the expected text, since a path or the server's own message
    // may follow. Port "0" is not blank, so that case gets past the check for blank values and
    // fails on reading the version. "sem tabela" names the xml database as the main one. Versions
    // 7 and 10 lie on either side of the two that can start, 8 and 9.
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
        // The cases change the shared main database, so each begins by resetting it. "versão 7"
        // comes right after the case that deletes the row of meta_informacoes, and its UPDATE
        // would change nothing if that row were still missing.
        ASSERT_TRUE(tovra::test::DatabasePair::instance().empty_tables(why)) << why;
        // Removes the previous case's file. The first case has a null conf, writes nothing and so
        // starts with no file.
        QFile::remove(dir_ + "/tovra.conf");
        if (!c.conf.isNull()) write_conf(c.conf);
        if (!c.sql.isEmpty()) exec(main_db(), c.sql);
        // Cleared after the preparation, so that the single error counted below can only come from
        // this start.
        lumo::log::v0::clear_memory_records();
        EXPECT_FALSE(initialize_on_new_thread());
        const auto records = errors();
        // Must stop the case when it fails, because records[0] is read next.
        ASSERT_EQ(records.size(), 1u);
        // rfind() with position 0 can match only at the very start of the text, which makes it a
        // test for a prefix.
        EXPECT_EQ(records[0].rfind(c.record, 0), 0u) << records[0];
    }
}

// A version-8 database, whichever queue indexes it was made with and
// wherever an earlier start left its update, is brought to version 9 and
// the start goes on; one of version 9 is left as it is, even with other
// indexes.
TEST_F(DatabaseInitTest, AVersion8DatabaseIsBroughtToVersion9) {
    const auto& pair = tovra::test::DatabasePair::instance();
    // Checks that the constants still agree with what db/main.sql creates. If the script changed
    // alone, the expectations below would compare against outdated columns.
    EXPECT_EQ(colunas(pair.main_url(), "email", "ix_email_pendentes"), kEmail9);
    EXPECT_EQ(colunas(pair.main_url(), "impressao", "ix_impressao_pendentes"), kImpressao9);
    const QString principal = indices(pair.main_name());

    // The two interrupted cases are the states between the steps of the update: email's index
    // first, then impressao's, and the version last. As long as the version still says 8, the next
    // start runs the update again, even when both indexes are already the new ones.
    const struct {
        const char* caso;
        std::uint64_t versao;
        QString email, impressao;  // the indexes before the start
        bool atualiza;
    } casos[] = {
        {"primeiros índices", 8, kEmail8, kImpressao8, true},
        {"índices com prioridade", 8, kEmail8Prioridade, kImpressao8Prioridade, true},
        {"interrompida depois do e-mail", 8, kEmail9, kImpressao8Prioridade, true},
        {"interrompida antes da versão", 8, kEmail9, kImpressao9, true},
        {"versão 9", 9, kEmail8, kImpressao8, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const QUrl url = banco("v8", c.versao, c.email, c.impressao);
        write_conf(set("tovra", url) + set("xml", pair.xml_url()));
        lumo::log::v0::clear_memory_records();
        EXPECT_TRUE(initialize_on_new_thread());

        EXPECT_EQ(versao(url), "9");
        EXPECT_EQ(colunas(url, "email", "ix_email_pendentes"), c.atualiza ? kEmail9 : c.email);
        EXPECT_EQ(colunas(url, "impressao", "ix_impressao_pendentes"), c.atualiza ? kImpressao9 : c.impressao);
        if (c.atualiza) {
            EXPECT_EQ(indices(url.path().mid(1)), principal);  // nothing else changed
        }

        const auto informacoes = texts(lumo::log::v0::level::information);
        // Gives the first information record that begins with the text, or end() when there is
        // none.
        const auto de = [&](const char* inicio) {
            return std::find_if(informacoes.begin(), informacoes.end(),
                                [&](const std::string& t) { return t.rfind(inicio, 0) == 0; });
        };
        const auto atualizando = de(kAtualizando), atualizado = de(kAtualizado);
        if (c.atualiza) {
            ASSERT_NE(atualizando, informacoes.end());
            ASSERT_NE(atualizado, informacoes.end());
            // These are iterators into the same vector, so the smaller one is the record that was
            // logged earlier.
            EXPECT_LT(atualizando, atualizado);
            EXPECT_NE(atualizando->find("ix_email_pendentes e ix_impressao_pendentes"), std::string::npos)
                << *atualizando;
            // strlen() counts bytes, as substr() does, so the accented letters of the prefix do
            // not shift the cut. What is left must be digits and the unit, such as "37 ms".
            const std::string duracao = atualizado->substr(std::strlen(kAtualizado));
            EXPECT_TRUE(QRegularExpression("^[0-9]+ ms$").match(QString::fromStdString(duracao)).hasMatch())
                << *atualizado;
        } else {
            EXPECT_EQ(atualizando, informacoes.end());
            EXPECT_EQ(atualizado, informacoes.end());
        }
        // A completed update, or none needed, leaves no warning; the refused one in the next test
        // does.
        EXPECT_TRUE(texts(lumo::log::v0::level::warning).empty());
        EXPECT_TRUE(errors().empty());
    }
}

// An update the server refuses, at any of its statements, leaves the
// database at version 8, with whatever it had done, and the start goes on
// with a warning that names the error and the statements; those, run by a
// login that may, complete it.
TEST_F(DatabaseInitTest, ARefusedUpdateLeavesVersion8AndTheStartGoesOn) {
    const auto& pair = tovra::test::DatabasePair::instance();
    // Each case withholds a privilege from a later statement. Without ALTER the first one fails
    // and both indexes stay old; with ALTER on email only, the second fails and email keeps its
    // new index; without UPDATE both indexes are new and only the version stays at 8. The server
    // commits each ALTER by itself, so the earlier steps are not undone.
    const struct {
        const char* caso;
        QStringList grants;        // of the login that starts; %2: the database
        const char* erro;          // in the warning
        QString email, impressao;  // the indexes after the start
    } casos[] = {
        {"sem ALTER nem INDEX",
         {"GRANT SELECT, INSERT, UPDATE, DELETE ON `%2`.* TO %1"},
         "ALTER command denied to user",
         kEmail8,
         kImpressao8},
        {"ALTER só no e-mail",
         {"GRANT SELECT, INSERT, UPDATE, DELETE ON `%2`.* TO %1", "GRANT ALTER, INDEX ON `%2`.email TO %1"},
         "for table `%2`.`impressao` (1142)",
         kEmail9,
         kImpressao8},
        {"sem UPDATE",
         {"GRANT SELECT, INSERT, DELETE, ALTER, INDEX ON `%2`.* TO %1"},
         "UPDATE command denied to user",
         kEmail9,
         kImpressao9},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const QUrl url = banco("v8", 8, kEmail8, kImpressao8);
        const QString nome = url.path().mid(1);
        QStringList grants;
        // The database name goes in here because usuario() fills only the %1 of the account. The
        // copy is needed since replace() changes the string it is called on.
        for (const QString& g : c.grants) grants << QString(g).replace("%2", nome);
        // Only the file carries the restricted login. The checks below read through main_db(), so
        // its missing privileges do not affect them.
        write_conf(set("tovra", usuario(url, grants)) + set("xml", pair.xml_url()));
        lumo::log::v0::clear_memory_records();
        EXPECT_TRUE(initialize_on_new_thread());

        EXPECT_EQ(versao(url), "8");
        EXPECT_EQ(colunas(url, "email", "ix_email_pendentes"), c.email);
        EXPECT_EQ(colunas(url, "impressao", "ix_impressao_pendentes"), c.impressao);
        const auto avisos = texts(lumo::log::v0::level::warning);
        ASSERT_EQ(avisos.size(), 1u);
        const std::string& aviso = avisos[0];
        EXPECT_EQ(aviso.rfind(kNaoAtualizado, 0), 0u) << aviso;
        EXPECT_NE(aviso.find(QString(c.erro).replace("%2", nome).toStdString()), std::string::npos) << aviso;
        EXPECT_NE(aviso.find("O TOVRA segue na versão 8"), std::string::npos) << aviso;
        EXPECT_TRUE(errors().empty());
        for (const auto& t : texts(lumo::log::v0::level::information))
            EXPECT_EQ(t.rfind(kAtualizado, 0), std::string::npos) << t;

        // The statements the warning gives, as an administrator runs them.
        const std::string marca = "um administrador pode executar: ";
        const auto em = aviso.find(marca);
        ASSERT_NE(em, std::string::npos) << aviso;
        const QStringList comandos =
            QString::fromStdString(aviso.substr(em + marca.size())).split("; ", Qt::SkipEmptyParts);
        // All three statements are listed whichever one was refused, so they have to work over
        // steps already done: in "sem UPDATE" both indexes are new before they run.
        EXPECT_EQ(comandos.size(), 3) << aviso;
        TOVRA::Sql::Database administrador;
        Error error;
        // Connects with the URL from banco(), which has the pair's own login, and not with the
        // restricted one.
        ASSERT_TRUE(administrador.connect(url, error)) << describe(error);
        // The split at "; " has already taken the semicolon off every statement but the last,
        // where this removes it if there is one.
        for (const QString& comando : comandos) exec(administrador, QString(comando).remove(QRegularExpression(";$")));
        EXPECT_EQ(versao(url), "9");
        EXPECT_EQ(indices(nome), indices(pair.main_name()));
    }
}

TEST_F(DatabaseInitTest, GettersTransactionsAndSqlErrorRecord) {
    const auto& pair = tovra::test::DatabasePair::instance();
    database::set_tovra_database_url(pair.main_url());
    database::set_xml_database_url(QUrl());
    // The getters keep a connection for each thread, so a thread of its own gives this part a new
    // one. An ASSERT in the lambda ends only the lambda; the checks after join() still run.
    std::thread([&] {
        Error error;
        auto& db = database::tovra_database(error);
        ASSERT_FALSE(error) << describe(error);
        EXPECT_EQ(&db, &database::tovra_database(error));  // one connection per thread

        // An empty XML URL fails on every call, with the Error set.
        database::xml_database(error);
        EXPECT_TRUE(error);

        // Row 1 is rolled back and row 2 committed, so the query after the thread must find "2"
        // alone. It runs on another connection, which would not see an uncommitted row.
        ASSERT_TRUE(database::start_transaction(db, error));
        db.executeQuery("INSERT INTO grupo (codigo, nome) VALUES (1, 'a')", error);
        ASSERT_TRUE(database::rollback(db, error));
        ASSERT_TRUE(database::start_transaction(db, error));
        db.executeQuery("INSERT INTO grupo (codigo, nome) VALUES (2, 'b')", error);
        ASSERT_TRUE(database::commit(db, error));

        // A missing table gives a real server error, 1146 with SQLSTATE 42S02, for the record
        // checked at the end. The log is cleared before log_sql_error(), so nothing logged earlier
        // is counted.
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
        // The connection asks for its own id, which the KILL needs and which has to be sent from a
        // different connection. The server rolls back the transaction of a killed connection, so
        // row 3 must not appear afterwards.
        auto id = db.executeQuery("SELECT CONNECTION_ID()", error);
        ASSERT_TRUE(id.fetch(error));
        exec(main_db(), "KILL CONNECTION " + id.record().value(std::uint64_t{0}).toString());
        EXPECT_FALSE(database::commit(db, error));
        EXPECT_TRUE(error);
    }).join();
    EXPECT_EQ(scalar(main_db(), "SELECT GROUP_CONCAT(codigo) FROM grupo"), "2");

    const auto records = lumo::log::v0::memory_records();
    // The log was last cleared in the first thread, so the count of one also shows that the failed
    // commit added no record of its own.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "tovra.database");
    EXPECT_EQ(records[0].text, "[sql_error]: tovra-sql(3): query failed");
    ASSERT_EQ(records[0].arguments.size(), 3u);
    EXPECT_EQ(records[0].arguments[0], (std::pair<std::string, std::string>{"driver_code", "1146"}));
    // Only the name of this argument is compared, since its value is the server's own wording.
    EXPECT_EQ(records[0].arguments[1].first, "driver_message");
    EXPECT_EQ(records[0].arguments[2], (std::pair<std::string, std::string>{"driver_SQLSTATE", "42S02"}));
}

TEST_F(DatabaseInitTest, AThreadConnectionTheServerDroppedWhileIdleIsReplacedWithoutAFailure) {
    database::set_tovra_database_url(tovra::test::DatabasePair::instance().main_url());
    std::thread([&] {
        Error error;
        auto& db = database::tovra_database(error);
        ASSERT_FALSE(error) << describe(error);
        // The sleep of 4 s below is longer than both limits: the 1 s after which the server closes
        // this session, and these 500 ms. The getter therefore meets a connection that is already
        // gone and idle for long enough to be checked.
        db.setIdleCheck(std::chrono::milliseconds(500));
        // Gives a null string when the query or the fetch fails, and leaves the reason in the
        // shared error.
        auto id = [&](TOVRA::Sql::Database& c) {
            auto r = c.executeQuery("SELECT CONNECTION_ID()", error);
            return !error && r.fetch(error) ? r.record().value(std::uint64_t{0}).toString() : QString();
        };
        const QString before = id(db);
        // Set for this session alone, so the other connections of the test keep their own limit.
        db.executeQuery("SET SESSION wait_timeout = 1", error);
        ASSERT_FALSE(error) << describe(error);
        std::this_thread::sleep_for(std::chrono::seconds(4));

        auto& again = database::tovra_database(error);
        ASSERT_FALSE(error) << describe(error);
        // The Database object stays the same and only the connection behind it changes, so a
        // reference taken earlier is still good.
        EXPECT_EQ(&again, &db);
        const QString after = id(again);
        EXPECT_FALSE(error) << describe(error);  // the request after the quiet spell does not fail
        // A failed query would give an empty id, which also differs from before, so the comparison
        // below proves a new connection only together with this check.
        EXPECT_FALSE(after.isEmpty());
        EXPECT_NE(after, before);
    }).join();
}

TEST_F(DatabaseInitTest, ConnectsAgainAfterTheServerRestarts) {
    // A private server of this test, stopped and started again on its port.
    const QString root = QString::fromStdString(tovra::test::source_dir());
    const QString dir = QString::fromStdString(tovra::test::make_temp_dir("tovra-restart")) + "/db";
    QString port;  // empty: db-start picks a free port
    // The inherited port is removed, so a value meant for another server does not reach the
    // scripts. port is captured by reference: it is empty on the first start and, once read from
    // the output, is handed to every later run, which brings the server back on the same port.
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
    // The prefix has 14 characters, so mid(14) keeps what follows it: "TOVRA_DB_PORT=3307" gives
    // "3307".
    for (const QByteArray& line : env.split('\n'))
        if (line.startsWith("TOVRA_DB_PORT=")) port = QString::fromUtf8(line.mid(14));
    ASSERT_FALSE(port.isEmpty());

    QUrl url = tovra::test::DatabasePair::instance().main_url();
    url.setPort(port.toInt());
    // No database is named, as SELECT 1 does not need one.
    url.setPath("/");
    database::set_tovra_database_url(url);
    std::thread([&] {
        Error error;
        // Asks the getter for the connection on every call, since that is where a lost one is
        // replaced. The same error serves all the calls, so the last query() can succeed only if
        // the getter clears what the failed ones left in it.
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
        // The server was started only for this test, so it is stopped here, after the last query.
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
    // Here record may stand anywhere in the log of the process, which holds other lines too. The
    // three cases cover a wrong version, no version and a blank value.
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
        // Runs after the tables were emptied, which would otherwise undo it, and before the
        // program starts.
        if (!c.sql.isEmpty()) exec(main_db(), c.sql);
        EXPECT_EQ(daemon.run(), 1) << daemon.log();
        EXPECT_NE(daemon.log().find(c.record), std::string::npos) << daemon.log();
        // An exit code of 1 alone could also follow a start that failed later; the missing success
        // line shows that this one was not reached.
        EXPECT_EQ(daemon.log().find("TOVRA iniciado com sucesso"), std::string::npos);
    }
}

// Both programs bring a version-8 database to 9 at their start, or, when
// the server refuses, start on it as it is.
TEST_F(DatabaseInitTest, BothProgramsStartOnAVersion8Database) {
    const auto& pair = tovra::test::DatabasePair::instance();
    // Both programs are expected in the same directory, so the daemon's path also leads to
    // tovra-canc.
    const QString programas = QFileInfo(tovra::test::Daemon::executable()).path() + "/";
    const struct {
        const char* programa;
        QString email, impressao;  // before
        bool pode;                 // the login may alter the tables
    } casos[] = {
        {"tovra", kEmail8, kImpressao8, true},
        {"tovra-canc", kEmail8Prioridade, kImpressao8Prioridade, true},
        {"tovra", kEmail8, kImpressao8, false},
        {"tovra-canc", kEmail8Prioridade, kImpressao8Prioridade, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.programa) + (c.pode ? "" : ", sem ALTER"));
        const QUrl url = banco("v8", 8, c.email, c.impressao);
        // The restricted login is used for both sets of the file, so it needs rights on the xml
        // database as well. Without ALTER on the main one, the update is refused at its first
        // statement and the indexes stay as they were.
        const QUrl login = c.pode
                               ? url
                               : usuario(url,
                                         {"GRANT SELECT, INSERT, UPDATE, DELETE ON `" + url.path().mid(1) + "`.* TO %1",
                                          "GRANT SELECT, INSERT, UPDATE, DELETE ON `" + pair.xml_name() + "`.* TO %1"});
        // The xml set takes the login chosen above, so that in the cases without ALTER the program
        // has no other account to work with.
        QUrl xml = pair.xml_url();
        xml.setUserName(login.userName());
        xml.setPassword(login.password());
        tovra::test::Daemon daemon(pair);
        daemon.set_program(programas + c.programa);
        daemon.write_config("tovra.conf", (set("tovra", login) + set("xml", xml)).toUtf8());
        daemon.launch();
        const std::string iniciado = std::string(c.programa) == "tovra" ? "TOVRA iniciado com sucesso"
                                                                        : "TOVRACanc Iniciado com sucesso";
        ASSERT_TRUE(daemon.wait_for(iniciado)) << daemon.log();
        const std::string& log = daemon.log();
        // Each search begins where the one before it left off, so the four texts have to appear in
        // this order: connecting, updating, the result of the update, started.
        std::size_t em = 0;
        for (const std::string& texto : {std::string("Conectando ao banco de dados..."), std::string(kAtualizando),
                                         std::string(c.pode ? kAtualizado : kNaoAtualizado), iniciado}) {
            em = tovra::test::find_after(log, texto, em);
            EXPECT_NE(em, std::string::npos) << texto << "\n" << log;
        }
        // The opposite outcome must not be in the log, so one start cannot report both a completed
        // and a refused update.
        EXPECT_EQ(log.find(c.pode ? kNaoAtualizado : kAtualizado), std::string::npos) << log;
        EXPECT_EQ(versao(url), c.pode ? "9" : "8");
        EXPECT_EQ(colunas(url, "email", "ix_email_pendentes"), c.pode ? kEmail9 : c.email);
        EXPECT_EQ(colunas(url, "impressao", "ix_impressao_pendentes"), c.pode ? kImpressao9 : c.impressao);
        EXPECT_EQ(daemon.terminate(), 0) << daemon.log();
    }
}

// The daemon and tovra-canc started together on a version-8 database both
// run the update, each ALTER of the one waiting for the other's (held here
// until both are in it), and both start on version 9.
TEST_F(DatabaseInitTest, TheDaemonAndTovraCancStartingTogetherBothUpdate) {
    const auto& pair = tovra::test::DatabasePair::instance();
    const QUrl url = banco("v8", 8, kEmail8, kImpressao8);
    const QString nome = url.path().mid(1);
    TOVRA::Sql::Database leitor;  // reads the queue in an open transaction
    Error error;
    ASSERT_TRUE(leitor.connect(url, error)) << describe(error);
    // A SELECT inside an open transaction keeps a metadata lock on email until the transaction
    // ends, and an ALTER of the table has to wait for it. Without START TRANSACTION the lock would
    // go as soon as the SELECT finished, and the two programs might never overlap.
    exec(leitor, "START TRANSACTION");
    EXPECT_EQ(scalar(leitor, "SELECT COUNT(*) FROM email"), "0");

    const QString programas = QFileInfo(tovra::test::Daemon::executable()).path() + "/";
    tovra::test::Daemon servico(pair), canc(pair);
    canc.set_program(programas + "tovra-canc");
    for (tovra::test::Daemon* d : {&servico, &canc}) {
        d->write_config("tovra.conf", (set("tovra", url) + set("xml", pair.xml_url())).toUtf8());
        d->launch();
    }
    // Both wait on the transaction's table, each in its ALTER of email.
    const QString esperando = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + nome +
                              "' AND INFO LIKE '%ALTER TABLE email %'";
    // A limit, so that a program that fails before its ALTER ends in a failed check below and not
    // in an endless wait. steady_clock is not moved by changes of the system time.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    // The text of this query contains the words it looks for, but it runs on main_db(), whose
    // current database is another, so the condition on DB keeps it out of the count.
    while (scalar(main_db(), esperando) != "2" && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(scalar(main_db(), esperando), "2") << servico.log() << canc.log();
    // Releases the lock, so one ALTER goes through and the other follows on a table that already
    // has the new index.
    exec(leitor, "COMMIT");

    ASSERT_TRUE(servico.wait_for("TOVRA iniciado com sucesso")) << servico.log();
    ASSERT_TRUE(canc.wait_for("TOVRACanc Iniciado com sucesso")) << canc.log();
    for (tovra::test::Daemon* d : {&servico, &canc}) {
        // Both must report the update as done: the second one finds the work already finished and
        // must not take that as an error.
        EXPECT_NE(d->log().find(kAtualizado), std::string::npos) << d->log();
        EXPECT_EQ(d->log().find(kNaoAtualizado), std::string::npos) << d->log();
    }
    EXPECT_EQ(versao(url), "9");
    // Running the update twice must leave the same indexes as db/main.sql, with none missing or
    // added.
    EXPECT_EQ(indices(nome), indices(pair.main_name()));
    EXPECT_EQ(servico.terminate(), 0) << servico.log();
    EXPECT_EQ(canc.terminate(), 0) << canc.log();
}

}  // namespace
