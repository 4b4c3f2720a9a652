// Test databases on the private MariaDB server that scripts/test (or
// scripts/db-start) starts, reached through TOVRA_DB_HOST, TOVRA_DB_PORT,
// TOVRA_DB_USER and TOVRA_DB_PASSWORD.
//
// How to use it:
//
//   #include "support/database.h"
//   class MinhaTest : public tovra::test::DatabaseTest {};
//   TEST_F(MinhaTest, Algo) {
//       auto& db = main_db();      // TOVRA::Sql::Database on the main database
//       auto& xml = xml_db();      // ... on the XML database
//   }
//
// The first DatabaseTest of a test binary creates one pair of databases for
// the whole binary ("t<pid>_<binary>_m" and "..._x"), loaded from db/main.sql
// and db/xml.sql, and drops them at exit. Before every test all tables are
// emptied (meta_informacoes goes back to its one row, version 9). When the
// test also links tovra-app, SetUp stores the pair's URLs with
// tovra::app::database::set_tovra_database_url/set_xml_database_url, so the
// per-thread getters tovra::app::database::tovra_database()/xml_database()
// reach the same databases. A test binary needs no other set-up: a missing
// TOVRA_DB_* environment fails the test with a message that says so.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QUrl>
#include <string>

#include <tovra/sql/database.h>

#if __has_include("app/database.h")
#include "app/database.h"
#define TOVRA_TEST_HAS_APP_DATABASE 1
#endif

namespace tovra::test {

// The test server's URL for a database name ("" = no database).
// False with a reason when TOVRA_DB_* is not set.
bool server_url(const QString& database, QUrl& url, std::string& why);

// Runs every statement of an SQL script (";"-separated; "--" comments).
bool run_sql_script(TOVRA::Sql::Database& db, const QString& path, std::string& why);

// The database pair of this test binary, created on first use.
class DatabasePair {
public:
    static DatabasePair& instance();
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    const QUrl& main_url() const { return main_url_; }
    const QUrl& xml_url() const { return xml_url_; }
    const QString& main_name() const { return main_name_; }
    const QString& xml_name() const { return xml_name_; }
    // Empties every table of both databases; meta_informacoes holds 9 again.
    bool empty_tables(std::string& why);

private:
    DatabasePair();
    ~DatabasePair();
    bool ready_ = false;
    long owner_pid_ = 0;  // only the creating process drops the pair (not death-test children)
    std::string why_;
    QString main_name_, xml_name_;
    QUrl main_url_, xml_url_;
};

// A test on a freshly emptied database pair, with one open connection to
// each database (separate from the daemon's per-thread connections).
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& pair = DatabasePair::instance();
        ASSERT_TRUE(pair.ready()) << pair.why();
        std::string why;
        ASSERT_TRUE(pair.empty_tables(why)) << why;
        TOVRA::Sql::Error error;
        ASSERT_TRUE(main_.connect(pair.main_url(), error)) << describe(error);
        ASSERT_TRUE(xml_.connect(pair.xml_url(), error)) << describe(error);
#ifdef TOVRA_TEST_HAS_APP_DATABASE
        tovra::app::database::set_tovra_database_url(pair.main_url());
        tovra::app::database::set_xml_database_url(pair.xml_url());
#endif
    }

    TOVRA::Sql::Database& main_db() { return main_; }
    TOVRA::Sql::Database& xml_db() { return xml_; }

    // Runs a literal statement on the main (or XML) database; fails the test
    // on error. For set-up and checks only.
    void exec(TOVRA::Sql::Database& db, const QString& statement);
    // The first column of the first row as text ("<NULL>" for NULL,
    // "<no row>" without a row).
    QString scalar(TOVRA::Sql::Database& db, const QString& statement);

public:
    static std::string describe(const TOVRA::Sql::Error& error);

private:
    TOVRA::Sql::Database main_;
    TOVRA::Sql::Database xml_;
};

// Renames a table while it lives, so that every statement on it fails (a
// fault injected at a chosen step); the table gets its name back when the
// object goes out of scope, also when a fatal failure or an exception ends
// the test early, so the later tests of the binary find it.
//
//   {
//       TabelaAusente sem(main_db(), "certificado");
//       ...                       // writes and reads of certificado fail
//   }                             // certificado is back
class TabelaAusente {
public:
    TabelaAusente(TOVRA::Sql::Database& db, const QString& tabela);
    ~TabelaAusente();
    TabelaAusente(const TabelaAusente&) = delete;
    TabelaAusente& operator=(const TabelaAusente&) = delete;

private:
    TOVRA::Sql::Database& db_;
    QString tabela_;
    bool renomeada_ = false;
};

}  // namespace tovra::test
