#include <tovra/sql/database.h>

#include <mysql.h>
#include <errmsg.h>

#include <QHash>
#include <QTimeZone>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace TOVRA::Sql {

namespace detail {

// The live client handle, shared by the Database and what it produced, so
// that a statement or result can mark the connection lost.
struct Connection {
    MYSQL* handle = nullptr;
    bool connected = false;
    // When the last statement (or the connect, or a ping) reached the server.
    std::chrono::steady_clock::time_point lastUse;

    void used() { lastUse = std::chrono::steady_clock::now(); }

    ~Connection() { reset(); }
    void reset() {
        if (handle) mysql_close(handle);
        handle = nullptr;
        connected = false;
    }
};

struct Column {
    QString name;
    enum_field_types type;
    unsigned flags;
    unsigned charset;
};

struct Columns {
    std::vector<Column> list;
    QHash<QString, int> index;  // first column of each name
};

// A prepared statement's handle, closed by the last of its owners: the
// statement that runs it and the result that reads the rows it stored.
using StmtHandle = std::shared_ptr<MYSQL_STMT>;

namespace {

// Client errors of a broken link, and the server errors that it sends just
// before it closes the link: 1053 shutdown in progress, 1927 connection
// killed, 4031 disconnected for inactivity (MySQL 8).
bool isConnectionLost(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
           code == 1053 || code == 1927 || code == 4031;
}

DriverError driverError(unsigned code, const char* message, const char* sqlstate) {
    return DriverError(QString::number(code), QString::fromUtf8(message), QString::fromUtf8(sqlstate));
}

// A zone name safe to put between quotes: letters, digits, "/", "_", "+", "-".
bool plainZoneName(const QByteArray& name) {
    if (name.isEmpty() || name.size() > 64) return false;
    for (const char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '/' ||
                        ch == '_' || ch == '+' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

constexpr unsigned kUnknownTimeZone = 1298;

// Gives the session the daemon's time zone, so that the values the server
// writes itself (CURRENT_TIMESTAMP) are the same wall clock as the ones the
// daemon binds: the zone's name when the server knows it (its summer time
// then follows), else the zone's offset from UTC now.
bool setSessionTimeZone(MYSQL* handle) {
    const QByteArray name = QTimeZone::systemTimeZoneId();
    if (plainZoneName(name)) {
        const QByteArray sql = "SET time_zone = '" + name + "'";
        if (mysql_real_query(handle, sql.constData(), static_cast<unsigned long>(sql.size())) == 0) return true;
        if (mysql_errno(handle) != kUnknownTimeZone) return false;
    }
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    char sql[64];
    const int size = std::snprintf(sql, sizeof sql, "SET time_zone = '%c%02d:%02d'", offset < 0 ? '-' : '+',
                                   minutes / 60, minutes % 60);
    return mysql_real_query(handle, sql, static_cast<unsigned long>(size)) == 0;
}

void failFromHandle(Connection& c, Errc errc, Error& error) {
    const unsigned code = c.handle ? mysql_errno(c.handle) : 0;
    if (!c.handle) {
        error.set(make_error_condition(Errc::not_connected));
        return;
    }
    error.set(make_error_condition(errc), driverError(code, mysql_error(c.handle), mysql_sqlstate(c.handle)));
    if (isConnectionLost(code)) c.reset();
}

void failFromStatement(Connection& c, MYSQL_STMT* stmt, Errc errc, Error& error) {
    const unsigned code = mysql_stmt_errno(stmt);
    error.set(make_error_condition(errc), driverError(code, mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt)));
    if (isConnectionLost(code)) c.reset();
}

// A statement prepared on the server: null, with the Error set, when the
// server refuses it.
StmtHandle prepareStmt(Connection& c, const QByteArray& text, Error& error) {
    MYSQL_STMT* stmt = mysql_stmt_init(c.handle);
    if (!stmt) {
        failFromHandle(c, Errc::prepare_failed, error);
        return nullptr;
    }
    StmtHandle handle(stmt, [](MYSQL_STMT* st) { mysql_stmt_close(st); });
    if (mysql_stmt_prepare(stmt, text.constData(), static_cast<unsigned long>(text.size()))) {
        failFromStatement(c, stmt, Errc::prepare_failed, error);
        return nullptr;
    }
    return handle;
}

std::shared_ptr<Columns> columnsOf(MYSQL_FIELD* fields, unsigned count) {
    auto columns = std::make_shared<Columns>();
    columns->list.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        Column c{QString::fromUtf8(fields[i].name), fields[i].type, fields[i].flags, fields[i].charsetnr};
        if (!columns->index.contains(c.name)) columns->index.insert(c.name, static_cast<int>(i));
        columns->list.push_back(std::move(c));
    }
    return columns;
}

// The stored wall clock as a local date-time with exactly those fields. A
// wall clock that the host's zone skips (the hour a summer time begins) is
// no local time: it keeps its fields at the offset in force the day before.
QDateTime parseDateTime(const QByteArray& text) {
    const QString s = QString::fromLatin1(text);
    const QDate date = QDate::fromString(s.left(10), QStringLiteral("yyyy-MM-dd"));
    QTime time = QTime::fromString(s.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid() || s.size() < 19 || s.at(10) != QLatin1Char(' ')) return QDateTime();
    if (s.size() > 20 && s.at(19) == QLatin1Char('.'))
        time = time.addMSecs(s.mid(20, 3).leftJustified(3, QLatin1Char('0')).toInt());
    const QDateTime local(date, time, Qt::LocalTime);
    if (local.isValid()) return local;
    return QDateTime(date, time, Qt::OffsetFromUTC, QDateTime(date.addDays(-1), time, Qt::LocalTime).offsetFromUtc());
}

QTime parseTime(const QByteArray& text) {
    const QString s = QString::fromLatin1(text);
    QTime t = QTime::fromString(s.left(8), QStringLiteral("HH:mm:ss"));
    if (t.isValid() && s.size() > 9 && s.at(8) == QLatin1Char('.'))
        t = t.addMSecs(s.mid(9, 3).leftJustified(3, QLatin1Char('0')).toInt());
    return t;
}

// The QVariant of one cell, from its text (text protocol) or the text that
// the client library converted it into (binary protocol).
QVariant convert(const Column& c, const QByteArray& bytes) {
    switch (c.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            if (c.flags & UNSIGNED_FLAG) return QVariant(bytes.toULongLong());
            return QVariant(bytes.toLongLong());
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            return QVariant(bytes.toDouble());
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
            return QVariant(QDate::fromString(QString::fromLatin1(bytes), QStringLiteral("yyyy-MM-dd")));
        case MYSQL_TYPE_TIME:
            return QVariant(parseTime(bytes));
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return QVariant(parseDateTime(bytes));
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY:
            if (c.charset == 63) {  // binary
                return QVariant::fromValue(std::vector<unsigned char>(bytes.begin(), bytes.end()));
            }
            return QVariant(QString::fromUtf8(bytes));
        default:
            return QVariant(QString::fromUtf8(bytes));
    }
}

void initializeLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        mysql_library_init(0, nullptr, nullptr);
        qRegisterMetaType<std::vector<unsigned char>>();
        QMetaType::registerConverter<QByteArray, std::vector<unsigned char>>(
            [](const QByteArray& b) { return std::vector<unsigned char>(b.begin(), b.end()); });
        QMetaType::registerConverter<QString, std::vector<unsigned char>>([](const QString& s) {
            const QByteArray b = s.toUtf8();
            return std::vector<unsigned char>(b.begin(), b.end());
        });
    });
}

}  // namespace

