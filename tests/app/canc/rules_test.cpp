// The cancellation deadline rules: the file loader, the reader of the JSON
// form, the choice of the limit in force, and the download from a real
// HTTP server on loopback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/datetime_converter.h>
#include <lumo/launcher/v0/launcher.h>

#include "app/canc/rules.h"
#include "support/paths.h"

namespace {

using lumo::core::v0::result::stack;
using tovra::app::canc::rules;

// One element of the file, as the service writes it.
std::string regra(const std::string& uf, const std::string& data, const std::string& descricao,
                  const std::string& nota = "DFE.NFCE.CANC") {
    // The arguments are pasted in raw, with no JSON escaping, so a quote or backslash in one of
    // them would change the document instead of its value. The default note is the one whose
    // elements the loader keeps; ReadsTheRulesOfTheTechnicalNote shows another note being skipped.
    return R"({"notaTecnica": ")" + nota + R"(", "uf": ")" + uf + R"(", "dataInicial": ")" + data +
           R"(", "descricao": ")" + descricao + R"("})";
}

// Elements go in verbatim, so a test can mix regra() output with hand-written or faulty ones. The
// comma comes before each element but the first, and an empty vector gives "[]", which is a valid
// document that clears the store.
std::string lista(const std::vector<std::string>& elementos) {
    std::string out = "[";
    for (std::size_t i = 0; i < elementos.size(); ++i) out += (i ? "," : "") + elementos[i];
    return out + "]";
}

// The items of a stack, newest first, as "category:code".
std::vector<std::string> itens(const stack& s) {
    std::vector<std::string> out;
    for (const auto& it : s) out.push_back(std::string(it.get_category().name()) + ":" + std::to_string(it.get_value()));
    return out;
}

std::string argumento(const stack& s, const char* nome) {
    const char* v = s.top().get_argument_value(nome);
    return v ? v : "<none>";
}

// The store behind rules::instance() lives as long as the process, so rules loaded by one test
// would still be in force in the next. SetUp therefore gives each test a new folder and an emptied
// store.
class RulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-canc"));
        ::setenv("TOVRA_CONFIG_DIR", dir_.toUtf8().constData(), 1);
        // Start every test from an empty store.
        stack s;
        // Loading from bytes leaves the new folder without a canc_timer.json, which
        // MissingOrEmptyFileBecomesAnEmptyArray asserts in its first round. The bytes must be "[]"
        // and not an empty text, because an empty file keeps the rules in force.
        rules::instance().load_from_bytes(lumo::core::v0::byte_array(std::string_view("[]")), s);
        ASSERT_TRUE(s.has_succedded());
    }

    // Must stay the name the loader opens under TOVRA_CONFIG_DIR, otherwise the tests would write
    // one file and load another.
    QString path() const { return dir_ + "/canc_timer.json"; }

    // A failed ASSERT here leaves only this helper: the test is marked as failed, but load() still
    // goes on to call the loader.
    void write(const std::string& content) {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content.data(), qint64(content.size()));
    }

    // The marker makes a file that cannot be opened differ from an empty one, which reads as an
    // empty array.
    QByteArray read() const {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // Takes the whole path through the disk: it replaces the file, then lets the loader find it
    // through TOVRA_CONFIG_DIR. The stack is returned unchecked, so that tests of faults can
    // inspect its items.
    stack load(const std::string& content) {
        write(content);
        stack s;
        rules::instance().load_from_file(s);
        return s;
    }

    QString dir_;
};

// Runs two rounds, first with no file and then with one of zero bytes. Both must succeed, leave
// "[]" on disk and move the load time forward, even though no rule was read.
TEST_F(RulesTest, MissingOrEmptyFileBecomesAnEmptyArray) {
    for (bool existe : {false, true}) {
        if (existe) write("");
        ASSERT_EQ(QFile::exists(path()), existe);
        const auto antes = rules::instance().get_last_update();
        // The load time has millisecond resolution: let the clock move on.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stack s;
        rules::instance().load_from_file(s);
        EXPECT_TRUE(s.has_succedded()) << (s.has_failed() ? s.get_message() : "");
        EXPECT_EQ(read(), QByteArray("[]"));
        EXPECT_TRUE(rules::instance().get_rules().empty());
        EXPECT_EQ(rules::instance().get_time_limit("SP", 1), 0);
        EXPECT_FALSE(rules::instance().get_last_update().is_empty());
        EXPECT_NE(rules::instance().get_last_update(), antes);
        // Removes the file the loader has just written, so that the listing after the loop can
        // only show leftovers, hidden ones included.
        QFile::remove(path());
    }
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir_).entryList(QDir::Files | QDir::Hidden), QStringList());
}

