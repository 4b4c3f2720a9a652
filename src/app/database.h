// The daemon's two databases: connection settings from "tovra.conf", the
// schema check at start-up, one connection per thread and per database, the
// transaction statements and the report of a failed SQL call.
//
// The settings mutex guards the two URLs and every connect; queries run on
// the calling thread's own connections without a lock.
#pragma once

#include <QUrl>
#include <functional>

#include <tovra/sql/database.h>
#include <tovra/sql/error.h>

namespace tovra::app::database {

// The schema version this build runs on.
inline constexpr unsigned long long versao_esperada = 9;

// Start-up step: reads "tovra.conf", stores both URLs and checks that the
// main database holds schema version 9. A version-8 database is brought to
// 9 first; when that fails it is left at 8 with a warning, and the start
// goes on. Logs its reason and returns false when the daemon must not start.
bool initialize();

void set_tovra_database_url(const QUrl& url);
void set_xml_database_url(const QUrl& url);

// This thread's connection to the main (XML) database. The error is cleared
// first; when the connection is not open one connect is tried and its
// failure is left in error. The connection is returned in every case.
TOVRA::Sql::Database& tovra_database(TOVRA::Sql::Error& error);
TOVRA::Sql::Database& xml_database(TOVRA::Sql::Error& error);

// "START TRANSACTION", "COMMIT", "ROLLBACK": true when the error stays clear.
bool start_transaction(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
bool commit(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
bool rollback(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
// Runs escrever, which writes on db and sets error on a failure, in one
// transaction: committed when it returns true, rolled back when it returns
// false or the commit fails. False with the first failure in error.
bool em_transacao(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error, const std::function<bool()>& escrever);

// One error record on "tovra.database": "[sql_error]: {0}({1}): {2}" with the
// driver's code, message and SQLSTATE as named arguments when present.
void log_sql_error(const TOVRA::Sql::Error& error);

}  // namespace tovra::app::database
