// The SQL library against the real test server: binding of every value
// type, named parameters, result conversion, errors and lost connections.
#include "support/database.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

using TOVRA::Sql::Database;
using TOVRA::Sql::Error;
using TOVRA::Sql::NullBindValue;
using TOVRA::Sql::detail::Variant;
using tovra::test::DatabaseTest;

namespace {

class SqlTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        exec(main_db(), "DROP TABLE IF EXISTS t");
        exec(main_db(),
             "CREATE TABLE t (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, txt TEXT NULL, b LONGBLOB NULL, "
             "i64 BIGINT NULL, u64 BIGINT UNSIGNED NULL, d DATE NULL, tm TIME NULL, dt DATETIME NULL, "
             "flag BOOLEAN NULL)");
    }
    void TearDown() override { exec(main_db(), "DROP TABLE IF EXISTS t"); }

    // Inserts one value into column col and reads it back through a bound read.
    QVariant roundTrip(const QString& col, Variant value) {
        Error error;
        auto st = main_db().prepareStatement("INSERT INTO t (" + col + ") VALUES (:v)", error);
        EXPECT_FALSE(error) << describe(error);
        st.bindValue("v", std::move(value), error);
        auto r = st.execute(error);
        EXPECT_FALSE(error) << describe(error);
        auto read = main_db().prepareStatement("SELECT " + col + " FROM t WHERE id = :id", error);
        read.bindValue("id", std::uint64_t{r.lastInsertId()}, error);
        auto rows = read.execute(error);
        EXPECT_TRUE(rows.fetch(error)) << describe(error);
        return rows.record().value(col);
    }
};

TEST_F(SqlTest, TextKeepsQuotesBackslashesAndFourByteCharacters) {
    const QString tricky = QString::fromUtf8("O'Brien \\\" ; DROP TABLE t; -- \xF0\x9F\x98\x80 ç");
    EXPECT_EQ(roundTrip("txt", tricky).toString(), tricky);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM t"), "1");
}