// An empty file is not the same as "[]": the load succeeds but the earlier rule survives, so the
// limit is still 30 * 60000 = 1800000 ms.
TEST_F(RulesTest, EmptyFileKeepsTheRulesInForce) {
    ASSERT_TRUE(load(lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.30")})).has_succedded());
    ASSERT_TRUE(load("").has_succedded());
    EXPECT_EQ(rules::instance().get_time_limit("SP", 1), 30 * 60000);
}

// Four elements go in and three rules come out. The one with another notaTecnica has no uf,
// dataInicial or descricao and still causes no fault, so the note has to be checked before the
// other members are required. PRODUCAO reads as environment 1 and HOMOLOGACAO as 0, and a time
// after the date is accepted. The last limit is 1000000 * 60000 = 60000000000 ms, well above the
// 4294967295 that 32 bits can hold.
TEST_F(RulesTest, ReadsTheRulesOfTheTechnicalNote) {
    const stack s = load(lista({
        regra("SP", "2019-03-01", "PRODUCAO.MINUTOS.30"),
        R"({"notaTecnica": "OUTRA.NOTA", "qualquer": 1})",
        regra("BR", "2018-01-01T00:00:00", "HOMOLOGACAO.MINUTOS.1440"),
        // Limits beyond 32 bits of milliseconds are held whole.
        regra("RJ", "2021-12-31", "PRODUCAO.MINUTOS.1000000"),
    }));
    ASSERT_TRUE(s.has_succedded()) << s.get_message();
    const auto r = rules::instance().get_rules();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].uf, "SP");
    EXPECT_EQ(r[0].environment, 1);
    EXPECT_EQ(r[0].time_limit, 1800000);
    EXPECT_EQ(r[0].start_date, lumo::core::v0::date(1, 3, 2019));
    EXPECT_EQ(r[1].uf, "BR");
    EXPECT_EQ(r[1].environment, 0);
    EXPECT_EQ(r[1].time_limit, 1440LL * 60000);
    EXPECT_EQ(r[1].start_date, lumo::core::v0::date(1, 1, 2018));
    EXPECT_EQ(r[2].time_limit, 60000000000LL);
}

// One faulty document and what the load must report for it. The argumento text is split at its
// first '=', so the name before it must not contain one.
struct Falha {
    const char* nome;
    std::string conteudo;
    std::vector<std::string> itens;  // newest first
    std::string argumento;           // name=value of the newest item
};

