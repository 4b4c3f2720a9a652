// The backup: the schedule, the archive name and age rule, the mysqldump
// command line, a real dump packed and restored into a scratch database,
// and the worker's passes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <lumo/log/v0/log.h>

#include <tovra/zazuv/zazuv.h>

#include "app/backup/backup.h"
#include "app/pastaprivada.h"
#include "dumpparcial.h"
#include "support/database.h"
#include "support/memorylog.h"
#include "support/paths.h"

namespace {

using namespace tovra::app::backup;
using tovra::test::DatabasePair;

QString temp_dir(const char* prefix) { return QString::fromStdString(tovra::test::make_temp_dir(prefix)); }

void escrever(const QString& path, const QByteArray& content, QFile::Permissions perms = {}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
    f.close();
    if (perms) f.setPermissions(perms);
}

QByteArray ler(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A mysqldump that records how it was called (FAKE_DIR) and behaves as
// FAKE_MODE says: "ok" writes a finished dump, "fail" complains and writes
// nothing, "noisy" fills standard error and writes nothing, "sleep" never
// ends, "porta" waits for the file "solto" in FAKE_DIR and then writes a
// finished dump, "grande" writes 700 kB that do not compress. The others end badly after writing: "semfim" ends with
// status 0 without the trailer, its words in a row; "depois" writes more after the trailer; "erro" writes a finished
// dump and ends with status 2 and a message; "calado" the same without a word; "morto" is killed after it.
const char* kFalso = R"(#!/bin/sh
echo "$$" >> "$FAKE_DIR/pids"
printf '%s\n' "$@" > "$FAKE_DIR/args"
case "$1" in --defaults-extra-file=*)
  f="${1#--defaults-extra-file=}"; cp "$f" "$FAKE_DIR/defaults"; stat -c %a "$f" > "$FAKE_DIR/mode";;
esac
out=""; prev=""
for a in "$@"; do [ "$prev" = "-r" ] && out="$a"; prev="$a"; done
case "$FAKE_MODE" in
  ok) printf -- '-- dump of %s\n-- Dump completed on 2026-12-12\n' "$out" > "$out";;
  fail) echo "mysqldump: Got error: 1045: Access denied" >&2; exit 2;;
  noisy) head -c 1000000 /dev/zero | tr '\0' 'x' >&2; exit 2;;
  sleep) exec sleep 600;;
  porta) while [ ! -e "$FAKE_DIR/solto" ]; do sleep 0.05; done
    printf -- '-- dump of %s\n-- Dump completed on 2026-12-12\n' "$out" > "$out";;
  grande) head -c 700000 /dev/urandom > "$out"; printf -- '\n-- Dump completed on 2026-12-12\n' >> "$out";;
  semfim) printf -- "-- dump of %s\nINSERT INTO t VALUES ('-- Dump completed on 2026-12-12');\n" "$out" > "$out";;
  depois) printf -- '-- dump of %s\n-- Dump completed on 2026-12-12\nINSERT INTO t VALUES (1);\n' "$out" > "$out";;
  erro|calado|morto) printf -- '-- dump of %s\n-- Dump completed on 2026-12-12\n' "$out" > "$out"
    [ "$FAKE_MODE" = morto ] && kill -9 $$
    [ "$FAKE_MODE" = erro ] && echo "mysqldump: Error 2013: Lost connection to server during query" >&2
    exit 2;;
esac
)";