TEST_F(SqlTest, BytesRoundTripAsByteVectors) {
    std::vector<unsigned char> bytes(300000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    QVariant v = roundTrip("b", bytes);
    ASSERT_EQ(v.userType(), qMetaTypeId<std::vector<unsigned char>>());
    EXPECT_EQ(v.value<std::vector<unsigned char>>(), bytes);

    lumo::core::v0::byte_array array(std::string_view("a\0b", 3));
    v = roundTrip("b", array);
    EXPECT_EQ(v.value<std::vector<unsigned char>>(), (std::vector<unsigned char>{'a', 0, 'b'}));

    // An empty blob is not NULL.
    v = roundTrip("b", std::vector<unsigned char>{});
    EXPECT_FALSE(v.isNull());
    EXPECT_TRUE(v.value<std::vector<unsigned char>>().empty());
}

TEST_F(SqlTest, IntegersKeepTheirLimits) {
    struct Case {
        const char* col;
        Variant value;
        const char* expected;
    } cases[] = {
        {"u64", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"u64", std::uint32_t{4294967295u}, "4294967295"},
        {"u64", std::uint16_t{65535}, "65535"},
        {"u64", std::uint8_t{255}, "255"},
        {"i64", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"i64", std::int32_t{-2147483647 - 1}, "-2147483648"},
        {"i64", std::int16_t{-32768}, "-32768"},
        {"i64", std::int8_t{-128}, "-128"},
        {"flag", true, "1"},
        {"flag", false, "0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.col) + " " + c.expected);
        EXPECT_EQ(roundTrip(c.col, c.value).toString().toStdString(), c.expected);
    }
}

TEST_F(SqlTest, DatesAndTimes) {
    const QDateTime dt(QDate(2024, 3, 1), QTime(10, 20, 30));
    const QVariant readDt = roundTrip("dt", dt);
    EXPECT_EQ(readDt.toDateTime(), dt);
    EXPECT_EQ(roundTrip("d", QDate(1999, 12, 31)).toDate(), QDate(1999, 12, 31));
    EXPECT_EQ(roundTrip("tm", QTime(23, 59, 58)).toTime(), QTime(23, 59, 58));
    // A date-time is stored as its own wall clock, whatever its zone.
    for (const QDateTime& v : {QDateTime(QDate(2024, 3, 1), QTime(22, 30), Qt::OffsetFromUTC, -10800),
                               QDateTime(QDate(2024, 3, 1), QTime(22, 30), Qt::OffsetFromUTC, 50400),
                               QDateTime(QDate(2024, 3, 1), QTime(22, 30), Qt::UTC)}) {
        const QDateTime read = roundTrip("dt", v).toDateTime();
        EXPECT_EQ(read.date(), QDate(2024, 3, 1)) << v.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(read.time(), QTime(22, 30)) << v.toString(Qt::ISODate).toStdString();
    }
}

TEST_F(SqlTest, NullAndInvalidDatesBindAsNull) {
    const std::pair<const char*, Variant> cases[] = {
        {"dt", QDateTime()}, {"d", QDate()}, {"d", QDate(2024, 2, 30)}, {"tm", QTime()},
        {"txt", NullBindValue{}}, {"b", NullBindValue{}},
    };
    for (const auto& [col, value] : cases) {
        SCOPED_TRACE(col);
        EXPECT_TRUE(roundTrip(col, value).isNull());
    }
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM t WHERE dt = '0000-00-00 00:00:00' OR d = '0000-00-00'"), "0");
}

TEST_F(SqlTest, NamedParameters) {
    Error error;
    // One name used twice, a ":word" inside quotes that is text, not a parameter.
    auto st = main_db().prepareStatement("INSERT INTO t (txt, i64, u64) VALUES (CONCAT(:a, ':b', '\\':c'), :n, :n)", error);
    ASSERT_FALSE(error) << describe(error);
    EXPECT_TRUE(st.bindValue("a", QString("x"), error));
    EXPECT_TRUE(st.bindValue("n", std::int32_t{5}, error));
    st.execute(error);
    ASSERT_FALSE(error) << describe(error);
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(txt, '|', i64, '|', u64) FROM t"), "x:b':c|5|5");

    EXPECT_FALSE(st.bindValue("desconhecido", QString("x"), error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::unknown_parameter);

    error.clear();
    auto missing = main_db().prepareStatement("INSERT INTO t (txt, i64) VALUES (:a, :b)", error);
    missing.bindValue("a", QString("y"), error);
    missing.execute(error);
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::bind_failed);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM t"), "1");
}

TEST_F(SqlTest, ResultsOfLiteralAndPreparedQueriesAgree) {
    exec(main_db(), "INSERT INTO t (txt, b, i64, u64, d, dt, flag) VALUES ('a', x'00ff', -3, 7, '2020-01-02', "
                    "'2020-01-02 03:04:05', 1), (NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    Error error;
    auto literal = main_db().executeQuery("SELECT txt, b, i64, u64, d, dt, flag FROM t ORDER BY id", error);
    auto prepared = main_db().prepareStatement("SELECT txt, b, i64, u64, d, dt, flag FROM t ORDER BY id", error).execute(error);
    ASSERT_FALSE(error) << describe(error);
    for (auto* r : {&literal, &prepared}) {
        ASSERT_TRUE(r->fetch(error));
        auto rec = r->record();
        EXPECT_EQ(rec.value("txt").toString(), "a");
        EXPECT_EQ(rec.value("b").value<std::vector<unsigned char>>(), (std::vector<unsigned char>{0, 0xff}));
        EXPECT_EQ(rec.value("i64").toLongLong(), -3);
        EXPECT_EQ(rec.value("u64").toULongLong(), 7u);
        EXPECT_EQ(rec.value("d").toDate(), QDate(2020, 1, 2));
        EXPECT_EQ(rec.value("dt").toDateTime(), QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5)));
        EXPECT_TRUE(rec.value("flag").toBool());
        EXPECT_FALSE(rec.value("nao_existe").isValid());
        EXPECT_EQ(rec.value(std::uint64_t{0}).toString(), "a");
        ASSERT_TRUE(r->fetch(error));
        rec = r->record();
        for (const char* col : {"txt", "b", "i64", "u64", "d", "dt", "flag"}) {
            EXPECT_TRUE(rec.value(col).isNull()) << col;
            EXPECT_TRUE(rec.isNull(col)) << col;
        }
        EXPECT_FALSE(r->fetch(error));
        EXPECT_FALSE(error);
    }
}

TEST_F(SqlTest, EmptyResultAndWriteCounts) {
    Error error;
    auto r = main_db().executeQuery("SELECT * FROM t", error);
    EXPECT_FALSE(r.fetch(error));
    EXPECT_FALSE(error);

    auto ins = main_db().executeQuery("INSERT INTO t (txt) VALUES ('a'), ('b')", error);
    EXPECT_EQ(ins.affectedRows(), 2u);
    EXPECT_EQ(ins.lastInsertId(), 1u);
    // An update that changes nothing still counts the rows it found.
    auto same = main_db().prepareStatement("UPDATE t SET txt = 'a' WHERE id = :id", error);
    same.bindValue("id", std::uint64_t{1}, error);
    EXPECT_EQ(same.execute(error).affectedRows(), 1u);
    same.bindValue("id", std::uint64_t{99}, error);
    EXPECT_EQ(same.execute(error).affectedRows(), 0u);
    EXPECT_FALSE(error) << describe(error);
    // A run drops what was bound for it, which the statement, kept for
    // reuse, would otherwise hold: a second run binds its own.
    same.execute(error);
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::bind_failed);
}