// The cases share one good load made before the loop, and the store is not reset between them.
// After each fault both the 30 minute limit and the load time must be unchanged, which shows that
// a list is put in force only once all of it has been read.
TEST_F(RulesTest, FaultsFailTheLoadAndKeepTheRulesInForce) {
    // All digits, so the text has the right form, but far too long for a 64-bit integer. The
    // failure then comes from the number conversion, which is why a converter item is expected
    // beneath the tovra-app-canc one.
    const std::string muitos_digitos(64, '9');
    // In the item lists the cause stands last: a missing member is tovra-app-canc:4 and one of the
    // wrong type is 5, each under an outer 4 whose message is the same for both. The overflow case
    // is the smallest that fails: 153722867280913 * 60000 = 9223372036854780000, just above the
    // 64-bit maximum of 9223372036854775807, while one minute less would fit.
    const Falha casos[] = {
        {"not json", "{broken", {"tovra-app-canc:4", "lumo-json:1"}, "message=Formato do json inválido"},
        {"not an array", R"({"a": 1})", {"tovra-app-canc:4", "lumo-json:2"}, "message=Estrutura do json é inválida"},
        {"element not an object", "[1]", {"tovra-app-canc:4", "tovra-app-canc:5"},
         "message=Campo notaTecnica não existe"},
        {"notaTecnica missing", R"([{"uf": "SP"}])", {"tovra-app-canc:4", "tovra-app-canc:4"},
         "message=Campo notaTecnica não existe"},
        {"notaTecnica not a string", R"([{"notaTecnica": 3}])", {"tovra-app-canc:4", "tovra-app-canc:5"},
         "message=Campo notaTecnica não existe"},
        {"uf missing", R"([{"notaTecnica": "DFE.NFCE.CANC"}])", {"tovra-app-canc:4", "tovra-app-canc:4"},
         "message=Campo uf não existe"},
        {"dataInicial not a string",
         R"([{"notaTecnica": "DFE.NFCE.CANC", "uf": "SP", "dataInicial": 2020}])",
         {"tovra-app-canc:4", "tovra-app-canc:5"}, "message=Campo dataInicial não existe"},
        {"descricao missing", R"([{"notaTecnica": "DFE.NFCE.CANC", "uf": "SP", "dataInicial": "2020-01-01"}])",
         {"tovra-app-canc:4", "tovra-app-canc:4"}, "message=Campo descricao não existe"},
        {"bad date", lista({regra("SP", "2020-02-30", "PRODUCAO.MINUTOS.30")}), {"tovra-app-canc:3"},
         "valor=2020-02-30"},
        {"text around the pattern", lista({regra("SP", "2020-01-01", "X.PRODUCAO.MINUTOS.30")}),
         {"tovra-app-canc:3"}, "valor=X.PRODUCAO.MINUTOS.30"},
        {"lower case", lista({regra("SP", "2020-01-01", "producao.MINUTOS.30")}), {"tovra-app-canc:3"},
         "campo=descricao"},
        {"trailing text", lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.30 ")}), {"tovra-app-canc:3"},
         "campo=descricao"},
        {"64 digits", lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS." + muitos_digitos)}),
         {"tovra-app-canc:3", "lumo-core-converter:2"}, "campo=descricao"},
        {"limit beyond 64 bits", lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.153722867280913")}),
         {"tovra-app-canc:3", "lumo-core-converter:2"}, "valor=PRODUCAO.MINUTOS.153722867280913"},
        // A fault in a later element fails the whole load.
        {"second element bad",
         lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.30"), regra("RJ", "ontem", "PRODUCAO.MINUTOS.30")}),
         {"tovra-app-canc:3"}, "campo=dataInicial"},
    };
    ASSERT_TRUE(load(lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.30")})).has_succedded());
    // Taken after the good load, so any faulty load that touched the time would show up as a
    // difference.
    const auto carregado = rules::instance().get_last_update();
    for (const auto& c : casos) {
        const stack s = load(c.conteudo);
        EXPECT_EQ(itens(s), c.itens) << c.nome;
        // Has to stop the test here, because argumento() below reads the top of the stack.
        ASSERT_TRUE(s.has_failed()) << c.nome;
        const auto eq = c.argumento.find('=');
        EXPECT_EQ(argumento(s, c.argumento.substr(0, eq).c_str()), c.argumento.substr(eq + 1)) << c.nome;
        EXPECT_EQ(rules::instance().get_time_limit("SP", 1), 30 * 60000) << c.nome;
        EXPECT_EQ(rules::instance().get_last_update(), carregado) << c.nome;
    }
}

// Calls the member reader directly, since the loader's own message does not tell a missing member
// from one of the wrong type. The stack is not cleared between the two calls, yet only the item of
// the second is expected: a call must not leave the item of an earlier one behind.
TEST_F(RulesTest, MemberFaultsNameTheMember) {
    stack s;
    std::string out;
    const auto doc = lumo::json::v0::document::load(lumo::core::v0::byte_array(std::string_view(R"({"a": 1})")), s);
    ASSERT_TRUE(s.has_succedded());
    EXPECT_FALSE(tovra::app::canc::get_member_string("uf", out, doc.get_value(), s));
    EXPECT_EQ(argumento(s, "message"), "Membro \"uf\" não existe no documento.");
    EXPECT_FALSE(tovra::app::canc::get_member_string("a", out, doc.get_value(), s));
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-canc:5"});
    EXPECT_EQ(argumento(s, "tipo_esperado"), "string");
}

// The two faults have different codes, 7 for a file that cannot be read and 6 for one that cannot
// be created, and both carry the errno value as decimal text in "message". The second is reached
// because a missing file makes the loader try to write "[]", which fails when the folder is
// absent.
TEST_F(RulesTest, FileThatCannotBeReadOrWritten) {
    // A directory in the file's place cannot be read.
    ASSERT_TRUE(QDir(dir_).mkdir("canc_timer.json"));
    stack s;
    rules::instance().load_from_file(s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-canc:7"});
    EXPECT_EQ(argumento(s, "message"), std::to_string(EISDIR));
    // A configuration folder that does not exist: the file cannot be created.
    ::setenv("TOVRA_CONFIG_DIR", (dir_ + "/nada").toUtf8().constData(), 1);
    s.clear();
    rules::instance().load_from_file(s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-canc:6"});
    EXPECT_EQ(argumento(s, "message"), std::to_string(ENOENT));
}

// One choice to make: the rules in file order, the question asked, and the expected limit in
// minutes, where 0 also stands for no matching rule.
struct Escolha {
    const char* nome;
    std::vector<std::string> regras;
    std::string uf;
    int ambiente;
    std::int64_t minutos;
};

// The table fits one pass in file order: a state rule replaces the current choice when its date is
// equal or later, a BR rule only when its date is later. With BR 10 and SP 20 on the same date, SP
// therefore wins in either order. A current limit of 0 counts as no choice, so SP 0 of 2020 gives
// way to BR 10 of 2000. Today's date plays no part: a rule of 2999 wins.
TEST_F(RulesTest, TheLatestRuleOfTheStateOrOfTheCountryWins) {
    const auto sp = [](const char* d, int m) { return regra("SP", d, "PRODUCAO.MINUTOS." + std::to_string(m)); };
    const auto br = [](const char* d, int m) { return regra("BR", d, "PRODUCAO.MINUTOS." + std::to_string(m)); };
    const Escolha casos[] = {
        {"no rules", {}, "SP", 1, 0},
        {"state later than BR", {br("2019-01-01", 10), sp("2020-01-01", 20)}, "SP", 1, 20},
        {"BR later than the state", {sp("2019-01-01", 20), br("2020-01-01", 10)}, "SP", 1, 10},
        {"BR later, listed first", {br("2020-01-01", 10), sp("2019-01-01", 20)}, "SP", 1, 10},
        {"equal dates: state after BR", {br("2020-01-01", 10), sp("2020-01-01", 20)}, "SP", 1, 20},
        {"equal dates: state before BR", {sp("2020-01-01", 20), br("2020-01-01", 10)}, "SP", 1, 20},
        {"equal state dates: the later one", {sp("2020-01-01", 20), sp("2020-01-01", 25)}, "SP", 1, 25},
        {"equal BR dates: the earlier one", {br("2020-01-01", 10), br("2020-01-01", 15)}, "SP", 1, 10},
        {"future date counts", {sp("2020-01-01", 20), sp("2999-01-01", 5)}, "SP", 1, 5},
        {"another state never counts", {regra("RJ", "2020-01-01", "PRODUCAO.MINUTOS.7")}, "SP", 1, 0},
        {"other environment never counts", {sp("2020-01-01", 20)}, "SP", 0, 0},
        {"zero is replaced by any later match", {sp("2020-01-01", 0), br("2000-01-01", 10)}, "SP", 1, 10},
        {"zero minutes", {sp("2020-01-01", 0)}, "SP", 1, 0},
    };
    for (const auto& c : casos) {
        // Each load replaces the whole list, so no case sees the rules of the one before. The case
        // without rules loads "[]", which empties the store.
        ASSERT_TRUE(load(lista(c.regras)).has_succedded()) << c.nome;
        EXPECT_EQ(rules::instance().get_time_limit(c.uf, c.ambiente), c.minutos * 60000) << c.nome;
    }
}

// The two lists differ in both length and limit, one rule of 60000 ms against two of 120000 ms, so
// a reader that caught a mixture of them would see a pair that neither list has.
TEST_F(RulesTest, ReadersSeeOneWholeListWhileItIsReplaced) {
    const std::string a = lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.1")});
    const std::string b = lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.2"),
                                 regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.2")});
    stack inicial;
    rules::instance().load_from_bytes(lumo::core::v0::byte_array(std::string_view(a)), inicial);
    ASSERT_TRUE(inicial.has_succedded());
    std::atomic<bool> fim{false};
    std::atomic<int> ruins{0};
    std::vector<std::thread> leitores;
    for (int i = 0; i < 4; ++i) {
        leitores.emplace_back([&] {
            while (!fim.load()) {
                const auto r = rules::instance().get_rules();
                // This is a second, separate call, and the list may be replaced between the two.
                // The limit is therefore checked on its own and not against r.
                const std::int64_t limite = rules::instance().get_time_limit("SP", 1);
                if (!(r.size() == 1 && r[0].time_limit == 60000) && !(r.size() == 2 && r[1].time_limit == 120000))
                    ++ruins;
                if (limite != 60000 && limite != 120000) ++ruins;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        stack s;
        // The store starts with a, and even rounds load b, so every one of the 2000 loads really
        // changes the list.
        const std::string& texto = i % 2 ? a : b;
        rules::instance().load_from_bytes(lumo::core::v0::byte_array(std::string_view(texto)), s);
        ASSERT_TRUE(s.has_succedded());
    }
    // Must come before the joins, as the readers loop until they see it.
    fim = true;
    for (auto& t : leitores) t.join();
    EXPECT_EQ(ruins.load(), 0);
}

// A result of 0 means converted. The day is checked against the calendar, so 29 February passes in
// 2020 but not in 2019. Month and day need two digits, and a time may follow after 'T' or a space,
// but other trailing text is refused. A null text gives code 2, even with a length of 3.
TEST(DateConverter, IsoCalendarDates) {
    const std::pair<const char*, bool> casos[] = {
        {"2020-02-29", true},  {"2019-02-29", false}, {"2020-13-01", false}, {"2020-1-01", false},
        {"2020/01/01", false}, {"01/01/2020", false}, {"2020-01-01T10:00:00-03:00", true},
        {"2020-01-01 10:00", true}, {"2020-01-01x", false}, {"", false}, {"0000-01-01", false},
    };
    for (const auto& [texto, ok] : casos) {
        lumo::core::v0::date d;
        EXPECT_EQ(lumo::core::v0::make_value(d, texto) == 0, ok) << texto;
    }
    lumo::core::v0::date d;
    EXPECT_EQ(lumo::core::v0::value_converter<lumo::core::v0::date>::make_value(d, nullptr, 3), 2);
}

// ---- download ----

// A Python HTTP server on a free loopback port serving one folder.
class ServidorHttp {
public:
    explicit ServidorHttp(const QString& pasta) {
        processo_.setProgram("python3");
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The server
        // prints its choice, and -u keeps Python from holding that line back in a buffer while the
        // constructor waits for it.
        processo_.setArguments({"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", pasta});
        processo_.setProcessChannelMode(QProcess::MergedChannels);
        processo_.start();
        const QRegularExpression re("port (\\d+)");
        QByteArray saida;
        // Waits up to 100 times 100 ms, about ten seconds. Output is gathered in saida because the
        // line may arrive in pieces. If no port is seen porta_ stays 0, which the tests must check
        // before they build a URL.
        for (int i = 0; i < 100 && porta_ == 0; ++i) {
            processo_.waitForReadyRead(100);
            saida += processo_.readAll();
            const auto m = re.match(QString::fromUtf8(saida));
            if (m.hasMatch()) porta_ = m.captured(1).toInt();
        }
    }
    ~ServidorHttp() {
        processo_.kill();
        // Waits for the killed process to end, for at most five seconds, before the QProcess
        // member is destroyed.
        processo_.waitForFinished(5000);
    }
    int porta() const { return porta_; }

private:
    QProcess processo_;
    int porta_ = 0;
};

// Adds a served folder apart from the configuration folder, so the published document and the
// stored copy are different files. The launcher is initialized once for the whole suite and
// finalized after its last test.
class DownloadTest : public RulesTest {
protected:
    static void SetUpTestSuite() {
        lumo::launcher::v0::curl::library_specification::create_static_instance();
        stack s;
        lumo::launcher::v0::global_initialize(s);
        ASSERT_TRUE(s.has_succedded());
    }
    static void TearDownTestSuite() { lumo::launcher::v0::global_finalize(); }

    void SetUp() override {
        RulesTest::SetUp();
        servidor_dir_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-notas"));
    }
    // The URL is kept in the shared store and would outlive the test. It is left on loopback port
    // 1, where the "nobody listening" case expects the connection to be refused.
    void TearDown() override { rules::instance().set_server_url("https://127.0.0.1:1/notas-tecnicas"); }

    void publicar(const std::string& conteudo) {
        // The file name is the last part of the URL path, as http.server maps paths straight onto
        // the folder.
        QFile f(servidor_dir_ + "/notas-tecnicas");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(conteudo.data(), qint64(conteudo.size()));
    }

    QString servidor_dir_;
};

// The element of another note gives no rule but must still be in the file, which shows that the
// copy is made from the received document and not from the rules read out of it.
TEST_F(DownloadTest, StoresTheRulesAndKeepsTheDocument) {
    ServidorHttp servidor(servidor_dir_);
    ASSERT_NE(servidor.porta(), 0);
    const std::string documento = lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.30"),
                                         R"({"notaTecnica": "OUTRA", "x": [1, 2]})"});
    publicar(documento);
    rules::instance().set_server_url("http://127.0.0.1:" + std::to_string(servidor.porta()) + "/notas-tecnicas");
    stack s;
    rules::instance().load_from_server(lumo::core::v0::nullopt, s);
    ASSERT_TRUE(s.has_succedded()) << s.get_message() << " " << argumento(s, "curl_message");
    EXPECT_EQ(rules::instance().get_time_limit("SP", 1), 30 * 60000);
    // The copy holds the whole document and loads to the same rules.
    EXPECT_TRUE(read().contains("OUTRA"));
    stack again;
    // Empties the store without touching the file, so the limit checked at the end can only come
    // from the saved copy.
    rules::instance().load_from_bytes(lumo::core::v0::byte_array(std::string_view("[]")), again);
    rules::instance().load_from_file(again);
    ASSERT_TRUE(again.has_succedded());
    EXPECT_EQ(rules::instance().get_time_limit("SP", 1), 30 * 60000);
}

// Covers failures of the transfer and faults in a body that did arrive. In both, the earlier rules
// and the bytes of the file must stay as they were, so a document has to be accepted before it is
// saved.
TEST_F(DownloadTest, FailuresLeaveStoreAndFileAsTheyWere) {
    ServidorHttp servidor(servidor_dir_);
    ASSERT_NE(servidor.porta(), 0);
    ASSERT_TRUE(load(lista({regra("SP", "2020-01-01", "PRODUCAO.MINUTOS.30")})).has_succedded());
    const QByteArray arquivo = read();
    const std::string base = "http://127.0.0.1:" + std::to_string(servidor.porta());

    struct Caso {
        const char* nome;
        std::string url;
        std::string publicado;
        std::vector<std::string> itens;
        std::string curl_code;
    };
    // The codes are libcurl's: 22 is an HTTP status of 400 or above, 7 a connection that could not
    // be made. An empty code marks a download that worked but whose content is refused, with the
    // same items as a faulty file.
    const Caso casos[] = {
        {"HTTP 404", base + "/nada/notas-tecnicas", "", {"tovra-app-canc:1"}, "22"},
        {"not JSON", base + "/notas-tecnicas", "<html>", {"tovra-app-canc:4", "lumo-json:1"}, ""},
        {"no notaTecnica", base + "/notas-tecnicas", R"([{"uf": "SP"}])", {"tovra-app-canc:4", "tovra-app-canc:4"}, ""},
        {"nobody listening", "http://127.0.0.1:1/notas-tecnicas", "", {"tovra-app-canc:1"}, "7"},
    };
    for (const auto& c : casos) {
        publicar(c.publicado);
        rules::instance().set_server_url(c.url);
        stack s;
        rules::instance().load_from_server(lumo::core::v0::nullopt, s);
        EXPECT_EQ(itens(s), c.itens) << c.nome;
        // Without a failure there may be no item for argumento() to read, and the comparison above
        // has already reported the difference.
        if (!c.curl_code.empty() && s.has_failed()) {
            EXPECT_EQ(argumento(s, "curl_code"), c.curl_code) << c.nome;
            EXPECT_NE(argumento(s, "curl_message"), "") << c.nome;
        }
        EXPECT_EQ(read(), arquivo) << c.nome;
        EXPECT_EQ(rules::instance().get_time_limit("SP", 1), 30 * 60000) << c.nome;
    }
}

}  // namespace