// Rows of a text-protocol result (MYSQL_RES) or of a prepared statement's
// stored result; either way each row is handed out as bytes per cell.
struct ResultImpl {
    std::shared_ptr<Connection> connection;
    // Keeps the statement out of its cache's reuse while this is held.
    std::shared_ptr<StatementImpl> statement;
    MYSQL_RES* res = nullptr;
    // The handle of this run, which holds its stored rows: a later run of
    // the statement prepares a handle of its own while this one is held.
    StmtHandle stmt;
    std::shared_ptr<const Columns> columns;
    Record current;
    std::uint64_t insertId = 0;
    std::uint64_t affected = 0;
    // Output buffers of the binary protocol, one per column.
    std::vector<MYSQL_BIND> binds;
    std::vector<QByteArray> buffers;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<my_bool> errors;
    // The rows stored were large: the statement lets go of its handle once
    // they have been read, and its next run prepares a fresh one.
    bool grande = false;

    ~ResultImpl();

    bool fetchText(Error& error);
    bool fetchStatement(Error& error);
    bool statementAlive() const;
};

bool ResultImpl::fetchText(Error& error) {
    MYSQL_ROW row = mysql_fetch_row(res);
    if (!row) {
        if (connection->handle && mysql_errno(connection->handle) != 0)
            failFromHandle(*connection, Errc::fetch_failed, error);
        return false;
    }
    const unsigned long* lens = mysql_fetch_lengths(res);
    current = Record();
    current.columns_ = columns;
    current.cells_.resize(columns->list.size());
    for (std::size_t i = 0; i < columns->list.size(); ++i) {
        if (row[i]) current.cells_[i] = std::make_shared<QByteArray>(row[i], static_cast<int>(lens[i]));
    }
    return true;
}

