// A MySQL/MariaDB connection over MariaDB Connector/C, its prepared
// statements and their results.
//
// Every call reports through an Error out-parameter and never throws. Values
// travel only as bound parameters: statements name them ":name" and bind them
// with PreparedStatement::bindValue; a name may appear several times and is
// bound once. Literal statements (executeQuery) are for text without values.
//
// A Database and everything made from it belong to one thread at a time.
// When the server goes away (client errors 2006, 2013, 2055, or the server's
// "connection killed" and "shutdown in progress") the connection closes
// itself and isConnected() turns false, so that the owner connects again; the
// call that met the broken connection reports its own error. A connection
// left idle for a while is pinged by isConnected() first, so one that the
// server dropped meanwhile (wait_timeout, a restart) is reported as not
// connected instead of failing the owner's next statement.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QTime>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <tovra/sql/error.h>

Q_DECLARE_METATYPE(std::vector<unsigned char>)

namespace TOVRA::Sql {

// Binds SQL NULL.
struct NullBindValue {};

namespace detail {
// A bound value. A null or invalid QDate/QTime/QDateTime binds as NULL, never
// as a zero date. A QDateTime is stored as its own wall clock: its date and
// time fields as they stand, whatever its zone; the zone is not stored.
using Variant = std::variant<NullBindValue, QString, QDate, QTime, QDateTime, std::vector<unsigned char>,
                             lumo::core::v0::byte_array, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                             std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;

struct Columns;
struct ResultImpl;
struct StatementImpl;
struct Connection;
}  // namespace detail

// One row of a result. Columns convert to QVariant on access:
// integers to qlonglong/qulonglong, DATE/TIME/DATETIME/TIMESTAMP to
// QDate/QTime/QDateTime (local, with the stored fields), binary strings and blobs to
// std::vector<unsigned char>, other text to QString; NULL to a null QVariant.
class Record {
public:
    Record() = default;
    // An unknown name or index gives an invalid QVariant.
    QVariant value(const QString& name) const;
    QVariant value(std::uint64_t index) const;
    bool isNull(const QString& name) const;
    std::uint64_t count() const;
    QString fieldName(std::uint64_t index) const;

private:
    friend struct detail::ResultImpl;
    std::shared_ptr<const detail::Columns> columns_;
    std::vector<std::shared_ptr<QByteArray>> cells_;  // null pointer = SQL NULL
};

// The outcome of a statement: its rows (read with fetch) or, for a statement
// without a result set, the affected rows and the last insert id.
class Result {
public:
    Result() = default;
    // Moves to the next row; false when there is none (Error clear) or when
    // reading failed (Error set). A prepared statement's result whose
    // connection has been closed since (its loss met, close(), or a connect
    // of its Database) reads no more rows: each fetch fails with
    // fetch_failed and the driver error 2056 (statement closed), and leaves
    // the Database's connection as it is. A literal query's result reads
    // its rows to the end whatever became of its connection.
    bool fetch(Error& error);
    // The current row (an empty Record before the first fetch).
    Record record() const;
    std::uint64_t lastInsertId() const;
    // Rows matched by an UPDATE (found rows), inserted or deleted.
    std::uint64_t affectedRows() const;

private:
    friend class Database;
    friend class PreparedStatement;
    explicit Result(std::shared_ptr<detail::ResultImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<detail::ResultImpl> impl_;
};

class PreparedStatement {
public:
    PreparedStatement() = default;
    // Binds every occurrence of ":name". An unknown name sets the Error.
    bool bindValue(const QString& name, detail::Variant value, Error& error);
    // Runs the statement; every named parameter must have been bound. The
    // values bound are dropped once read for the run: a second run binds
    // its own. A statement may run again while a result of an earlier run
    // is still held: the new run prepares the statement anew on the server
    // for itself, and each result reads its own rows whole. A run whose
    // last rows reached 64 KiB leaves its statement to be prepared anew by
    // the next run too, so that the statement, kept for reuse, holds none
    // of them. A run that cannot prepare it (a table gone meanwhile) fails
    // with prepare_failed and the server's error; the connection stays
    // open unless it was lost.
    Result execute(Error& error);

private:
    friend class Database;
    explicit PreparedStatement(std::shared_ptr<detail::StatementImpl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<detail::StatementImpl> impl_;
};

class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the connection described by "mysql://user:password@host:port/name"
    // (user, password, host and path taken decoded). Closes an open one first.
    // utf8mb4, no automatic reconnection, a connect time-out of 10 s, and
    // the session in the host's time zone (its name when the server knows
    // it, else its offset at connect time); a server that refuses both
    // fails the connect.
    bool connect(const QUrl& url, Error& error);
    // False when closed or lost. After idleCheck() without a statement, and
    // outside a transaction, the server is pinged, and a connection that does
    // not answer is closed.
    bool isConnected() const;
    void close();

    Result executeQuery(const QString& statement, Error& error);
    // A statement prepared earlier on this connection with the same text is
    // reused when nothing else holds it (its bindings start empty again).
    PreparedStatement prepareStatement(const QString& statement, Error& error);

    // Seconds a connect may take; 10 unless changed before connect().
    void setConnectTimeout(unsigned seconds);
    // Idle time after which isConnected() pings the server; 30 s by default,
    // zero turns the ping off.
    void setIdleCheck(std::chrono::milliseconds idle);
    std::chrono::milliseconds idleCheck() const { return idle_check_; }

private:
    std::shared_ptr<detail::Connection> connection_;
    // Prepared statements by text, reused while idle (only the cache holds
    // them); dropped with the connection. Declared after connection_ so that
    // they close first.
    std::unordered_map<QString, std::shared_ptr<detail::StatementImpl>> cache_;
    unsigned connect_timeout_ = 10;
    std::chrono::milliseconds idle_check_{30000};
};

}  // namespace TOVRA::Sql
