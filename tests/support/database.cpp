/*
 * Creates, fills, empties and drops the two databases a test binary works on, and holds the SQL
 * helpers of its tests. The first call of DatabasePair::instance() takes the server from the
 * environment, creates both databases and runs their scripts; ready_ is set last, so a failure on
 * the way leaves it false with the reason in why_. Each test's SetUp checks that and calls
 * empty_tables() before it connects. The pair is a static object, so its destructor drops the
 * databases when the process exits.
 */
#include "support/database.h"

#include "support/paths.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <cstdlib>
#include <unistd.h>

namespace tovra::test {

namespace {

// An unset variable and an empty one both give "", which server_url() takes as missing for host,
// port and user.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Splits a script into statements at ";" outside quotes and comments.
QStringList split_statements(const QString& script) {
    QStringList out;
    QString current;
    QChar quote;
    for (int i = 0; i < script.size(); ++i) {
        const QChar ch = script.at(i);
        // The inner loop stops on the newline and the outer ++i steps over it, so a comment goes
        // together with its line end, and a ";" inside it splits nothing.
        if (quote.isNull() && ch == '-' && i + 1 < script.size() && script.at(i + 1) == '-') {
            while (i < script.size() && script.at(i) != '\n') ++i;
            continue;
        }
        if (!quote.isNull()) {
            // A backslash and the character after it are copied as a pair, so the quote in 'it\'s;
            // ok' does not end the string. A doubled quote needs no case of its own: 'a''b;c'
            // closes and opens again at once, and the ";" is still inside.
            if (ch == '\\' && i + 1 < script.size()) {
                current += ch;
                current += script.at(++i);
                continue;
            }
            if (ch == quote) quote = QChar();
        } else if (ch == '\'' || ch == '"' || ch == '`') {
            quote = ch;
        } else if (ch == ';') {
            if (!current.trimmed().isEmpty()) out << current.trimmed();
            current.clear();
            continue;
        }
        current += ch;
    }
    // The last statement may lack its ";". Blank pieces are dropped here and above, so ";;" sends
    // nothing to the server.
    if (!current.trimmed().isEmpty()) out << current.trimmed();
    return out;
}

QString binary_name() {
    QFile self(QStringLiteral("/proc/self/exe"));
    QString name = QFileInfo(self.symLinkTarget()).fileName();
    QString clean;
    for (const QChar ch : name) clean += ch.isLetterOrNumber() ? ch.toLower() : QChar('_');
    // The server allows 64 characters in a database name. With a pid of 7 digits the longest one
    // here is 1 + 7 + 1 + 40 + 2 = 51, so the _m and _x that tell the two databases apart are not
    // lost.
    return clean.left(40);
}

}  // namespace

std::string DatabaseTest::describe(const TOVRA::Sql::Error& error) {
    std::string text = error.condition().category().name() + std::string(" ") +
                       std::to_string(error.condition().value()) + ": " + error.condition().message();
    if (error.driverError()) {
        text += " [" + error.driverError()->code().toStdString() + " " + error.driverError()->sqlstate().toStdString() +
                "] " + error.driverError()->message().toStdString();
    }
    return text;
}

bool server_url(const QString& database, QUrl& url, std::string& why) {
    const std::string host = env("TOVRA_DB_HOST");
    const std::string port = env("TOVRA_DB_PORT");
    const std::string user = env("TOVRA_DB_USER");
    // The password is not among the required values: without one the URL carries an empty
    // password.
    if (host.empty() || port.empty() || user.empty()) {
        why = "TOVRA_DB_HOST/PORT/USER are not set: run the tests through scripts/test, or start the "
              "private server with scripts/db-start and export what it prints";
        return false;
    }
    url = QUrl();
    url.setScheme(QStringLiteral("mysql"));
    url.setHost(QString::fromStdString(host));
    url.setPort(std::atoi(port.c_str()));
    // DecodedMode takes the text literally, so a "%" or "@" in a user name or password is kept as
    // a character and not read as URL syntax.
    url.setUserName(QString::fromStdString(user), QUrl::DecodedMode);
    url.setPassword(QString::fromStdString(env("TOVRA_DB_PASSWORD")), QUrl::DecodedMode);
    url.setPath(QStringLiteral("/") + database, QUrl::DecodedMode);
    return true;
}

bool run_sql_script(TOVRA::Sql::Database& db, const QString& path, std::string& why) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        why = "cannot read " + path.toStdString();
        return false;
    }
    // Stops at the first statement that fails; the ones before it have already run and are not
    // undone.
    for (const QString& statement : split_statements(QString::fromUtf8(file.readAll()))) {
        TOVRA::Sql::Error error;
        db.executeQuery(statement, error);
        if (error) {
            why = path.toStdString() + ": " + DatabaseTest::describe(error) + " in: " + statement.toStdString();
            return false;
        }
    }
    return true;
}

DatabasePair& DatabasePair::instance() {
    static DatabasePair pair;
    return pair;
}