// Whether the statement is still one of its connection's: mysql_close (the
// loss met, close(), a connect on the open connection) lets go of every
// statement prepared on the connection and clears its link to it
// (stmt->mysql), which mysql_stmt_fetch follows without a check. Such a
// statement can only be closed; its stored rows stay with it until then.
// A Connection, once closed, is never opened again (a connect makes a new
// one), so its closed handle tells the same.
bool ResultImpl::statementAlive() const { return connection->handle && stmt->mysql; }

bool ResultImpl::fetchStatement(Error& error) {
    if (!statementAlive()) {
        // The client library reads no row of it any more.
        error.set(make_error_condition(Errc::fetch_failed),
                  DriverError(QString::number(CR_STMT_CLOSED),
                              QStringLiteral("the statement's connection was closed (lost, closed, or connected "
                                             "again): its result can no longer be read"),
                              QStringLiteral("HY000")));
        return false;
    }
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
        failFromStatement(*connection, stmt.get(), Errc::fetch_failed, error);
        return false;
    }
    current = Record();
    current.columns_ = columns;
    current.cells_.resize(columns->list.size());
    for (std::size_t i = 0; i < columns->list.size(); ++i) {
        if (nulls[i]) continue;
        auto cell = std::make_shared<QByteArray>();
        if (lengths[i] > static_cast<unsigned long>(buffers[i].size())) {
            // Truncated: read the whole column into a buffer of its size.
            cell->resize(static_cast<int>(lengths[i]));
            MYSQL_BIND b = binds[i];
            b.buffer = cell->data();
            b.buffer_length = lengths[i];
            unsigned long len = 0;
            b.length = &len;
            if (mysql_stmt_fetch_column(stmt.get(), &b, static_cast<unsigned>(i), 0) != 0) {
                failFromStatement(*connection, stmt.get(), Errc::fetch_failed, error);
                return false;
            }
        } else {
            *cell = QByteArray(buffers[i].constData(), static_cast<int>(lengths[i]));
        }
        current.cells_[i] = std::move(cell);
    }
    return true;
}

struct StatementImpl {
    std::shared_ptr<Connection> connection;
    // The handle the next run reuses; null when there is none (its last
    // rows were large, or it could not be prepared again).
    StmtHandle stmt;
    QByteArray text;                 // as prepared
    std::vector<QString> positions;  // parameter name of each "?"
    QHash<QString, Variant> values;

    // Makes stmt a handle that no result reads from, prepared anew when the
    // last one is held by a result or gone. A failure is the run's, and
    // leaves the connection open unless it was lost.
    bool handleForRun(Error& error) {
        if (stmt && stmt.use_count() == 1) return true;
        StmtHandle fresh = prepareStmt(*connection, text, error);
        if (!fresh) return false;
        stmt = std::move(fresh);
        return true;
    }
};

// The client library keeps a statement's stored rows, even once freed,
// until the statement is closed: a result whose rows reached this many bytes
// (an XML, a certificate) takes its handle from the statement, and closes
// it, so that the cache of its connection does not keep them.
constexpr std::uint64_t kGuardadoGrande = 64 * 1024;