// What a statement kept for reuse holds once its run is over: neither the
// values bound for it nor the rows it stored (the client library keeps a
// statement's rows until it is closed). Two statements each bind and read
// 4 MB; after the first, which grows the connection's own buffer for good,
// the second leaves nothing more in use. This process has glibc's malloc:
// its figure of the bytes in use tells. The value bound is made for the
// call, so that a copy the statement kept would be the only one.
TEST_F(SqlTest, AStatementKeptForReuseHoldsNothingOfItsLastRun) {
    Error error;
    constexpr int kTamanho = 4 * 1024 * 1024;
    // Each call's statements are its own: their texts differ by n.
    const auto ler = [&](int n) {
        auto escrita = main_db().prepareStatement(QString("INSERT INTO t (b, i64) VALUES (:v, %1)").arg(n), error);
        escrita.bindValue("v", QString(kTamanho, QChar('x')), error);
        const auto id = escrita.execute(error).lastInsertId();
        auto leitura = main_db().prepareStatement(QString("SELECT b, %1 FROM t WHERE id = :id").arg(n), error);
        leitura.bindValue("id", std::uint64_t{id}, error);
        auto linhas = leitura.execute(error);
        EXPECT_TRUE(linhas.fetch(error)) << describe(error);
        EXPECT_EQ(linhas.record().value(std::uint64_t{0}).value<std::vector<std::uint8_t>>().size(),
                  std::size_t{kTamanho});
    };
    ler(1);
    ASSERT_FALSE(error) << describe(error);
    const std::size_t antes = mallinfo2().uordblks;
    ler(2);
    ASSERT_FALSE(error) << describe(error);
    const std::size_t depois = mallinfo2().uordblks;
    EXPECT_LT(depois, antes + 1024 * 1024) << "in use: " << antes << " then " << depois;
    // The statements are taken again from the cache, and run.
    auto de_novo = main_db().prepareStatement("SELECT b, 2 FROM t WHERE id = :id", error);
    de_novo.bindValue("id", std::uint64_t{2}, error);
    auto linhas = de_novo.execute(error);
    ASSERT_TRUE(linhas.fetch(error)) << describe(error);
    EXPECT_EQ(linhas.record().value(std::uint64_t{0}).value<std::vector<std::uint8_t>>().size(), std::size_t{kTamanho});
}

TEST_F(SqlTest, ServerErrorsCarryTheDriverError) {
    Error error;
    main_db().executeQuery("SELECT * FROM tabela_que_nao_existe", error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::query_failed);
    ASSERT_TRUE(error.driverError());
    EXPECT_EQ(error.driverError()->code(), "1146");
    EXPECT_EQ(error.driverError()->sqlstate(), "42S02");
    EXPECT_TRUE(main_db().isConnected());

    error.clear();
    main_db().prepareStatement("SELEC 1", error);
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::prepare_failed);

    error.clear();
    exec(main_db(), "INSERT INTO t (id) VALUES (1)");
    auto dup = main_db().prepareStatement("INSERT INTO t (id) VALUES (:id)", error);
    dup.bindValue("id", std::uint64_t{1}, error);
    dup.execute(error);
    ASSERT_TRUE(error.driverError());
    EXPECT_EQ(error.driverError()->code(), "1062");
}