DatabasePair::DatabasePair() {
    // The pid keeps apart the databases of test binaries that run at the same time on one server.
    const QString base = QStringLiteral("t%1_%2").arg(::getpid()).arg(binary_name());
    main_name_ = base + QStringLiteral("_m");
    xml_name_ = base + QStringLiteral("_x");
    QUrl server;
    if (!server_url(QString(), server, why_)) return;
    TOVRA::Sql::Database admin;
    TOVRA::Sql::Error error;
    if (!admin.connect(server, error)) {
        why_ = "cannot connect to the test server: " + DatabaseTest::describe(error);
        return;
    }
    const QString root = QString::fromStdString(source_dir());
    const std::pair<QString, QString> scripts[] = {{main_name_, root + "/db/main.sql"}, {xml_name_, root + "/db/xml.sql"}};
    for (const auto& [name, script] : scripts) {
        admin.executeQuery("DROP DATABASE IF EXISTS `" + name + "`", error);
        admin.executeQuery("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", error);
        if (error) {
            why_ = "cannot create database " + name.toStdString() + ": " + DatabaseTest::describe(error);
            return;
        }
        // The admin connection names no database; the script runs on a second one whose URL
        // selects the database just created.
        TOVRA::Sql::Database db;
        QUrl url;
        server_url(name, url, why_);
        if (!db.connect(url, error)) {
            why_ = DatabaseTest::describe(error);
            return;
        }
        if (!run_sql_script(db, script, why_)) return;
    }
    server_url(main_name_, main_url_, why_);
    server_url(xml_name_, xml_url_, why_);
    owner_pid_ = ::getpid();
    ready_ = true;
}

DatabasePair::~DatabasePair() {
    // A forked child that runs its exit handlers has a copy of this object with ready_ true; its
    // pid differs from owner_pid_, so the parent's databases stay.
    if (!ready_ || owner_pid_ != ::getpid()) return;
    QUrl server;
    std::string why;
    if (!server_url(QString(), server, why)) return;
    TOVRA::Sql::Database admin;
    TOVRA::Sql::Error error;
    if (!admin.connect(server, error)) return;
    admin.executeQuery("DROP DATABASE IF EXISTS `" + main_name_ + "`", error);
    admin.executeQuery("DROP DATABASE IF EXISTS `" + xml_name_ + "`", error);
}

bool DatabasePair::empty_tables(std::string& why) {
    for (const QUrl& url : {main_url_, xml_url_}) {
        TOVRA::Sql::Database db;
        TOVRA::Sql::Error error;
        if (!db.connect(url, error)) {
            why = DatabaseTest::describe(error);
            return false;
        }
        auto tables = db.executeQuery(QStringLiteral("SHOW TABLES"), error);
        // The names are gathered first, so that no DELETE is sent on this connection while the
        // rows of SHOW TABLES are still being fetched.
        QStringList names;
        while (tables.fetch(error)) names << tables.record().value(std::uint64_t{0}).toString();
        for (const QString& table : names) db.executeQuery("DELETE FROM `" + table + "`", error);
        if (names.contains(QStringLiteral("meta_informacoes")))
            db.executeQuery(QStringLiteral("INSERT INTO meta_informacoes (versao_bd) VALUES (9)"), error);
        if (error) {
            why = "cannot empty the test tables: " + DatabaseTest::describe(error);
            return false;
        }
    }
    return true;
}

void DatabaseTest::exec(TOVRA::Sql::Database& db, const QString& statement) {
    TOVRA::Sql::Error error;
    db.executeQuery(statement, error);
    // ASSERT_FALSE returns from exec() alone: the test is marked as failed, but its body goes on
    // after the call unless it checks HasFatalFailure().
    ASSERT_FALSE(error) << describe(error) << " in: " << statement.toStdString();
}

QString DatabaseTest::scalar(TOVRA::Sql::Database& db, const QString& statement) {
    TOVRA::Sql::Error error;
    auto result = db.executeQuery(statement, error);
    // ASSERT macros need a function that returns void, so an error is recorded here with EXPECT
    // and the caller still gets a text back.
    EXPECT_FALSE(error) << describe(error) << " in: " << statement.toStdString();
    if (!result.fetch(error)) return QStringLiteral("<no row>");
    const QVariant v = result.record().value(std::uint64_t{0});
    if (v.isNull()) return QStringLiteral("<NULL>");
    // QVariant::toString() has no conversion for a byte vector, so a value that arrives as one is
    // turned into text here, read as UTF-8.
    if (v.userType() == qMetaTypeId<std::vector<unsigned char>>()) {
        const auto bytes = v.value<std::vector<unsigned char>>();
        return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    }
    return v.toString();
}

TabelaAusente::TabelaAusente(TOVRA::Sql::Database& db, const QString& tabela) : db_(db), tabela_(tabela) {
    TOVRA::Sql::Error error;
    db_.executeQuery(QString("RENAME TABLE %1 TO %1_ausente").arg(tabela_), error);
    // Remembers whether the rename worked, so the destructor does not try to give back a name that
    // was not taken. For "certificado" the table is called certificado_ausente in the meantime.
    renomeada_ = !error;
    EXPECT_FALSE(error) << DatabaseTest::describe(error);
}

TabelaAusente::~TabelaAusente() {
    if (!renomeada_) return;
    TOVRA::Sql::Error error;
    // Runs on the caller's connection, held by reference: it has to outlive this object and still
    // be usable at the end of the scope.
    db_.executeQuery(QString("RENAME TABLE %1_ausente TO %1").arg(tabela_), error);
    EXPECT_FALSE(error) << DatabaseTest::describe(error);
}

}  // namespace tovra::test