class BackupTest : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        path_ = std::getenv("PATH");
        fake_ = temp_dir("tovra-fake-mysqldump");
        config_ = temp_dir("tovra-backup-config");
        destino_ = temp_dir("tovra-backup-destino");
        ::setenv("TOVRA_CONFIG_DIR", config_.toUtf8().constData(), 1);
        tovra::test::start_memory_log();
    }
    void TearDown() override {
        stop();
        set_relogio({});
        ::setenv("PATH", path_.c_str(), 1);
        lumo::log::v0::finalize();
    }

    // Puts the fake mysqldump first on PATH.
    void falso(const char* modo) {
        const QString bin = fake_ + "/bin";
        QDir().mkpath(bin);
        escrever(bin + "/mysqldump", kFalso, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ::setenv("PATH", (bin.toStdString() + ":" + path_).c_str(), 1);
        ::setenv("FAKE_DIR", fake_.toUtf8().constData(), 1);
        ::setenv("FAKE_MODE", modo, 1);
    }
    int execucoes() const { return ler(fake_ + "/pids").count('\n'); }
    // Lets the "porta" mysqldumps go.
    void soltar() { escrever(fake_ + "/solto", ""); }

    // tovra.conf for the test pair (its main or XML database in place of
    // the pair's when named), backup.conf with the given schedule.
    void configurar(const QString& horario, const QString& principal = {}, const QString& xml = {}) {
        QByteArray conf;
        for (const auto& [grupo, url] : {std::pair{"tovra", DatabasePair::instance().main_url()},
                                         std::pair{"xml", DatabasePair::instance().xml_url()}}) {
            const QString& outro = grupo == std::string("tovra") ? principal : xml;
            const QString nome = outro.isEmpty() ? url.path().mid(1) : outro;
            conf += QByteArray("[") + grupo + "]\nhost=" + url.host().toUtf8() +
                    "\nport=" + QByteArray::number(url.port()) + "\nuser=" + url.userName().toUtf8() +
                    "\npassword=" + url.password().toUtf8() + "\nname=" + nome.toUtf8() + "\n";
        }
        escrever(config_ + "/tovra.conf", conf);
        escrever(config_ + "/backup.conf",
                 "[General]\nHORARIO=" + horario.toUtf8() + "\nDIRETORIO=" + destino_.toUtf8() + "\n");
    }
    // A listed time that is due now (some seconds ago), as HORARIO holds it.
    static QString horario_devido_agora(int segundos = 5) {
        return QTime::currentTime().addSecs(-segundos).toString(Qt::TextDate) + ";";
    }
    QStringList arquivos() const { return QDir(destino_).entryList(QDir::Files | QDir::Hidden); }

    static std::vector<std::string> informacoes(const std::string& trecho) {
        std::vector<std::string> out;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.severity == lumo::log::v0::level::information && r.text.find(trecho) != std::string::npos)
                out.push_back(r.text);
        return out;
    }
    static std::vector<std::string> erros() {
        std::vector<std::string> out;
        for (const auto& r : lumo::log::v0::memory_records())
            if (r.severity == lumo::log::v0::level::error) out.push_back(r.text);
        return out;
    }

    template <typename Pred>
    static bool esperar(Pred pred, std::chrono::milliseconds limite = std::chrono::seconds(10)) {
        const auto fim = std::chrono::steady_clock::now() + limite;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > fim) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // How many error records hold the text.
    static int com_erro(const std::string& trecho) {
        int n = 0;
        for (const auto& e : erros()) n += e.find(trecho) != std::string::npos;
        return n;
    }

    std::string path_;
    QString fake_, config_, destino_;
};

// The worker's clock, set by the test; it counts its reads (one or more on
// every pass), so that a test can wait for passes to go by.
class Relogio {
public:
    explicit Relogio(const QDateTime& inicio) : instante_(inicio) {
        set_relogio([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++leituras_;
            return instante_;
        });
    }
    ~Relogio() { set_relogio({}); }
    Relogio(const Relogio&) = delete;
    Relogio& operator=(const Relogio&) = delete;

    void ajustar(const QDateTime& instante) {
        std::lock_guard<std::mutex> lock(mutex_);
        instante_ = instante;
    }
    int leituras() {
        std::lock_guard<std::mutex> lock(mutex_);
        return leituras_;
    }

private:
    std::mutex mutex_;
    QDateTime instante_;  // guarded by mutex_
    int leituras_ = 0;    // guarded by mutex_
};

TEST(BackupSchedule, EachListedTimeIsDueForTenMinutesOfItsDay) {
    const QTime oito(8, 0);
    const std::pair<QTime, bool> casos[] = {
        {QTime(8, 0, 0), false},  {QTime(8, 0, 1), true},   {QTime(8, 9, 59), true},
        {QTime(8, 10, 0), false}, {QTime(7, 59, 59), false}, {QTime(20, 0), false},
    };
    for (const auto& [agora, devido] : casos)
        EXPECT_EQ(horario_devido(oito, agora), devido) << agora.toString().toStdString();
    // No wrap past midnight; an invalid entry is never due.
    EXPECT_TRUE(horario_devido(QTime(23, 55), QTime(23, 59, 59)));
    EXPECT_FALSE(horario_devido(QTime(23, 55), QTime(0, 1)));
    EXPECT_FALSE(horario_devido(QTime(), QTime(8, 0, 1)));

    const auto h = ler_horarios("08:00:00;12:30:00;xx;;");
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0], QTime(8, 0));
    EXPECT_EQ(h[1], QTime(12, 30));
    EXPECT_FALSE(h[2].isValid());
    EXPECT_FALSE(h[3].isValid());
    EXPECT_FALSE(h[4].isValid());
    EXPECT_EQ(ler_horarios("").size(), 1u);
}

TEST(BackupArchive, NamesAndTheAgeRule) {
    const QDate hoje(2026, 12, 12);
    EXPECT_EQ(nome_arquivo(hoje, QTime(8, 5), false), "tovra1212260805.zip");
    EXPECT_EQ(nome_arquivo(hoje, QTime(23, 59, 30), true), "tovrareq1212262359.zip");

    const QString dir = temp_dir("tovra-age");
    const std::pair<QString, bool> arquivos[] = {
        {nome_arquivo(hoje.addDays(-8), QTime(8, 0), false), false},
        {nome_arquivo(hoje.addDays(-30), QTime(23, 0), false), false},
        {nome_arquivo(hoje.addDays(-7), QTime(8, 0), false), true},
        {nome_arquivo(hoje, QTime(8, 0), false), true},
        {nome_arquivo(hoje.addDays(-30), QTime(8, 0), true), true},   // on demand
        {"tovra0101200800.zip.bak", true},                           // not an archive name
        {"tovra0101200800.tar.gz", true},
        {"xtovra0101200800.zip", true},
        {"tovra010120.zip", true},
        {"tovra3302200800.zip", true},  // no such date
        {"notas.txt", true},
    };
    for (const auto& [nome, fica] : arquivos) escrever(dir + "/" + nome, "x");
    EXPECT_EQ(remover_antigos(dir, hoje), 2);
    for (const auto& [nome, fica] : arquivos) EXPECT_EQ(QFile::exists(dir + "/" + nome), fica) << nome.toStdString();
}

