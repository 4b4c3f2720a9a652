/*
 * Checks application logging from the wrappers down to the bytes in a log file. The first group of
 * cases logs through the wrappers or from a result stack, then reads the records back from memory;
 * the later ones cover the log configuration reader and the file backend. Records and level rules
 * are shared by the whole process, so a case depends on what ran before it until the list or the
 * rules are cleared. Making an internal error writes a record by itself, which is why stack cases
 * clear the list between building the stack and logging it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <tovra/config/log.h>

#include "app/log.h"
#include "app/servico/status.h"
#include "app/status.h"
#include "support/memorylog.h"
#include "support/paths.h"

namespace {

using lumo::log::v0::level;
using lumo::log::v0::record;
namespace st = tovra::app::status;
namespace sv = tovra::app::servico::status;

// Cases read record 0 or count records without clearing first, so each one has to start with an
// empty memory list.
class LogTest : public tovra::test::MemoryLogTest {};

TEST_F(LogTest, FormattedRecordWithArguments) {
    lumo::log::v0::logger rec;
    // The numbered placeholders are filled from the values in order, so the integer 3 lands
    // between the parentheses. What is streamed afterwards stays a named argument and never enters
    // the text. The record is read back only after the flush has emitted it.
    tovra::app::log::error(rec, tovra::app::log::categories::database, "[sql_error]: {0}({1}): {2}",
                           std::string("tovra-sql"), std::int32_t{3}, std::string("query failed"))
        << tovra::app::log::argument("driver_code", std::string("1146")) << lumo::log::v0::flush;
    auto records = lumo::log::v0::memory_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "tovra.database");
    EXPECT_EQ(records[0].severity, level::error);
    EXPECT_EQ(records[0].text, "[sql_error]: tovra-sql(3): query failed");
    EXPECT_EQ(values(records[0], "driver_code"), (std::vector<std::string>{"1146"}));
}

TEST_F(LogTest, StructuredStackRecord) {
    lumo::core::v0::result::stack s;
    // Pushed first, so it ends up beneath the standby item and is numbered N = 2 in the record.
    st::push_erro_interno(s, TOVRA::Sql::Error(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::query_failed)));
    sv::push<sv::geral_result_category, 4>(s);
    tovra::core::cnpj cnpj;
    // As a number, 191 has lost eleven leading zeros; the record must show all 14 digits again,
    // 00000000000191.
    ASSERT_TRUE(cnpj.set_cnpj(std::uint64_t{191}));
    lumo::log::v0::clear_memory_records();  // the internal error's own record
    tovra::app::log::log_result_stack_with_context(tovra::app::log::categories::servico_cancelar, "falhou", s,
                                                   "3519", cnpj);
    // Index 0 is the record of the call above only because the list was emptied after the stack
    // was built.
    auto r = lumo::log::v0::memory_records().at(0);
    EXPECT_EQ(r.text, "falhou");
    EXPECT_EQ(values(r, "chave"), (std::vector<std::string>{"3519"}));
    EXPECT_EQ(values(r, "cnpj"), (std::vector<std::string>{"00000000000191"}));
    // Newest item first: the standby item is N = 1.
    EXPECT_EQ(values(r, "tovra_rs1_name"), (std::vector<std::string>{"tovra-app-servico-geral"}));
    EXPECT_EQ(values(r, "tovra_rs1_message"), (std::vector<std::string>{"Servidor em standby"}));
    // An item without arguments adds no entry at all, rather than one with an empty value.
    EXPECT_TRUE(values(r, "tovra_rs1_args").empty());
    EXPECT_EQ(values(r, "tovra_rs2_name"), (std::vector<std::string>{"tovra-app-geral"}));
    auto args = values(r, "tovra_rs2_args");
    ASSERT_EQ(args.size(), 4u);
    std::vector<std::string> prefixes;
    // Only the names are compared, cut at the first ": ", so "tovra_sql_category: tovra-sql"
    // becomes "tovra_sql_category". An entry without the separator is kept whole and fails the
    // comparison. Sorting leaves the order out of this check; the next case covers it.
    for (const auto& a : args) prefixes.push_back(a.substr(0, a.find(": ")));
    std::sort(prefixes.begin(), prefixes.end());
    EXPECT_EQ(prefixes, (std::vector<std::string>{"codigo_erro_interno", "tovra_sql_category", "tovra_sql_message",
                                                  "tovra_sql_value"}));
}

// Each argument of an item is its own "tovra_rsN_args" value, "name: value",
// in the item's order.
TEST_F(LogTest, StackArgumentsInTheItemsOrder) {
    lumo::core::v0::result::stack s;
    const auto& item =
        st::push_erro_interno(s, TOVRA::Sql::Error(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::query_failed)));
    std::vector<std::string> expected;
    // The expected strings come from the item itself, so the check holds for whatever order the
    // item keeps, even one that changes from run to run, as long as the record repeats it.
    for (const auto& a : item.get_argument_range()) expected.push_back(std::string(a.get_name()) + ": " + a.get_value());
    ASSERT_EQ(expected.size(), 4u);
    lumo::log::v0::clear_memory_records();  // the internal error's own record
    tovra::app::log::log_result_stack(tovra::app::log::categories::database, "sem contexto", s);
    const auto records = lumo::log::v0::memory_records();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.severity, level::error);
    EXPECT_EQ(r.category, "tovra.database");
    EXPECT_EQ(r.text, "sem contexto");
    EXPECT_EQ(values(r, "tovra_rs1_args"), expected);
    EXPECT_EQ(values(r, "tovra_rs1_message"), (std::vector<std::string>{"Ocorreu um erro interno"}));
    // Nothing but the item's own names.
    for (const auto& [name, value] : r.arguments)
        EXPECT_TRUE(name == "tovra_rs1_name" || name == "tovra_rs1_message" || name == "tovra_rs1_args") << name;
}

// Every way of making an internal error logs it at once, on
// "tovra.errointerno": its codigo_erro_interno, the error's own arguments
// and the items beneath it, so that a code given to a client always names a
// record, whatever path answers it.
TEST_F(LogTest, InternalErrorLoggedWhereItsCodeIsMade) {
    using lumo::core::v0::result::stack;
    // Each row makes the internal error from a different kind of source and names one argument
    // that must reach the record. A new way of making the error needs a row here to be covered.
    const struct {
        const char* caso;
        std::function<void(stack&)> push;
        const char* argumento;  // one "name: value" of the error's item
    } casos[] = {
        {"operação e mensagem",
         [](stack& s) { st::push_erro_interno(s, std::string("Autorização"), std::string("falhou o envio")); },
         "debug_message: falhou o envio"},
        {"erro de SQL",
         [](stack& s) {
             st::push_erro_interno(s,
                                   TOVRA::Sql::Error(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::query_failed)));
         },
         "tovra_sql_category: tovra-sql"},
        {"argumentos",
         [](stack& s) {
             st::push_erro_interno(s, std::unordered_map<std::string, std::string>{{"reason", "sem leitura"}});
         },
         "reason: sem leitura"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        lumo::log::v0::clear_memory_records();
        stack s;
        // Pushing this item writes no record of its own; the count of exactly one below relies on
        // that.
        sv::push<sv::geral_result_category, 4>(s);  // what failed beneath
        c.push(s);
        const char* codigo = s.top().get_argument_value(st::codigo_erro_interno);
        // Stops the case before the null pointer could be turned into a std::string further down,
        // which would be undefined behaviour.
        ASSERT_NE(codigo, nullptr);
        const auto records = lumo::log::v0::memory_records();
        // Exactly one record: zero would leave the code without a trace, two would log the same
        // error twice.
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records[0];
        EXPECT_EQ(r.category, "tovra.errointerno");
        EXPECT_EQ(r.severity, level::error);
        EXPECT_EQ(r.text, "Ocorreu um erro interno");
        EXPECT_EQ(values(r, "codigo_erro_interno"), (std::vector<std::string>{codigo}));
        EXPECT_EQ(values(r, "tovra_rs1_message"), (std::vector<std::string>{"Ocorreu um erro interno"}));
        const auto args = values(r, "tovra_rs1_args");
        // Looks for one whole "name: value" entry instead of comparing the list, because the item
        // carries others as well: the SQL row has four, including a code read only at run time.
        EXPECT_NE(std::find(args.begin(), args.end(), c.argumento), args.end()) << ::testing::PrintToString(args);
        EXPECT_EQ(values(r, "tovra_rs2_message"), (std::vector<std::string>{"Servidor em standby"}));
    }
}

TEST_F(LogTest, EmptyStackLogsTheMessageAndContextOnly) {
    tovra::core::cnpj cnpj;
    ASSERT_TRUE(cnpj.set_cnpj(std::uint64_t{191}));
    tovra::app::log::log_result_stack_with_context(tovra::app::log::categories::root, "m", {}, "", cnpj);
    const auto r = lumo::log::v0::memory_records().at(0);
    // An empty key and an empty stack add nothing, not even an empty "chave", so the CNPJ is the
    // only argument left.
    ASSERT_EQ(r.arguments.size(), 1u);
    EXPECT_EQ(r.arguments[0], (std::pair<std::string, std::string>{"cnpj", "00000000000191"}));
}

// The wrappers create the record at their level with the filled text; the
// QString form of an argument travels as UTF-8.
TEST_F(LogTest, WrappersLogAtTheirLevel) {
    using namespace tovra::app::log;
    {
        lumo::log::v0::logger rec;
        // 50333 is above 32767, so a value handled as signed 16 bits would come out as -15203.
        information(rec, categories::root, "Porta {0}", std::uint16_t{50333})
            << argument("nome", QString::fromUtf8("ação")) << lumo::log::v0::flush;
    }
    {
        lumo::log::v0::logger rec;
        warning(rec, categories::backup, "{0} ms: {1}", std::uint64_t{600000}, std::string("lento")) << lumo::log::v0::flush;
    }
    {
        lumo::log::v0::logger rec;
        // The counterpart of the unsigned values above: a negative 64-bit value has to keep its
        // sign.
        error(rec, categories::root, "{0}: {1}", QString::fromUtf8("Arquivo"), std::int64_t{-1}) << lumo::log::v0::flush;
    }
    const auto r = lumo::log::v0::memory_records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].severity, level::information);
    EXPECT_EQ(r[0].text, "Porta 50333");
    EXPECT_EQ(values(r[0], "nome"), (std::vector<std::string>{"ação"}));
    EXPECT_EQ(r[1].severity, level::warning);
    EXPECT_EQ(r[1].category, "tovra.backup");
    EXPECT_EQ(r[1].text, "600000 ms: lento");
    EXPECT_EQ(r[2].severity, level::error);
    EXPECT_EQ(r[2].text, "Arquivo: -1");
    // "ção" is three characters but five bytes in UTF-8; a Latin-1 conversion would give three
    // bytes and fail here.
    EXPECT_EQ(tovra::app::format("'{0}'", QString::fromUtf8("ção")), "'ção'");
}

TEST_F(LogTest, NoContextWithoutKeyOrCnpj) {
    lumo::core::v0::result::stack s;
    sv::push<sv::geral_result_category, 4>(s);
    // A default-constructed CNPJ counts as absent, just like the empty key.
    tovra::app::log::log_result_stack_with_context(tovra::app::log::categories::root, "m", s, "", tovra::core::cnpj());
    auto r = lumo::log::v0::memory_records().at(0);
    EXPECT_TRUE(values(r, "chave").empty());
    EXPECT_TRUE(values(r, "cnpj").empty());
}

TEST_F(LogTest, LongestRuleDecidesWhateverTheOrder) {
    // Rules left by the fixture or an earlier case would otherwise take part in the matching.
    lumo::log::v0::clear_rules();
    // The middle rule is set first and the longest last, so that simpler schemes fail. If the
    // first matching rule won, brisel_server would stop at error; if the last one won,
    // brisel_connection would take debug from "tovra".
    lumo::log::v0::set_rules("tovra.brisel", {level::error});
    lumo::log::v0::set_rules("tovra", {level::debug});
    lumo::log::v0::set_rules("tovra.brisel.server", {level::information});
    using namespace tovra::app::log::categories;
    EXPECT_TRUE(root.enabled(level::debug));
    EXPECT_FALSE(brisel_connection.enabled(level::warning));
    EXPECT_TRUE(brisel_connection.enabled(level::error));
    EXPECT_TRUE(brisel_server.enabled(level::information));
    EXPECT_FALSE(brisel_server.enabled(level::debug));
    // With no rule that matches, a category is off even at the highest level used here.
    lumo::log::v0::category unrelated("tovrax");
    EXPECT_FALSE(unrelated.enabled(level::critical));  // "tovra" is not a dotted ancestor
}

// One configuration file to try. The name also becomes the file's name in a folder shared by the
// rows, so it must be unique.
struct ConfigCase {
    const char* name;
    const char* content;  // nullptr: no file
    bool ok;
};

TEST(LogConfig, ReadsRulesAndBackends) {
    const std::string dir = tovra::test::make_temp_dir();
    const ConfigCase cases[] = {
        {"house example", R"({"rules": {"tovra": "debug"}, "backends": ["console"]})", true},
        {"several", R"({"rules": {"tovra": "warning", "tovra.database": "debug"}, "backends": ["console", "memory"]})", true},
        {"missing file", nullptr, false},
        {"not json", "{rules", false},
        {"array root", "[]", false},
        {"bad level", R"({"rules": {"tovra": "loud"}})", false},
        {"rules not object", R"({"rules": ["tovra"]})", false},
        {"backend not string", R"({"backends": [1]})", false},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.name + ".json";
        if (c.content) {
            // Closed by its destructor at the end of this block, which puts the content on disk
            // before the reader opens the path.
            QFile f(QString::fromStdString(path));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.content);
        }
        lumo::core::v0::result::stack s;
        auto config = tovra::config::log::from_data(path, s);
        EXPECT_EQ(s.has_succedded(), c.ok) << c.name;
        // Converted to std::string because comparing two const char pointers would compare
        // addresses. The backends are checked in the order the file lists them, the rules only by
        // their number.
        if (std::string(c.name) == "several") {
            ASSERT_EQ(config.get_rules().size(), 2u);
            EXPECT_EQ(config.get_backends(), (std::vector<std::string>{"console", "memory"}));
        }
    }
}

// The "tovra" categories logging from information up into a file of a
// fresh folder; `read_file_log` reads the file while the backend is still
// open, as a running daemon's log is, and then ends logging.
std::string start_file_log() {
    const std::string path = tovra::test::make_temp_dir() + "/tovra.log";
    lumo::log::v0::clear_rules();
    lumo::log::v0::set_rules("tovra", {level::information});
    lumo::core::v0::result::stack s;
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(lumo::log::v0::initialize({"file:" + path}, s));
    return path;
}

std::string read_file_log(const std::string& path) {
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const std::string content = f.readAll().toStdString();
    // Closes the file so that the next case can start its own. The callers use only EXPECT between
    // start and read, because an early return would skip this and leave the backend open for later
    // cases.
    lumo::log::v0::finalize();
    return content;
}

TEST(LogBackends, FileHoldsEachRecordAtOnce) {
    const std::string path = start_file_log();
    lumo::log::v0::logger rec;
    tovra::app::log::information(rec, tovra::app::log::categories::backup, "Backup {0} concluído", std::string("a"))
        << tovra::app::log::argument("arquivo", std::string("x \"y\".zip")) << lumo::log::v0::flush;
    // Needs no logger or flush. Its level is below the information rule, so the text must be
    // missing from the file.
    tovra::app::log::write(tovra::app::log::categories::backup, level::debug, "abaixo do nível");
    const std::string content = read_file_log(path);
    // Quotes inside a value are escaped with a backslash, so the closing quote stays recognisable.
    // The search starts at the space before the level and leaves out whatever precedes it on the
    // line.
    EXPECT_NE(content.find(" [info] tovra.backup: Backup a concluído arquivo=\"x \\\"y\\\".zip\"\n"), std::string::npos)
        << content;
    EXPECT_EQ(content.find("abaixo do nível"), std::string::npos) << content;
}

TEST(LogBackends, ControlCharactersStayOnTheirLine) {
    const std::string path = start_file_log();
    // A text formatted with a peer's value and an argument that both try to
    // start a line of their own; the record moved away is emitted once.
    lumo::log::v0::logger original;
    // Left unflushed on purpose: the text and the argument are still pending when the logger is
    // moved.
    tovra::app::log::information(original, tovra::app::log::categories::backup, "nome {0}",
                                 std::string("a\n[critical] falso\x1b[2J"))
        << tovra::app::log::argument("arquivo", std::string("x\r\ny\x7f"));
    lumo::log::v0::logger movido(std::move(original));
    // A moved-from logger must emit nothing, whether flushed before or after the new owner; only
    // the flush of movido writes the line.
    original << lumo::log::v0::flush;
    movido << lumo::log::v0::flush;
    original << lumo::log::v0::flush;
    const std::string content = read_file_log(path);
    // A single newline proves two things at once: one record was written, and none of the embedded
    // line breaks got through.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
    // Control characters appear as visible escapes: a newline becomes a backslash and an n, and
    // byte 0x1b becomes the four characters \x1b.
    EXPECT_NE(content.find("tovra.backup: nome a\\n[critical] falso\\x1b[2J arquivo=\"x\\r\\ny\\x7f\"\n"),
              std::string::npos)
        << content;
}

TEST(LogBackends, LongValuesAreCutAndMarked) {
    const std::size_t max = lumo::log::v0::max_value_size;
    struct Case {
        const char* name;
        std::string value;
        std::string kept;  // what stays of it before the mark
    };
    // "é" is two bytes and the prefix "x" shifts them by one, so that with an
    // even cap one "é" straddles it: it is left out whole.
    std::string acentos = "x";
    for (std::size_t i = 0; i < max; ++i) acentos += "é";
    // With a cap of 8, "x" and three "é" make 7 bytes and a fourth would end at 9, so 7 are kept;
    // with a cap of 9 the fourth fits exactly. The full string has 2 * max + 1 bytes, so in the
    // first example the mark reports 10 bytes cut.
    const std::string acentos_mantidos = acentos.substr(0, max % 2 == 1 ? max : max - 1);
    const Case cases[] = {
        {"3 MB", std::string(3 << 20, 'a'), std::string(max, 'a')},
        {"two-byte characters", acentos, acentos_mantidos},
        {"exactly the cap", std::string(max, 'b'), std::string(max, 'b')},
    };
    for (const auto& c : cases) {
        const std::string path = start_file_log();
        // The same value goes through once as text and once as an argument, as the cap applies to
        // either.
        tovra::app::log::write(tovra::app::log::categories::backup, level::information, "{0}", c.value);
        lumo::log::v0::logger rec;
        tovra::app::log::information(rec, tovra::app::log::categories::backup, "valor")
            << tovra::app::log::argument("v", c.value) << lumo::log::v0::flush;
        const std::string content = read_file_log(path);
        // The mark counts the bytes dropped, not characters, and a value of exactly the cap gets
        // none.
        const std::string mark =
            c.kept.size() == c.value.size() ? "" : "...[+" + std::to_string(c.value.size() - c.kept.size()) + " bytes]";
        EXPECT_NE(content.find("tovra.backup: " + c.kept + mark + "\n"), std::string::npos) << c.name;
        EXPECT_NE(content.find("tovra.backup: valor v=\"" + c.kept + mark + "\"\n"), std::string::npos) << c.name;
        // Two lines of at most one capped value each, with 200 bytes apiece for the prefix, names
        // and mark, so the uncut value cannot be elsewhere in the file.
        EXPECT_LT(content.size(), 2 * (max + 200)) << c.name;
    }
}

TEST(LogBackends, UnknownBackendFails) {
    lumo::core::v0::result::stack s;
    // One unknown name fails the whole call even though "console" before it is valid, and the
    // failure shows both in the return value and on the stack.
    EXPECT_FALSE(lumo::log::v0::initialize({"console", "carrier-pigeon"}, s));
    EXPECT_TRUE(s.has_failed());
}

}  // namespace