ResultImpl::~ResultImpl() {
    if (res) mysql_free_result(res);
    if (!stmt) return;
    // A statement its connection let go of is left as it is: its last
    // owner closes it, rows and all.
    if (statementAlive()) mysql_stmt_free_result(stmt.get());
    if (grande && statement && statement->stmt == stmt) statement->stmt.reset();
}

// Replaces each ":name" outside quotes and backticks by "?" and records the
// names in order. Comments are not recognised: a ":name" inside one counts.
QByteArray translateNamedParameters(const QString& statement, std::vector<QString>& names) {
    QString out;
    out.reserve(statement.size());
    const int n = statement.size();
    QChar quote;
    for (int i = 0; i < n; ++i) {
        const QChar ch = statement.at(i);
        if (!quote.isNull()) {
            out += ch;
            if (ch == QLatin1Char('\\') && quote != QLatin1Char('`') && i + 1 < n) {
                out += statement.at(++i);
            } else if (ch == quote) {
                quote = QChar();
            }
            continue;
        }
        if (ch == QLatin1Char('\'') || ch == QLatin1Char('"') || ch == QLatin1Char('`')) {
            quote = ch;
            out += ch;
            continue;
        }
        if (ch == QLatin1Char(':') && i + 1 < n &&
            (statement.at(i + 1).isLetter() || statement.at(i + 1) == QLatin1Char('_'))) {
            int j = i + 1;
            while (j < n && (statement.at(j).isLetterOrNumber() || statement.at(j) == QLatin1Char('_'))) ++j;
            names.push_back(statement.mid(i + 1, j - i - 1));
            out += QLatin1Char('?');
            i = j - 1;
            continue;
        }
        out += ch;
    }
    return out.toUtf8();
}

namespace {

// Storage for one input parameter while the statement executes.
struct InputSlot {
    QByteArray bytes;
    MYSQL_TIME time{};
    union {
        signed char i8;
        short i16;
        int i32;
        long long i64;
    } number{};
};

void setTime(MYSQL_TIME& t, const QDate* d, const QTime* tm, enum_mysql_timestamp_type type) {
    std::memset(&t, 0, sizeof t);
    t.time_type = type;
    if (d) {
        t.year = static_cast<unsigned>(d->year());
        t.month = static_cast<unsigned>(d->month());
        t.day = static_cast<unsigned>(d->day());
    }
    if (tm) {
        t.hour = static_cast<unsigned>(tm->hour());
        t.minute = static_cast<unsigned>(tm->minute());
        t.second = static_cast<unsigned>(tm->second());
    }
}

void fillBind(MYSQL_BIND& b, InputSlot& slot, const Variant& value) {
    std::memset(&b, 0, sizeof b);
    auto setBytes = [&](enum_field_types type) {
        b.buffer_type = type;
        b.buffer = slot.bytes.data();
        b.buffer_length = static_cast<unsigned long>(slot.bytes.size());
    };
    auto setNumber = [&](enum_field_types type, bool isUnsigned) {
        b.buffer_type = type;
        b.buffer = &slot.number;
        b.is_unsigned = isUnsigned;
    };
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NullBindValue>) {
                b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, QString>) {
                slot.bytes = v.toUtf8();
                setBytes(MYSQL_TYPE_STRING);
            } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
                slot.bytes = QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
                setBytes(MYSQL_TYPE_BLOB);
            } else if constexpr (std::is_same_v<T, lumo::core::v0::byte_array>) {
                slot.bytes = QByteArray(v.chars(), static_cast<int>(v.size()));
                setBytes(MYSQL_TYPE_BLOB);
            } else if constexpr (std::is_same_v<T, QDate>) {
                if (!v.isValid()) {
                    b.buffer_type = MYSQL_TYPE_NULL;
                    return;
                }
                setTime(slot.time, &v, nullptr, MYSQL_TIMESTAMP_DATE);
                b.buffer_type = MYSQL_TYPE_DATE;
                b.buffer = &slot.time;
            } else if constexpr (std::is_same_v<T, QTime>) {
                if (!v.isValid()) {
                    b.buffer_type = MYSQL_TYPE_NULL;
                    return;
                }
                setTime(slot.time, nullptr, &v, MYSQL_TIMESTAMP_TIME);
                b.buffer_type = MYSQL_TYPE_TIME;
                b.buffer = &slot.time;
            } else if constexpr (std::is_same_v<T, QDateTime>) {
                // The value's own wall clock, whatever its zone; a local time
                // that the host's zone skips is still written as given.
                const QDate d = v.date();
                const QTime t = v.time();
                if (!d.isValid() || !t.isValid()) {
                    b.buffer_type = MYSQL_TYPE_NULL;
                    return;
                }
                setTime(slot.time, &d, &t, MYSQL_TIMESTAMP_DATETIME);
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &slot.time;
            } else if constexpr (std::is_same_v<T, bool>) {
                slot.number.i8 = v ? 1 : 0;
                setNumber(MYSQL_TYPE_TINY, false);
            } else if constexpr (sizeof(T) == 1) {
                slot.number.i8 = static_cast<signed char>(v);
                setNumber(MYSQL_TYPE_TINY, std::is_unsigned_v<T>);
            } else if constexpr (sizeof(T) == 2) {
                slot.number.i16 = static_cast<short>(v);
                setNumber(MYSQL_TYPE_SHORT, std::is_unsigned_v<T>);
            } else if constexpr (sizeof(T) == 4) {
                slot.number.i32 = static_cast<int>(v);
                setNumber(MYSQL_TYPE_LONG, std::is_unsigned_v<T>);
            } else {
                slot.number.i64 = static_cast<long long>(v);
                setNumber(MYSQL_TYPE_LONGLONG, std::is_unsigned_v<T>);
            }
        },
        value);
}

}  // namespace
}  // namespace detail