TEST_F(BackupTest, MysqldumpGetsThePasswordInAPrivateDefaultsFile) {
    falso("ok");
    const QString saida = fake_ + "/base.sql";
    const QString senha = QStringLiteral("p\"a,ss\\w #x'");
    ASSERT_TRUE(dump_database("db.exemplo", "usuario", senha, "base", saida, 3307));
    const QStringList args = QString::fromUtf8(ler(fake_ + "/args")).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(args.size(), 11) << args.join(' ').toStdString();
    EXPECT_TRUE(args[0].startsWith("--defaults-extra-file=")) << args[0].toStdString();
    EXPECT_EQ(args.mid(1), (QStringList{"--single-transaction", "-h", "db.exemplo", "-P", "3307", "-u", "usuario",
                                        "base", "-r", saida}));
    EXPECT_FALSE(ler(fake_ + "/args").contains("ss\\w"));
    EXPECT_EQ(ler(fake_ + "/mode").trimmed(), QByteArray("600"));
    EXPECT_EQ(ler(fake_ + "/defaults"), QByteArray("[client]\npassword=\"p\\\"a,ss\\\\w #x'\"\n"));
    // The defaults file does not outlive the dump.
    EXPECT_FALSE(QFile::exists(args[0].mid(int(std::strlen("--defaults-extra-file=")))));
    EXPECT_EQ(execucoes(), 1);
}

TEST_F(BackupTest, AFailedDumpIsTriedTwiceAndSaysWhy) {
    falso("fail");
    EXPECT_FALSE(dump_database("h", "u", "p", "base", fake_ + "/base.sql", 3306));
    EXPECT_EQ(execucoes(), 2);
    // Each attempt passes on what mysqldump said.
    const auto e = erros();
    ASSERT_EQ(e.size(), 2u);
    for (const auto& registro : e)
        EXPECT_EQ(registro,
                  "mysqldump não concluiu o dump de base: terminou com o código 2: "
                  "mysqldump: Got error: 1045: Access denied");

    // A mysqldump that says a lot is heard out; the log keeps its beginning.
    ::setenv("FAKE_MODE", "noisy", 1);
    lumo::log::v0::clear_memory_records();
    EXPECT_FALSE(dump_database("h", "u", "p", "base", fake_ + "/base.sql", 3306));
    for (const auto& e : erros()) EXPECT_LT(e.size(), 5000u);

    // A program that cannot be started.
    ::setenv("PATH", fake_.toUtf8().constData(), 1);
    lumo::log::v0::clear_memory_records();
    EXPECT_FALSE(dump_database("h", "u", "p", "base", fake_ + "/base.sql", 3306));
    EXPECT_EQ(erros(), (std::vector<std::string>{"Impossível iniciar mysqldump", "Impossível iniciar mysqldump"}));
}

// A dump is whole only when mysqldump ends with status 0 and the file ends
// with its trailer; any other end is logged with the reason, the trailer's
// words elsewhere in the file notwithstanding, and tried once more.
TEST_F(BackupTest, ADumpIsWholeOnlyWhenMysqldumpEndsWellAndTheFileEndsWithItsTrailer) {
    struct Caso {
        const char* modo;
        std::string motivo;  // the reason logged on each attempt; empty: the dump is whole
    };
    const Caso casos[] = {
        {"ok", ""},
        {"semfim", "o arquivo não termina com a linha \"-- Dump completed\""},
        {"depois", "o arquivo não termina com a linha \"-- Dump completed\""},
        {"erro", "terminou com o código 2: mysqldump: Error 2013: Lost connection to server during query"},
        {"calado", "terminou com o código 2"},
        {"morto", "terminou de forma anormal"},
    };
    falso("ok");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.modo);
        ::setenv("FAKE_MODE", c.modo, 1);
        QFile::remove(fake_ + "/pids");
        lumo::log::v0::clear_memory_records();
        EXPECT_EQ(dump_database("h", "u", "p", "base", fake_ + "/base.sql", 3306), c.motivo.empty());
        EXPECT_EQ(execucoes(), c.motivo.empty() ? 1 : 2);
        const auto e = erros();
        EXPECT_EQ(e.size(), c.motivo.empty() ? 0u : 2u);
        for (const auto& registro : e) EXPECT_EQ(registro, "mysqldump não concluiu o dump de base: " + c.motivo);
    }
}