TEST_F(SqlTest, ConnectFailures) {
    auto& pair = tovra::test::DatabasePair::instance();
    QUrl wrong = pair.main_url();
    wrong.setPassword("senha errada");
    Database db;
    Error error;
    EXPECT_FALSE(db.connect(wrong, error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::connect_failed);
    ASSERT_TRUE(error.driverError());
    EXPECT_EQ(error.driverError()->code(), "1045");
    EXPECT_FALSE(db.isConnected());

    QUrl noDb = pair.main_url();
    noDb.setPath("/nao_existe_db");
    EXPECT_FALSE(db.connect(noDb, error));
    EXPECT_EQ(error.driverError()->code(), "1049");

    EXPECT_FALSE(db.connect(QUrl("http://x/y"), error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::invalid_url);
    EXPECT_FALSE(db.connect(QUrl(), error));

    // Calls on a connection that is not open fail without touching the server.
    error.clear();
    db.executeQuery("SELECT 1", error);
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::not_connected);
}

TEST_F(SqlTest, PasswordWithCommaAndQuoteConnects) {
    // The test server's password has a comma and a double quote on purpose.
    const QString password = tovra::test::DatabasePair::instance().main_url().password(QUrl::FullyDecoded);
    Database db;
    Error error;
    ASSERT_TRUE(db.connect(tovra::test::DatabasePair::instance().main_url(), error)) << describe(error) << " " << password.toStdString();
}

TEST_F(SqlTest, AKilledConnectionReportsNotConnectedAndConnectsAgain) {
    Database victim;
    Error error;
    const QUrl url = tovra::test::DatabasePair::instance().main_url();
    ASSERT_TRUE(victim.connect(url, error));
    auto id = victim.executeQuery("SELECT CONNECTION_ID()", error);
    ASSERT_TRUE(id.fetch(error));
    exec(main_db(), "KILL CONNECTION " + id.record().value(std::uint64_t{0}).toString());

    for (int attempt = 0; attempt < 2 && victim.isConnected(); ++attempt) {
        error.clear();
        victim.executeQuery("SELECT 1", error);
    }
    EXPECT_TRUE(error);
    ASSERT_TRUE(error.driverError());
    EXPECT_TRUE(error.driverError()->code() == "2006" || error.driverError()->code() == "2013")
        << error.driverError()->code().toStdString();
    EXPECT_FALSE(victim.isConnected());

    ASSERT_TRUE(victim.connect(url, error)) << describe(error);
    auto r = victim.executeQuery("SELECT 1", error);
    EXPECT_TRUE(r.fetch(error));
    EXPECT_FALSE(error);
}

TEST_F(SqlTest, AConnectionDroppedWhileIdleIsFoundBeforeTheNextStatement) {
    // The server drops both after one idle second; only the one that checks
    // idle connections finds out before its statement fails.
    // Inside a transaction the loss is left for the next statement to meet,
    // so that the rest of the work never runs on a fresh connection.
    const QUrl url = tovra::test::DatabasePair::instance().main_url();
    Database checked, unchecked, transaction;
    checked.setIdleCheck(std::chrono::milliseconds(500));
    unchecked.setIdleCheck(std::chrono::milliseconds(0));
    transaction.setIdleCheck(std::chrono::milliseconds(500));
    Error error;
    for (Database* db : {&checked, &unchecked, &transaction}) {
        ASSERT_TRUE(db->connect(url, error)) << describe(error);
        db->executeQuery("SET SESSION wait_timeout = 1", error);
        ASSERT_FALSE(error) << describe(error);
    }
    transaction.executeQuery("START TRANSACTION", error);
    ASSERT_FALSE(error) << describe(error);
    std::this_thread::sleep_for(std::chrono::seconds(4));

    EXPECT_FALSE(checked.isConnected());
    for (Database* db : {&unchecked, &transaction}) {
        EXPECT_TRUE(db->isConnected());
        error.clear();
        db->executeQuery("SELECT 1", error);
        ASSERT_TRUE(error.driverError());
        EXPECT_FALSE(db->isConnected()) << error.driverError()->code().toStdString();
    }

    // A live connection answers the ping and stays open.
    ASSERT_TRUE(checked.connect(url, error)) << describe(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(checked.isConnected());
    auto r = checked.executeQuery("SELECT 1", error);
    EXPECT_TRUE(r.fetch(error));
    EXPECT_FALSE(error) << describe(error);
}

TEST_F(SqlTest, ConnectTimesOutOnASilentServer) {
    // A listening socket that never answers the handshake.
    QUrl url = tovra::test::DatabasePair::instance().main_url();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    url.setPort(ntohs(addr.sin_port));
    url.setHost("127.0.0.1");
    Database db;
    db.setConnectTimeout(1);
    Error error;
    EXPECT_FALSE(db.connect(url, error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::connect_failed);
    ::close(fd);
}

}  // namespace

namespace {

TEST_F(SqlTest, ReusedStatementsStartUnboundAndNeverShareARunningResult) {
    exec(main_db(), "INSERT INTO t (txt) VALUES ('a'), ('b'), ('c')");
    Error error;
    const QString sql = "SELECT txt FROM t WHERE txt >= :de ORDER BY txt";
    auto first = main_db().prepareStatement(sql, error);
    first.bindValue("de", QString("a"), error);
    auto r1 = first.execute(error);
    ASSERT_TRUE(r1.fetch(error));
    // While r1 is being read the same text gets its own statement.
    auto second = main_db().prepareStatement(sql, error);
    second.bindValue("de", QString("c"), error);
    auto r2 = second.execute(error);
    ASSERT_TRUE(r2.fetch(error));
    EXPECT_EQ(r2.record().value("txt").toString(), "c");
    EXPECT_FALSE(r2.fetch(error));
    ASSERT_TRUE(r1.fetch(error));
    EXPECT_EQ(r1.record().value("txt").toString(), "b");

    // A statement taken again from the cache has no bindings left over.
    first = TOVRA::Sql::PreparedStatement();
    r1 = TOVRA::Sql::Result();
    auto again = main_db().prepareStatement(sql, error);
    again.execute(error);
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::bind_failed);

    // After a reconnection cached statements of the old connection are not used.
    error.clear();
    ASSERT_TRUE(main_db().connect(tovra::test::DatabasePair::instance().main_url(), error));
    auto fresh = main_db().prepareStatement(sql, error);
    fresh.bindValue("de", QString("b"), error);
    auto r3 = fresh.execute(error);
    ASSERT_FALSE(error) << describe(error);
    ASSERT_TRUE(r3.fetch(error));
    EXPECT_EQ(r3.record().value("txt").toString(), "b");
}

// The values of column i64 that a result reads, each row's blob checked
// whole (size bytes of 'x').
std::vector<long long> lerTodas(TOVRA::Sql::Result& r, int size, Error& error) {
    std::vector<long long> lidas;
    while (r.fetch(error)) {
        const auto b = r.record().value("b").value<std::vector<unsigned char>>();
        EXPECT_EQ(b, std::vector<unsigned char>(static_cast<std::size_t>(size), 'x'));
        lidas.push_back(r.record().value("i64").toLongLong());
    }
    return lidas;
}

// One statement run twice while its first result is still held: each result
// reads its own rows whole, whichever goes first, with small rows and with
// rows large enough (64 KiB and more) for the statement to be renewed.
TEST_F(SqlTest, AStatementRunAgainWhileItsResultIsHeldGivesEachRunItsRows) {
    const struct {
        const char* name;
        int size;  // bytes of each row's blob
    } cases[] = {{"small", 10}, {"large", 40 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(main_db(), "DELETE FROM t");
        exec(main_db(), QString("INSERT INTO t (i64, b) VALUES (1, REPEAT('x', %1)), (2, REPEAT('x', %1)), "
                                "(3, REPEAT('x', %1))")
                            .arg(c.size));
        Error error;
        auto st = main_db().prepareStatement("SELECT i64, b FROM t WHERE i64 >= :de ORDER BY i64", error);
        ASSERT_FALSE(error) << describe(error);
        const auto run = [&](std::int64_t de) {
            st.bindValue("de", de, error);
            return st.execute(error);
        };

        // A caller's result taken over by the next run: the first result
        // goes once the second is made.
        auto r = run(1);
        ASSERT_TRUE(r.fetch(error)) << describe(error);
        r = run(2);
        ASSERT_FALSE(error) << describe(error);
        EXPECT_EQ(lerTodas(r, c.size, error), (std::vector<long long>{2, 3}));
        EXPECT_FALSE(error) << describe(error);

        // The first result, half read, outlives the second.
        auto primeiro = run(1);
        ASSERT_TRUE(primeiro.fetch(error)) << describe(error);
        {
            auto segundo = run(3);
            ASSERT_FALSE(error) << describe(error);
            EXPECT_EQ(lerTodas(segundo, c.size, error), (std::vector<long long>{3}));
        }
        EXPECT_EQ(lerTodas(primeiro, c.size, error), (std::vector<long long>{2, 3}));
        EXPECT_FALSE(error) << describe(error);
        r = TOVRA::Sql::Result();
        primeiro = TOVRA::Sql::Result();

        // And the statement runs on once both are gone.
        auto ultimo = run(2);
        EXPECT_EQ(lerTodas(ultimo, c.size, error), (std::vector<long long>{2, 3}));
        EXPECT_FALSE(error) << describe(error);
        EXPECT_TRUE(main_db().isConnected());
    }
}

// A run that needs its statement prepared anew (its large rows dropped, or
// its last result still held) on a table gone meanwhile: the run reports
// the server's refusal and the connection stays open; once the table is
// back the statement runs again.
TEST_F(SqlTest, AStatementThatCannotBePreparedAgainFailsItsRunOnly) {
    const struct {
        const char* name;
        bool keepResult;
    } cases[] = {{"large rows dropped", false}, {"result held", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec(main_db(), "DELETE FROM t");
        exec(main_db(), "INSERT INTO t (i64, b) VALUES (1, REPEAT('x', 70000))");
        Error error;
        auto st = main_db().prepareStatement("SELECT i64, b FROM t WHERE i64 = :i", error);
        st.bindValue("i", std::int64_t{1}, error);
        auto primeiro = st.execute(error);
        ASSERT_FALSE(error) << describe(error);
        {
            // Renamed on a connection of its own, which the fault cannot close.
            Database outra;
            ASSERT_TRUE(outra.connect(tovra::test::DatabasePair::instance().main_url(), error)) << describe(error);
            tovra::test::TabelaAusente sem(outra, "t");
            if (!c.keepResult) primeiro = TOVRA::Sql::Result();
            st.bindValue("i", std::int64_t{1}, error);
            st.execute(error);
            EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::prepare_failed) << describe(error);
            ASSERT_TRUE(error.driverError());
            EXPECT_EQ(error.driverError()->code(), "1146");
            EXPECT_TRUE(main_db().isConnected());
            EXPECT_EQ(scalar(main_db(), "SELECT 1"), "1");
        }
        error.clear();
        if (c.keepResult) {
            EXPECT_EQ(lerTodas(primeiro, 70000, error), (std::vector<long long>{1}));
        }
        st.bindValue("i", std::int64_t{1}, error);
        auto segundo = st.execute(error);
        EXPECT_EQ(lerTodas(segundo, 70000, error), (std::vector<long long>{1}));
        EXPECT_FALSE(error) << describe(error);
    }
}

// A result held while its connection goes: killed by the server and closed
// by the call that met the loss, then connected again; killed and closed
// only; or closed by a connect on the open connection. The client library
// lets go of the statements of a connection it closes, so the prepared
// statement's result, small or large (64 KiB and more, whose handle it takes
// from the statement), can read no more of its rows: its next fetch fails
// with fetch_failed, every time, and the Database's connection is left
// alone. Until the connection is closed the rows stored keep coming, and a
// literal query's result, whose rows the client library holds apart from
// the connection, reads them to its end.
TEST_F(SqlTest, AResultHeldAcrossALostOrNewConnectionFailsItsFetch) {
    const struct {
        const char* name;
        int size;  // bytes of each row's blob
    } sizes[] = {{"small", 10}, {"large", 40 * 1024}};
    enum class Way { killedThenConnected, killed, connectedAgain };
    const struct {
        const char* name;
        Way way;
    } ways[] = {{"killed, then connected again", Way::killedThenConnected},
                {"killed", Way::killed},
                {"connected again while open", Way::connectedAgain}};
    const QUrl url = tovra::test::DatabasePair::instance().main_url();
    const QString sql = "SELECT i64, b FROM t WHERE i64 >= :de ORDER BY i64";
    for (const auto& c : sizes) {
        exec(main_db(), "DELETE FROM t");
        exec(main_db(), QString("INSERT INTO t (i64, b) VALUES (1, REPEAT('x', %1)), (2, REPEAT('x', %1)), "
                                "(3, REPEAT('x', %1))")
                            .arg(c.size));
        for (const auto& w : ways) {
            SCOPED_TRACE(std::string(c.name) + ", " + w.name);
            Database victim;
            Error error;
            ASSERT_TRUE(victim.connect(url, error)) << describe(error);
            auto id = victim.executeQuery("SELECT CONNECTION_ID()", error);
            ASSERT_TRUE(id.fetch(error)) << describe(error);
            const QString connectionId = id.record().value(std::uint64_t{0}).toString();

            auto st = victim.prepareStatement(sql, error);
            ASSERT_TRUE(st.bindValue("de", std::int64_t{1}, error)) << describe(error);
            auto held = st.execute(error);
            ASSERT_FALSE(error) << describe(error);
            ASSERT_TRUE(held.fetch(error)) << describe(error);
            EXPECT_EQ(held.record().value("i64").toLongLong(), 1);
            auto literal = victim.executeQuery("SELECT i64 FROM t ORDER BY i64", error);
            ASSERT_TRUE(literal.fetch(error)) << describe(error);

            if (w.way != Way::connectedAgain) {
                exec(main_db(), "KILL CONNECTION " + connectionId);
                // The rows are stored: the loss is not met yet.
                ASSERT_TRUE(held.fetch(error)) << describe(error);
                EXPECT_EQ(held.record().value("i64").toLongLong(), 2);
                for (int attempt = 0; attempt < 2 && victim.isConnected(); ++attempt) {
                    error.clear();
                    victim.executeQuery("SELECT 1", error);
                }
                ASSERT_TRUE(error.driverError());
                ASSERT_FALSE(victim.isConnected()) << error.driverError()->code().toStdString();
            }
            if (w.way != Way::killed) {
                ASSERT_TRUE(victim.connect(url, error)) << describe(error);
                // The same text runs on the new connection, and reads its rows.
                auto fresh = victim.prepareStatement(sql, error);
                fresh.bindValue("de", std::int64_t{2}, error);
                auto rows = fresh.execute(error);
                ASSERT_FALSE(error) << describe(error);
                EXPECT_EQ(lerTodas(rows, c.size, error), (std::vector<long long>{2, 3}));
                EXPECT_FALSE(error) << describe(error);
            }

            for (int again = 0; again < 2; ++again) {
                error.clear();
                EXPECT_FALSE(held.fetch(error));
                EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::fetch_failed) << describe(error);
                ASSERT_TRUE(error.driverError()) << describe(error);
                EXPECT_EQ(error.driverError()->code(), "2056") << describe(error);
            }
            // The old statement does not run on a closed connection.
            error.clear();
            st.bindValue("de", std::int64_t{1}, error);
            st.execute(error);
            EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::not_connected) << describe(error);

            error.clear();
            std::vector<long long> rest;
            while (literal.fetch(error)) rest.push_back(literal.record().value(std::uint64_t{0}).toLongLong());
            EXPECT_EQ(rest, (std::vector<long long>{2, 3}));
            EXPECT_FALSE(error) << describe(error);

            // The failed reads left the connection as it was; the held
            // result and its statement go in either order.
            if (w.way == Way::killed) {
                EXPECT_FALSE(victim.isConnected());
                held = TOVRA::Sql::Result();
                st = TOVRA::Sql::PreparedStatement();
                ASSERT_TRUE(victim.connect(url, error)) << describe(error);
            } else {
                EXPECT_TRUE(victim.isConnected());
                st = TOVRA::Sql::PreparedStatement();
                held = TOVRA::Sql::Result();
            }
            EXPECT_EQ(scalar(victim, "SELECT COUNT(*) FROM t"), "3");
        }
    }
}

}  // namespace