using detail::Connection;
using detail::ResultImpl;
using detail::StatementImpl;

// ---- Record ----

QVariant Record::value(std::uint64_t index) const {
    if (!columns_ || index >= cells_.size()) return QVariant();
    const auto& cell = cells_[index];
    if (!cell) return QVariant();
    return detail::convert(columns_->list[index], *cell);
}

QVariant Record::value(const QString& name) const {
    if (!columns_) return QVariant();
    const auto it = columns_->index.constFind(name);
    if (it == columns_->index.constEnd()) return QVariant();
    return value(static_cast<std::uint64_t>(it.value()));
}

bool Record::isNull(const QString& name) const {
    if (!columns_) return true;
    const auto it = columns_->index.constFind(name);
    return it == columns_->index.constEnd() || !cells_[static_cast<std::size_t>(it.value())];
}

std::uint64_t Record::count() const { return cells_.size(); }

QString Record::fieldName(std::uint64_t index) const {
    if (!columns_ || index >= columns_->list.size()) return QString();
    return columns_->list[index].name;
}

// ---- Result ----

bool Result::fetch(Error& error) {
    if (!impl_) return false;
    if (impl_->res) return impl_->fetchText(error);
    if (impl_->stmt) return impl_->fetchStatement(error);
    return false;
}

Record Result::record() const { return impl_ ? impl_->current : Record(); }
std::uint64_t Result::lastInsertId() const { return impl_ ? impl_->insertId : 0; }
std::uint64_t Result::affectedRows() const { return impl_ ? impl_->affected : 0; }

// ---- PreparedStatement ----

bool PreparedStatement::bindValue(const QString& name, detail::Variant value, Error& error) {
    if (!impl_) {
        error.set(make_error_condition(Errc::not_connected));
        return false;
    }
    bool known = false;
    for (const auto& n : impl_->positions) known = known || n == name;
    if (!known) {
        error.set(make_error_condition(Errc::unknown_parameter),
                  DriverError(QString(), QStringLiteral("unknown parameter :") + name, QString()));
        return false;
    }
    impl_->values.insert(name, std::move(value));
    return true;
}