// The real mysqldump over a database it gives up part-way, whose first
// table holds the trailer's words: the scheduled backup is not made, each
// attempt is logged with mysqldump's own message, and the older archives,
// which only a backup made may retire, stay.
TEST_F(BackupTest, ADumpGivenUpPartWayMakesNoBackupAndRemovesNoArchive) {
    if (QTime::currentTime() < QTime(0, 1)) GTEST_SKIP() << "too close to midnight";
    const tovra::test::BaseDumpParcial base(main_db());
    ASSERT_TRUE(base.erro().empty()) << base.erro();
    const QString antigo = nome_arquivo(QDate::currentDate().addDays(-9), QTime(3, 0), false);
    escrever(destino_ + "/" + antigo, "o backup de nove dias atrás");
    configurar(horario_devido_agora(), base.nome());
    set_intervalo(std::chrono::milliseconds(50));
    start();
    const auto com = [](const std::string& trecho) {
        int n = 0;
        for (const auto& e : erros()) n += e.find(trecho) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(
        esperar([&] { return com("o dump do banco de dados falhou") + informacoes("feito com sucesso").size() > 0; },
                std::chrono::seconds(60)));
    stop();
    EXPECT_EQ(com("o dump do banco de dados falhou"), 1);
    EXPECT_EQ(arquivos(), QStringList{antigo});
    EXPECT_EQ(com("mysqldump não concluiu o dump de " + base.nome().toStdString() +
                  ": terminou com o código 2: mysqldump: Couldn't execute 'SHOW FIELDS FROM `c_vista`'"),
              2)
        << ::testing::PrintToString(erros());
}

TEST_F(BackupTest, ARealDumpIsPackedAndRestoresIntoAScratchDatabase) {
    exec(main_db(), "INSERT INTO grupo (codigo, nome) VALUES (1, 'Grupo ''um'''), (2, 'Ação \"dois\"')");
    const auto& pair = DatabasePair::instance();
    const QUrl url = pair.main_url();
    const QString dumps = temp_dir("tovra-dumps");
    for (const QString& nome : {pair.main_name(), pair.xml_name()}) {
        ASSERT_TRUE(dump_database(url.host(), url.userName(), url.password(), nome, dumps + "/" + nome,
                                  std::uint16_t(url.port())))
            << (erros().empty() ? "" : erros().front());
    }
    const QDateTime quando(QDate(2026, 12, 26), QTime(8, 5));
    QString motivo;
    ASSERT_EQ(pack_backup(destino_, dumps, quando, false, motivo), compactacao::feita) << motivo.toStdString();
    const QString nome = "tovra2612260805.zip";
    EXPECT_EQ(arquivos(), QStringList{nome});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(destino_ + "/" + nome).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Unpack with a reader that is not ours.
    const QString extraido = temp_dir("tovra-unpacked");
    QProcess unzip;
    unzip.start("/usr/bin/python3", {"-c", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                           "print('\\n'.join(sorted(z.namelist()))); z.extractall(sys.argv[2])",
                                     destino_ + "/" + nome, extraido});
    ASSERT_TRUE(unzip.waitForFinished(30000));
    ASSERT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardError().toStdString();
    QStringList esperado{pair.main_name(), pair.xml_name()};
    esperado.sort();
    EXPECT_EQ(QString::fromUtf8(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts), esperado);

    // Restore the main database into a scratch one and find the rows.
    const QString scratch = pair.main_name() + "_r";
    exec(main_db(), "DROP DATABASE IF EXISTS `" + scratch + "`");
    exec(main_db(), "CREATE DATABASE `" + scratch + "`");
    const QString defaults = extraido + "/cliente.cnf";
    escrever(defaults, "[client]\npassword=\"" + url.password().toUtf8().replace("\\", "\\\\").replace("\"", "\\\"") +
                           "\"\n");
    QProcess cliente;
    cliente.setStandardInputFile(extraido + "/" + pair.main_name());
    cliente.start("mariadb", {"--defaults-extra-file=" + defaults, "-h", url.host(), "-P",
                              QString::number(url.port()), "-u", url.userName(), scratch});
    ASSERT_TRUE(cliente.waitForFinished(60000));
    ASSERT_EQ(cliente.exitCode(), 0) << cliente.readAllStandardError().toStdString();
    EXPECT_EQ(scalar(main_db(), "SELECT GROUP_CONCAT(nome ORDER BY codigo SEPARATOR '|') FROM `" + scratch + "`.grupo"),
              QString::fromUtf8("Grupo 'um'|Ação \"dois\""));
    EXPECT_EQ(scalar(main_db(), "SELECT versao_bd FROM `" + scratch + "`.meta_informacoes"), "9");
    exec(main_db(), "DROP DATABASE `" + scratch + "`");
}

TEST_F(BackupTest, PackingFailsCleanly) {
    const QString dumps = temp_dir("tovra-dumps");
    escrever(dumps + "/base", "dump");
    const QDateTime quando(QDate(2026, 12, 26), QTime(8, 0));
    const std::pair<QString, QString> casos[] = {
        {"", "diretório de backup não configurado"},
        {destino_ + "/nao-existe", "No such file or directory"},
        {destino_, "diretório de origem inválido"},
    };
    for (const auto& [destino, motivo] : casos) {
        QString obtido;
        EXPECT_EQ(pack_backup(destino, destino == destino_ ? dumps + "/nao-existe" : dumps, quando, false, obtido),
                  compactacao::falhou);
        EXPECT_TRUE(obtido.contains(motivo)) << obtido.toStdString();
    }
    EXPECT_TRUE(arquivos().isEmpty()) << arquivos().join(' ').toStdString();
}

TEST_F(BackupTest, TheWorkerBacksUpEachListedTimeOnce) {
    if (QTime::currentTime() < QTime(0, 1)) GTEST_SKIP() << "too close to midnight";
    falso("ok");
    configurar("\"" + horario_devido_agora() + "25:00:00;;\"");
    set_intervalo(std::chrono::milliseconds(50));
    start();
    ASSERT_TRUE(esperar([&] { return arquivos().size() == 1; })) << arquivos().join(' ').toStdString();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ten more passes
    stop();
    EXPECT_EQ(execucoes(), 2);  // main and XML, once
    EXPECT_EQ(arquivos().size(), 1);
    EXPECT_TRUE(arquivos().front().startsWith("tovra" + QDate::currentDate().toString("ddMMyy")));
    // The entry that is no time is reported on every pass; nothing else is.
    ASSERT_GE(erros().size(), 2u);
    for (const auto& e : erros())
        EXPECT_NE(e.find("Horário inválido no arquivo de configuração do backup "), std::string::npos) << e;

    // A restart within the window finds the archive and does not make it again.
    const QByteArray antes = ler(destino_ + "/" + arquivos().front());
    lumo::log::v0::clear_memory_records();
    start();
    ASSERT_TRUE(esperar([&] { return !informacoes("já feito hoje").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop();
    EXPECT_EQ(execucoes(), 2);
    EXPECT_EQ(informacoes("já feito hoje").size(), 1u);
    ASSERT_EQ(arquivos().size(), 1);
    EXPECT_EQ(ler(destino_ + "/" + arquivos().front()), antes);
}

TEST_F(BackupTest, AnUnreadableOrMalformedScheduleIsAnErrorOnEveryPass) {
    falso("ok");
    struct Caso {
        const char* nome;
        std::function<void(const QString& arquivo)> preparar;
        std::string erro;
    };
    const auto conteudo = [](const QByteArray& texto) {
        return [texto](const QString& arquivo) { escrever(arquivo, texto); };
    };
    const Caso casos[] = {
        {"a folder in its place", [](const QString& arquivo) { QDir().mkpath(arquivo); },
         "backup.conf: o arquivo não pode ser lido"},
        {"a group without its bracket", conteudo("HORARIO=\"03:00:00;\"\n[quebrado\n"),
         "backup.conf: a linha 2 não está no formato INI"},
        {"a line without =", conteudo("; agenda\n\nHORARIO=\"03:00:00;\"\nDIRETORIO\n"),
         "backup.conf: a linha 4 não está no formato INI"},
        {"not a time", conteudo("HORARIO=\"3h00;\"\n"), "backup.conf: \"3h00\""},
        {"a list with commas", conteudo("HORARIO=03:00:00,12:00:00\n"), "backup.conf: \"03:00:00,12:00:00\""},
    };
    for (const auto& c : casos) {
        configurar(horario_devido_agora());
        const QString arquivo = config_ + "/backup.conf";
        QFile::remove(arquivo);
        c.preparar(arquivo);
        lumo::log::v0::clear_memory_records();
        set_intervalo(std::chrono::milliseconds(50));
        start();
        const auto vistos = [&] {
            int n = 0;
            for (const auto& e : erros()) n += e.find(c.erro) != std::string::npos;
            return n;
        };
        EXPECT_TRUE(esperar([&] { return vistos() >= 3; })) << c.nome;
        stop();
        EXPECT_EQ(vistos(), static_cast<int>(erros().size())) << c.nome;
        EXPECT_EQ(execucoes(), 0) << c.nome;
        QDir(arquivo).removeRecursively();
    }
}

TEST_F(BackupTest, EveryTimeOfAQuotedListIsBackedUp) {
    if (QTime::currentTime() < QTime(0, 3)) GTEST_SKIP() << "too close to midnight";
    falso("ok");
    // As the schedule request writes it: quoted, for an INI reader takes an
    // unquoted ";" for the start of a comment.
    const QTime agora = QTime::currentTime();
    configurar("\"" + agora.addSecs(-5).toString(Qt::TextDate) + ";" + agora.addSecs(-150).toString(Qt::TextDate) +
               ";\"");
    set_intervalo(std::chrono::milliseconds(50));
    start();
    ASSERT_TRUE(esperar([&] { return arquivos().size() == 2; })) << arquivos().join(' ').toStdString();
    stop();
    EXPECT_EQ(execucoes(), 4);
    EXPECT_TRUE(erros().empty()) << erros().front();
}

TEST_F(BackupTest, NoArchiveFromAFailedDump) {
    if (QTime::currentTime() < QTime(0, 1)) GTEST_SKIP() << "too close to midnight";
    falso("fail");
    configurar(horario_devido_agora());
    set_intervalo(std::chrono::milliseconds(50));
    start();
    ASSERT_TRUE(esperar([&] {
        for (const auto& e : erros())
            if (e.find("o dump do banco de dados falhou") != std::string::npos) return true;
        return false;
    }));
    stop();
    EXPECT_EQ(execucoes(), 2);  // two attempts at the main database, none at the XML one
    EXPECT_TRUE(arquivos().isEmpty()) << arquivos().join(' ').toStdString();
}

TEST_F(BackupTest, StopEndsARunningMysqldump) {
    if (QTime::currentTime() < QTime(0, 1)) GTEST_SKIP() << "too close to midnight";
    falso("sleep");
    configurar(horario_devido_agora());
    set_intervalo(std::chrono::milliseconds(50));
    start();
    ASSERT_TRUE(esperar([&] { return execucoes() == 1; }));
    const pid_t pid = ler(fake_ + "/pids").trimmed().toInt();
    const auto antes = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(60));
    EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
    EXPECT_EQ(execucoes(), 1);      // no second attempt after the stop
    EXPECT_TRUE(arquivos().isEmpty());
}

// A backup whose dumps end after midnight counts for the day of its listed
// time, in its archive's name and in the once-a-day rule alike: the next
// day's backup at that time is made.
TEST_F(BackupTest, ABackupThatEndsAfterMidnightCountsForTheDayOfItsTime) {
    falso("porta");
    const QDate dia(2026, 12, 26);
    Relogio relogio(QDateTime(dia, QTime(23, 58, 35)));
    configurar("\"23:58:30;\"");
    set_intervalo(std::chrono::milliseconds(50));
    start();
    ASSERT_TRUE(esperar([&] { return execucoes() == 1; }));
    relogio.ajustar(QDateTime(dia.addDays(1), QTime(0, 0, 31)));
    soltar();
    const auto feitos = [] { return informacoes("Backup das 23:58 feito com sucesso").size(); };
    ASSERT_TRUE(esperar([&] { return feitos() == 1; }));
    EXPECT_EQ(arquivos().join(' ').toStdString(), "tovra2612262358.zip");

    relogio.ajustar(QDateTime(dia.addDays(1), QTime(23, 58, 35)));
    EXPECT_TRUE(esperar([&] { return feitos() == 2 || !informacoes("já feito hoje").empty(); }));
    stop();
    EXPECT_EQ(informacoes("já feito hoje"), std::vector<std::string>{});
    EXPECT_EQ(arquivos().join(' ').toStdString(), "tovra2612262358.zip tovra2712262358.zip");
    EXPECT_EQ(execucoes(), 4);
}

// The real mysqldump gives the main database up (a view of a dropped
// table) at the listed time: the backup is tried again that day every five
// minutes, past the ten minutes of the time too, and is made once the
// database is mended; a time made is not made again.
TEST_F(BackupTest, ATimeNotMadeIsTriedAgainThatDayUntilItIsMade) {
    const tovra::test::BaseDumpParcial base(main_db());
    ASSERT_TRUE(base.erro().empty()) << base.erro();
    const QDate dia(2026, 12, 26);
    Relogio relogio(QDateTime(dia, QTime(18, 40, 5)));
    configurar("\"18:40:00;\"", base.nome());
    set_intervalo(std::chrono::milliseconds(50));
    const auto passagens = [&](int n) {
        const int lidas = relogio.leituras();
        return esperar([&] { return relogio.leituras() >= lidas + n; });
    };
    const auto feitos = [] { return informacoes("Backup das 18:40 feito com sucesso").size(); };
    start();
    // The attempt that failed announces the next, five minutes after it.
    const auto anunciadas = [] { return informacoes("Backup das 18:40 será tentado novamente às 18:45:05").size(); };
    ASSERT_TRUE(esperar([&] { return anunciadas() == 1; }, std::chrono::seconds(60)))
        << ::testing::PrintToString(erros());
    exec(main_db(), "CREATE TABLE `" + base.nome() + "`.b_item (id INT)");
    // Not before the interval is over.
    relogio.ajustar(QDateTime(dia, QTime(18, 45, 4)));
    ASSERT_TRUE(passagens(5));
    EXPECT_EQ(feitos(), 0u);
    EXPECT_EQ(com_erro("o dump do banco de dados falhou"), 1);

    relogio.ajustar(QDateTime(dia, QTime(18, 55, 0)));
    EXPECT_TRUE(esperar([&] { return feitos() == 1; }, std::chrono::seconds(60))) << ::testing::PrintToString(erros());
    relogio.ajustar(QDateTime(dia, QTime(23, 59, 0)));
    ASSERT_TRUE(passagens(5));
    stop();
    EXPECT_EQ(feitos(), 1u);
    EXPECT_EQ(arquivos().join(' ').toStdString(), "tovra2612261840.zip");
    EXPECT_EQ(anunciadas(), 1u) << ::testing::PrintToString(informacoes(""));
}

// The scheduled backup of two databases of one name holds both dumps, the
// XML database's under its name followed by "-xml".
TEST_F(BackupTest, AScheduledBackupOfTwoDatabasesOfOneNameHoldsBothDumps) {
    falso("ok");
    Relogio relogio(QDateTime(QDate(2026, 12, 26), QTime(10, 0, 5)));
    const QString nome = DatabasePair::instance().main_name();
    configurar("\"10:00:00;\"", {}, nome);
    set_intervalo(std::chrono::milliseconds(50));
    start();
    ASSERT_TRUE(esperar([&] { return !informacoes("Backup das 10:00 feito com sucesso").empty(); }))
        << ::testing::PrintToString(erros());
    stop();
    ASSERT_EQ(arquivos().join(' ').toStdString(), "tovra2612261000.zip");
    QProcess leitor;
    leitor.start("/usr/bin/python3", {"-c",
                                      "import sys, zipfile; "
                                      "print(' '.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))",
                                      destino_ + "/" + arquivos().front()});
    ASSERT_TRUE(leitor.waitForFinished(30000));
    EXPECT_EQ(leitor.readAllStandardOutput().trimmed().toStdString(), (nome + " " + nome + "-xml").toStdString());
}

// A packing that fails is logged with the archiver's reason: here the
// file-size limit of the process (RLIMIT_FSIZE) lets the dumps be written
// but not their archive.
TEST_F(BackupTest, APackingFailureIsLoggedWithItsReason) {
    falso("grande");
    Relogio relogio(QDateTime(QDate(2026, 12, 26), QTime(10, 0, 5)));
    configurar("\"10:00:00;\"");
    rlimit antes{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &antes), 0);
    rlimit limite = antes;
    limite.rlim_cur = 1000000;
    const auto sinal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limite), 0);
    set_intervalo(std::chrono::milliseconds(50));
    start();
    const bool visto = esperar([&] { return com_erro("Backup das 10:00 não executado") > 0; });
    stop();
    ::setrlimit(RLIMIT_FSIZE, &antes);
    std::signal(SIGXFSZ, sinal);
    ASSERT_TRUE(visto);
    EXPECT_EQ(com_erro("Backup das 10:00 não executado: não foi possível compactar os backups em " +
                       destino_.toStdString() + ": " + std::strerror(EFBIG)),
              1)
        << ::testing::PrintToString(erros());
    EXPECT_TRUE(arquivos().isEmpty()) << arquivos().join(' ').toStdString();
}

