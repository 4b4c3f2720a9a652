/*
 * Checks how the settings read at start-up, from environment variables and from the proxy file,
 * are parsed, stored and reported. The two table-driven tests put one input in place per row, call
 * the loader, then compare its result, the logged error and the value the getter returns. Log
 * records and loaded settings outlive a single load, so the log is cleared before each row and the
 * getters are read only after the load they check.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <string>

#include "app/log.h"
#include "app/variaveisambiente.h"
#include "support/memorylog.h"
#include "support/paths.h"

namespace {

using lumo::log::v0::level;

class StartupTest : public tovra::test::MemoryLogTest {
protected:
    // FirstBadValueStopsTheRest leaves its variables set, and the shell may export some too.
    // Removing them here gives each test an environment without them, which
    // UnsetVariablesLeaveNoEntry relies on.
    void SetUp() override {
        for (const char* n : {"TOVRA_TIMEOUT_RECEITA", "TOVRA_DURACAO_STANDBY_POR_TIMEOUT",
                              "TOVRA_THREADS_COMUNICACAO_RECEITA"})
            ::unsetenv(n);
        MemoryLogTest::SetUp();
    }
    static std::string last_error() { return first_text(level::error); }
};

struct EnvCase {
    const char* variable;
    const char* value;
    bool ok;
    // Milliseconds for a duration, a plain count for the threads.
    std::uint64_t stored;  // 0: no entry expected
    const char* error;
};

TEST_F(StartupTest, EnvironmentGrammar) {
    const std::string bad_timeout = "A variavel de ambiente TOVRA_TIMEOUT_RECEITA não possui um valor válido.";
    const std::string bad_threads = "A variavel de ambiente TOVRA_THREADS_COMUNICACAO_RECEITA não possui um valor válido.";
    // The number before the unit may reach 2147483647, yet the product needs 64 bits: 2147483647h
    // is 7730941129200000 ms, hence the ULL factors. One more, 2147483648, is refused even in
    // seconds. The rows keep pointers into the two strings above, which must therefore outlive the
    // table.
    const EnvCase cases[] = {
        {"TOVRA_TIMEOUT_RECEITA", "15s", true, 15000, ""},
        {"TOVRA_TIMEOUT_RECEITA", "2m", true, 120000, ""},
        {"TOVRA_TIMEOUT_RECEITA", "1h", true, 3600000, ""},
        {"TOVRA_TIMEOUT_RECEITA", "250ms", true, 250, ""},
        {"TOVRA_TIMEOUT_RECEITA", "2147483647h", true, 2147483647ULL * 3600000ULL, ""},
        {"TOVRA_TIMEOUT_RECEITA", "", true, 0, ""},
        {"TOVRA_TIMEOUT_RECEITA", "15000", false, 0, bad_timeout.c_str()},
        {"TOVRA_TIMEOUT_RECEITA", "15 s", false, 0, bad_timeout.c_str()},
        {"TOVRA_TIMEOUT_RECEITA", " 15s", false, 0, bad_timeout.c_str()},
        {"TOVRA_TIMEOUT_RECEITA", "15d", false, 0, bad_timeout.c_str()},
        {"TOVRA_TIMEOUT_RECEITA", "0s", false, 0, bad_timeout.c_str()},
        {"TOVRA_TIMEOUT_RECEITA", "2147483648s", false, 0, bad_timeout.c_str()},
        {"TOVRA_DURACAO_STANDBY_POR_TIMEOUT", "0m", false, 0,
         "A variavel de ambiente TOVRA_DURACAO_STANDBY_POR_TIMEOUT não possui um valor válido."},
        {"TOVRA_THREADS_COMUNICACAO_RECEITA", " 08 ", true, 8, ""},
        {"TOVRA_THREADS_COMUNICACAO_RECEITA", "65535", true, 65535, ""},
        {"TOVRA_THREADS_COMUNICACAO_RECEITA", "65536", false, 0,
         "A variavel de ambiente TOVRA_THREADS_COMUNICACAO_RECEITA possui um valor maior que o permitido."},
        {"TOVRA_THREADS_COMUNICACAO_RECEITA", "0", false, 0,
         "O valor da variável TOVRA_THREADS_COMUNICACAO_RECEITA tem que ser maior que zero."},
        {"TOVRA_THREADS_COMUNICACAO_RECEITA", "-1", false, 0, bad_threads.c_str()},
        {"TOVRA_THREADS_COMUNICACAO_RECEITA", "4x", false, 0, bad_threads.c_str()},
    };
    for (const auto& c : cases) {
        ::setenv(c.variable, c.value, 1);
        // Without this, a row that expects no error would still find the one logged by an earlier
        // row.
        lumo::log::v0::clear_memory_records();
        EXPECT_EQ(tovra::app::load_variaveis_ambiente(), c.ok) << c.variable << "=" << c.value;
        EXPECT_EQ(last_error(), c.error) << c.variable << "=" << c.value;
        if (c.ok) {
            const std::string name = c.variable;
            // An absent entry reads as 0 here. The empty-value row follows one that stored a
            // duration, so its 0 also shows that a load does not keep the previous entry.
            std::uint64_t stored = 0;
            if (name == "TOVRA_THREADS_COMUNICACAO_RECEITA")
                stored = tovra::app::get_threads_comunicacao_receita().value_or(0);
            else
                stored = tovra::app::get_duracao_ms(name).value_or(0);
            EXPECT_EQ(stored, c.stored) << c.variable << "=" << c.value;
        }
        ::unsetenv(c.variable);
    }
}

TEST_F(StartupTest, FirstBadValueStopsTheRest) {
    ::setenv("TOVRA_TIMEOUT_RECEITA", "bad", 1);
    ::setenv("TOVRA_THREADS_COMUNICACAO_RECEITA", "4", 1);
    EXPECT_FALSE(tovra::app::load_variaveis_ambiente());
    // The 4 is valid by itself; it is missing because the bad timeout ended the load first.
    EXPECT_FALSE(tovra::app::get_threads_comunicacao_receita().has_value());
}

TEST_F(StartupTest, UnsetVariablesLeaveNoEntry) {
    EXPECT_TRUE(tovra::app::load_variaveis_ambiente());
    EXPECT_TRUE(tovra::app::get_variaveis_ambiente().empty());
}

struct ProxyCase {
    const char* name;
    const char* content;  // nullptr: no file; "<dir>": a folder in its place
    bool ok;
    const char* error;    // the error record, {0} standing for the path
    lumo::network::v0::proxy expected;  // empty host: no proxy
};

TEST_F(StartupTest, ProxyFile) {
    using lumo::network::v0::proxy;
    // Only a SERVIDOR outside any section counts, and a blank one means no proxy even with a port
    // given. Keys left out read as port 0 and empty credentials. In the escaped bytes, a hex
    // escape takes in every hex digit after it, so a letter from a to f right behind one would
    // need a split literal.
    const ProxyCase cases[] = {
        {"no file", nullptr, true, "", {}},
        {"empty server", "SERVIDOR=\nPORTA=3128\nUSUARIO=u\nSENHA=s\n", true, "", {}},
        {"blank server", "SERVIDOR=   \nPORTA=3128\n", true, "", {}},
        {"server in a section", "[proxy]\nSERVIDOR=proxy.local\n", true, "", {}},
        {"full", "SERVIDOR=proxy.local\nPORTA=3128\nUSUARIO=u\nSENHA=s\n", true, "",
         proxy("proxy.local", 3128, "u", "s")},
        {"bad port reads 0", "SERVIDOR=proxy.local\nPORTA=abc\n", true, "", proxy("proxy.local", 0, "", "")},
        {"UTF-8 credentials", "SERVIDOR=proxy.local\nUSUARIO=jo\xc3\xa3o\nSENHA=se\xc3\xb1ha\n", true, "",
         proxy("proxy.local", 0, "jo\xc3\xa3o", "se\xc3\xb1ha")},
        {"malformed", "SERVIDOR=proxy.local\n[broken\n", false, "O arquivo '{0}' não possui um formato valido", {}},
        {"unreadable", "<dir>", false, "Não foi possível abrir o arquivo '{0}'", {}},
    };
    for (const auto& c : cases) {
        // A new folder per row keeps the file of one row from being found by the next.
        const std::string dir = tovra::test::make_temp_dir();
        const std::string path = dir + "/proxy.conf";
        ::setenv("TOVRA_CONFIG_DIR", dir.c_str(), 1);
        if (c.content && std::string(c.content) == "<dir>") {
            // A folder cannot be opened as a file whatever the user's permissions, so this row
            // fails even when run as root.
            ASSERT_TRUE(QDir().mkpath(QString::fromStdString(path)));
        } else if (c.content) {
            // Being local to this branch, the file is flushed and closed at its end, before
            // load_proxy() reads it.
            QFile f(QString::fromStdString(path));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        lumo::log::v0::clear_memory_records();
        EXPECT_EQ(tovra::app::load_proxy(), c.ok) << c.name;
        std::string error = c.error;
        // The path is known only now, so it replaces the three characters of the mark; rows
        // without the mark keep their text.
        if (auto pos = error.find("{0}"); pos != std::string::npos) error.replace(pos, 3, path);
        EXPECT_EQ(last_error(), error) << c.name;
        const auto loaded = tovra::app::get_proxy();
        // A refused file must also leave no proxy: the malformed row comes right after one that
        // loaded proxy.local, and expects none.
        EXPECT_EQ(loaded.has_value(), !c.expected.get_host().empty()) << c.name;
        if (loaded && !c.expected.get_host().empty()) {
            EXPECT_TRUE(*loaded == c.expected) << c.name;
        }
    }
    ::unsetenv("TOVRA_CONFIG_DIR");
}

}  // namespace