Result PreparedStatement::execute(Error& error) {
    if (!impl_ || !impl_->connection->connected) {
        if (impl_) impl_->connection->reset();
        error.set(make_error_condition(Errc::not_connected));
        return Result();
    }
    StatementImpl& s = *impl_;
    const std::size_t count = s.positions.size();
    std::vector<detail::InputSlot> inputs(count);
    std::vector<MYSQL_BIND> binds(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto it = s.values.constFind(s.positions[i]);
        if (it == s.values.constEnd()) {
            error.set(make_error_condition(Errc::bind_failed),
                      DriverError(QString(), QStringLiteral("parameter not bound :") + s.positions[i], QString()));
            return Result();
        }
        detail::fillBind(binds[i], inputs[i], it.value());
    }
    // The run has its own copies: the statement, which its connection's
    // cache keeps for reuse, keeps no value (an XML, a certificate) beyond
    // it.
    s.values.clear();
    if (!s.handleForRun(error)) return Result();
    MYSQL_STMT* stmt = s.stmt.get();
    if (count && mysql_stmt_bind_param(stmt, binds.data())) {
        detail::failFromStatement(*s.connection, stmt, Errc::bind_failed, error);
        return Result();
    }
    if (mysql_stmt_execute(stmt)) {
        detail::failFromStatement(*s.connection, stmt, Errc::execute_failed, error);
        return Result();
    }
    s.connection->used();
    auto r = std::make_shared<ResultImpl>();
    r->connection = s.connection;
    r->statement = impl_;
    r->insertId = mysql_stmt_insert_id(stmt);
    r->affected = mysql_stmt_affected_rows(stmt);
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (!meta) return Result(r);

    const unsigned n = mysql_num_fields(meta);
    r->columns = detail::columnsOf(mysql_fetch_fields(meta), n);
    mysql_free_result(meta);
    my_bool updateMax = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
    if (mysql_stmt_store_result(stmt)) {
        detail::failFromStatement(*s.connection, stmt, Errc::fetch_failed, error);
        return Result();
    }
    r->stmt = s.stmt;
    std::uint64_t linha = 0;
    for (unsigned i = 0; i < n; ++i) linha += stmt->fields[i].max_length;
    r->grande = linha * mysql_stmt_num_rows(stmt) >= detail::kGuardadoGrande;
    r->binds.resize(n);
    r->buffers.resize(n);
    r->lengths.assign(n, 0);
    r->nulls.assign(n, 0);
    r->errors.assign(n, 0);
    MYSQL_FIELD* fields = stmt->fields;
    for (unsigned i = 0; i < n; ++i) {
        // Every column is read as text (numbers and dates converted by the
        // client library); 128 bytes hold any number or date.
        const unsigned long size = std::max<unsigned long>(fields[i].max_length, 128);
        r->buffers[i].resize(static_cast<int>(size));
        MYSQL_BIND& b = r->binds[i];
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = r->buffers[i].data();
        b.buffer_length = size;
        b.length = &r->lengths[i];
        b.is_null = &r->nulls[i];
        b.error = &r->errors[i];
    }
    if (n && mysql_stmt_bind_result(stmt, r->binds.data())) {
        detail::failFromStatement(*s.connection, stmt, Errc::fetch_failed, error);
        return Result();
    }
    return Result(r);
}

// ---- Database ----

Database::Database() : connection_(std::make_shared<Connection>()) { detail::initializeLibrary(); }

Database::~Database() = default;

void Database::setConnectTimeout(unsigned seconds) { connect_timeout_ = seconds; }

void Database::setIdleCheck(std::chrono::milliseconds idle) { idle_check_ = idle; }

bool Database::isConnected() const {
    Connection& c = *connection_;
    if (!c.connected) return false;
    if (idle_check_.count() > 0 && std::chrono::steady_clock::now() - c.lastUse >= idle_check_) {
        // Inside a transaction the owner must meet the loss on its next
        // statement: a quiet reconnect would run the rest of its work outside
        // the transaction and let its COMMIT succeed on nothing.
        unsigned int status = 0;
        mariadb_get_infov(c.handle, MARIADB_CONNECTION_SERVER_STATUS, &status);
        if (status & SERVER_STATUS_IN_TRANS) return true;
        // Results are stored whole, so nothing is pending on the link.
        if (mysql_ping(c.handle) != 0) {
            c.reset();
            return false;
        }
        c.used();
    }
    return true;
}

void Database::close() {
    // Statements and results made so far keep the old (closed) handle; a new
    // connection gets a fresh Connection object.
    cache_.clear();
    connection_->reset();
    connection_ = std::make_shared<Connection>();
}