// A TMPDIR where the backup cannot make its folder: the record names the
// folder and why.
TEST_F(BackupTest, ATemporaryFolderNotMadeIsLoggedWithItsPathAndReason) {
    falso("ok");
    Relogio relogio(QDateTime(QDate(2026, 12, 26), QTime(10, 0, 5)));
    configurar("\"10:00:00;\"");
    // TMPDIR as it was, again when the test ends.
    struct Restaurar {
        QByteArray tmpdir = qgetenv("TMPDIR");
        ~Restaurar() {
            if (tmpdir.isNull())
                ::unsetenv("TMPDIR");
            else
                ::setenv("TMPDIR", tmpdir.constData(), 1);
        }
    } restaurar;
    const QString ocupada = temp_dir("tovra-backup-tmpdir");
    struct Caso {
        const char* nome;
        QString tmpdir;
        std::function<std::string(const QString& pasta)> motivo;  // prepares the case; the reason expected
    };
    const Caso casos[] = {
        {"a folder where nothing can be made", "/sys",
         [](const QString& pasta) {
             const int r = ::mkdir(QFile::encodeName(pasta).constData(), 0700);
             return std::string(r == 0 ? "" : std::strerror(errno));
         }},
        {"a file in the private folder's place", ocupada,
         [](const QString& pasta) {
             escrever(pasta, "x");
             return std::string("não é um diretório");
         }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        ::setenv("TMPDIR", c.tmpdir.toUtf8().constData(), 1);
        const QString pasta = tovra::app::nome_pasta_privada();
        const std::string motivo = c.motivo(pasta);
        ASSERT_FALSE(motivo.empty());
        lumo::log::v0::clear_memory_records();
        set_intervalo(std::chrono::milliseconds(50));
        start();
        const bool visto = esperar([&] { return com_erro("Backup das 10:00 não executado") > 0; });
        stop();
        EXPECT_TRUE(visto);
        EXPECT_EQ(com_erro("Backup das 10:00 não executado: não foi possível criar o diretório temporário " +
                           pasta.toStdString() + ": " + motivo),
                  1)
            << ::testing::PrintToString(erros());
    }
    EXPECT_EQ(execucoes(), 0);
}

// The clean-up at start takes what a killed backup left in the backups'
// folder (a working folder with its dump, a stray file), never the working
// folder of a backup under way, which holds its lock; a working folder
// goes with its backup.
TEST_F(BackupTest, TheCleanUpTakesLeftoversAndNeverABackupUnderWay) {
    auto viva = std::make_unique<PastaTrabalho>();
    ASSERT_TRUE(viva->valida());
    const QString caminho = viva->caminho();
    const QString base = QFileInfo(caminho).path();
    EXPECT_TRUE(base.endsWith("/backup")) << base.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(caminho).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    escrever(caminho + "/base", "dump em andamento");
    QDir().mkpath(base + "/morta");
    escrever(base + "/morta/base", "dump interrompido");
    escrever(base + "/morta/mysqldump-abc123.cnf", "[client]\npassword=\"x\"\n");
    escrever(base + "/solto", "x");

    EXPECT_EQ(remover_sobras(), 2);
    EXPECT_EQ(ler(caminho + "/base"), QByteArray("dump em andamento"));
    EXPECT_EQ(QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QFileInfo(caminho).fileName()});
    viva.reset();
    EXPECT_FALSE(QFileInfo::exists(caminho));
    EXPECT_EQ(remover_sobras(), 0);
}