bool Database::connect(const QUrl& url, Error& error) {
    error.clear();
    close();
    if (!url.isValid() || url.scheme() != QLatin1String("mysql") || url.host().isEmpty()) {
        error.set(make_error_condition(Errc::invalid_url),
                  DriverError(QString(), QStringLiteral("invalid connection url"), QString()));
        return false;
    }
    Connection& c = *connection_;
    c.handle = mysql_init(nullptr);
    if (!c.handle) {
        error.set(make_error_condition(Errc::connect_failed));
        return false;
    }
    my_bool reconnect = 0;
    mysql_optionsv(c.handle, MYSQL_OPT_RECONNECT, &reconnect);
    unsigned timeout = connect_timeout_;
    mysql_optionsv(c.handle, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    unsigned ioTimeout = 600;
    mysql_optionsv(c.handle, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(c.handle, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    mysql_optionsv(c.handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");

    const QByteArray user = url.userName(QUrl::FullyDecoded).toUtf8();
    const QByteArray password = url.password(QUrl::FullyDecoded).toUtf8();
    const QByteArray host = url.host(QUrl::FullyDecoded).toUtf8();
    QString path = url.path(QUrl::FullyDecoded);
    if (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
    const QByteArray name = path.toUtf8();
    const unsigned port = static_cast<unsigned>(url.port(3306)) & 0xFFFFu;
    if (!mysql_real_connect(c.handle, host.constData(), user.constData(), password.constData(),
                            name.isEmpty() ? nullptr : name.constData(), port, nullptr, CLIENT_FOUND_ROWS) ||
        !detail::setSessionTimeZone(c.handle)) {
        const unsigned code = mysql_errno(c.handle);
        error.set(make_error_condition(Errc::connect_failed),
                  detail::driverError(code, mysql_error(c.handle), mysql_sqlstate(c.handle)));
        c.reset();
        return false;
    }
    c.connected = true;
    c.used();
    return true;
}

Result Database::executeQuery(const QString& statement, Error& error) {
    Connection& c = *connection_;
    if (!c.connected) {
        error.set(make_error_condition(Errc::not_connected));
        return Result();
    }
    const QByteArray text = statement.toUtf8();
    if (mysql_real_query(c.handle, text.constData(), static_cast<unsigned long>(text.size()))) {
        detail::failFromHandle(c, Errc::query_failed, error);
        return Result();
    }
    c.used();
    auto r = std::make_shared<ResultImpl>();
    r->connection = connection_;
    r->res = mysql_store_result(c.handle);
    if (!r->res) {
        if (mysql_field_count(c.handle) != 0) {
            detail::failFromHandle(c, Errc::query_failed, error);
            return Result();
        }
        r->insertId = mysql_insert_id(c.handle);
        r->affected = mysql_affected_rows(c.handle);
        return Result(r);
    }
    r->columns = detail::columnsOf(mysql_fetch_fields(r->res), mysql_num_fields(r->res));
    return Result(r);
}

PreparedStatement Database::prepareStatement(const QString& statement, Error& error) {
    Connection& c = *connection_;
    if (!c.connected) {
        error.set(make_error_condition(Errc::not_connected));
        return PreparedStatement();
    }
    const auto cached = cache_.find(statement);
    if (cached != cache_.end()) {
        auto& s = cached->second;
        if (s->connection == connection_ && s->stmt && s.use_count() == 1) {
            s->values.clear();
            return PreparedStatement(s);
        }
        if (s->connection != connection_ || !s->stmt) cache_.erase(cached);
    }
    auto s = std::make_shared<StatementImpl>();
    s->connection = connection_;
    s->text = detail::translateNamedParameters(statement, s->positions);
    s->stmt = detail::prepareStmt(c, s->text, error);
    if (!s->stmt) return PreparedStatement();
    if (cache_.size() >= 64) {
        for (auto it = cache_.begin(); it != cache_.end();) it = it->second.use_count() == 1 ? cache_.erase(it) : ++it;
    }
    if (!cache_.count(statement)) cache_.emplace(statement, s);
    return PreparedStatement(s);
}

}  // namespace TOVRA::Sql