// The partial archive of a killed backup in the backup directory goes at
// the clean-up only while no backup is under way, which may be writing it.
TEST_F(BackupTest, APartialArchiveGoesOnlyWhileNoBackupIsUnderWay) {
    configurar("");
    const QString parcial = destino_ + "/.tovra-Ab12Cd.tmp";
    escrever(parcial, "x");
    auto viva = std::make_unique<PastaTrabalho>();
    ASSERT_TRUE(viva->valida());
    EXPECT_EQ(remover_sobras(), 0);
    EXPECT_TRUE(QFile::exists(parcial));
    viva.reset();
    EXPECT_EQ(remover_sobras(), 1);
    EXPECT_FALSE(QFile::exists(parcial));
}

}  // namespace

namespace {

// The archiver behind the backups, read back by Python's own readers.
TEST(ZAZuv, PacksEveryFileOfTheFolderUnderItsRelativeName) {
    const QString origem = temp_dir("tovra-zazuv-origem");
    QDir().mkpath(origem + "/sub/dir");
    escrever(origem + "/a.sql", "primeiro");
    escrever(origem + "/sub/dir/b.sql", QByteArray(300000, 'x'));
    const QString destino = temp_dir("tovra-zazuv-destino");
    struct Caso {
        int tipo;
        const char* arquivo;
        const char* leitor;
    };
    const Caso casos[] = {
        {0, "/pacote.zip", "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                           "print(';'.join(f'{n}={len(z.read(n))}' for n in sorted(z.namelist())))"},
        {1, "/pacote.tar.gz", "import sys, tarfile; t = tarfile.open(sys.argv[1]); "
                              "print(';'.join(f'{m.name}={m.size}' for m in sorted(t.getmembers(), key=lambda m: m.name)))"},
    };
    for (const auto& c : casos) {
        TOVRA::ZAZuv::ZAZuv z;
        ASSERT_TRUE(z.inicializar(c.tipo));
        std::error_condition erro(0, std::generic_category());
        z.compactarParaArquivo(destino + c.arquivo, origem, erro);
        ASSERT_EQ(erro.value(), 0) << erro.message();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(destino + c.arquivo).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        QProcess leitor;
        leitor.start("/usr/bin/python3", {"-c", c.leitor, destino + c.arquivo});
        ASSERT_TRUE(leitor.waitForFinished(30000));
        EXPECT_EQ(leitor.readAllStandardOutput().trimmed(), QByteArray("a.sql=8;sub/dir/b.sql=300000")) << c.tipo;
    }
}

TEST(ZAZuv, FailuresLeaveNoArchive) {
    const QString destino = temp_dir("tovra-zazuv-falhas");
    TOVRA::ZAZuv::ZAZuv z;
    std::error_condition erro(0, std::generic_category());
    z.compactarParaArquivo(destino + "/x.zip", destino, erro);
    EXPECT_EQ(erro, TOVRA::ZAZuv::Errc::nao_inicializado);
    EXPECT_FALSE(z.inicializar(7));
    ASSERT_TRUE(z.inicializar(0));
    erro = std::error_condition(0, std::generic_category());
    z.compactarParaArquivo(destino + "/x.zip", destino + "/nada", erro);
    EXPECT_EQ(erro, TOVRA::ZAZuv::Errc::diretorio_invalido);
    erro = std::error_condition(0, std::generic_category());
    z.compactarParaArquivo(destino + "/nada/x.zip", destino, erro);
    EXPECT_EQ(erro, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(QDir(destino).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

}  // namespace
