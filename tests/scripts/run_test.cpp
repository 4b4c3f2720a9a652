// scripts/run as a new user runs it: from a checkout that did not make the
// build (TOVRA_BUILD_DIR), with its own database server and local folder
// (TOVRA_LOCAL_DIR) and free ports, up to its ready line and back down on
// SIGTERM, also from a folder with a space; and stopping with the reason
// when the database server cannot start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.h"

namespace {

// Whether something accepts TCP connections on the loopback port.
bool aceita(int porta) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

int rodar(const QString& programa, const QStringList& argumentos) {
    QProcess p;
    p.start(programa, argumentos);
    p.waitForFinished(60000);
    return p.exitCode();
}

class ScriptRun : public ::testing::Test {
protected:
    void TearDown() override {
        if (script_.state() != QProcess::NotRunning) {
            script_.kill();
            script_.waitForFinished(10000);
        }
        if (!local_.isEmpty()) rodar(checkout_ + "/scripts/db-stop", {local_ + "/db"});
        for (const QString& db : outros_db_) rodar(checkout_ + "/scripts/db-stop", {db});
    }

    // Reads the script's output until it holds the pattern (true) or the
    // script ends or the time is up.
    bool esperar(const std::regex& padrao, std::smatch& achado, std::chrono::seconds limite) {
        const auto fim = std::chrono::steady_clock::now() + limite;
        for (;;) {
            saida_ += script_.readAll().toStdString();
            if (std::regex_search(saida_, achado, padrao)) return true;
            if (script_.state() == QProcess::NotRunning || std::chrono::steady_clock::now() > fim) return false;
            script_.waitForReadyRead(100);
        }
    }

    // Another checkout (the scripts and the schema, without a build of its
    // own) in a new temporary folder, below PASTA when given, with its local
    // folder beside it, deep enough that a socket in it would pass the 107
    // bytes a socket path may have.
    void copiar_checkout(const QString& pasta = "") {
        base_ = QString::fromStdString(tovra::test::make_temp_dir("tovra-scriptrun"));
        if (!pasta.isEmpty()) base_ += "/" + pasta;
        checkout_ = base_ + "/checkout";
        const QString fonte = QString::fromStdString(tovra::test::source_dir());
        ASSERT_EQ(rodar("mkdir", {"-p", checkout_}), 0);
        ASSERT_EQ(rodar("cp", {"-r", fonte + "/scripts", fonte + "/db", checkout_}), 0);
        local_ = base_ + "/" + QString(100, 'p') + "/local";
    }

    // The environment of a new user of that checkout: this build, its local
    // folder, free ports, none of the test run's own settings.
    QProcessEnvironment ambiente() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("TOVRA_BUILD_DIR", QString::fromStdString(tovra::test::binary_dir()));
        e.insert("TOVRA_LOCAL_DIR", local_);
        e.insert("TOVRA_PORTA_GRPC", "0");
        e.insert("TOVRA_PORTA_BRISEL", "0");
        for (const char* n : {"TOVRA_CONFIG_DIR", "TOVRA_DATA_DIR", "TOVRA_TIMEOUT_RECEITA", "TOVRA_DAEMON_TYPE",
                              "TOVRA_THREADS_COMUNICACAO_RECEITA", "TOVRA_DB_PORT", "TOVRA_DB_HOST", "TOVRA_DB_USER",
                              "TOVRA_DB_PASSWORD", "TOVRA_DB_SOCKET", "TOVRA_DB_DIR", "TOVRA_DB_START_TIMEOUT"})
            e.remove(n);
        return e;
    }

    void iniciar(const QProcessEnvironment& e) {
        script_.setProcessEnvironment(e);
        script_.setProcessChannelMode(QProcess::MergedChannels);
        script_.start("bash", {checkout_ + "/scripts/run"});
        ASSERT_TRUE(script_.waitForStarted(10000));
    }

    QString base_, checkout_, local_;
    QStringList outros_db_;  // other database folders the test started a server in
    QProcess script_;
    std::string saida_;
};

// The folder the checkout lies in: a plain one, or one with a space.
class ScriptRunPasta : public ScriptRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScriptRunPasta, RunsABuildOfAnotherCheckoutAndSaysWhenItIsReady) {
    ASSERT_NO_FATAL_FAILURE(copiar_checkout(GetParam()));
    ASSERT_NO_FATAL_FAILURE(iniciar(ambiente()));

    std::smatch pronto;
    ASSERT_TRUE(esperar(std::regex("run: ready: gRPC on port (\\d+), Brisel on port (\\d+); "
                                   "Ctrl-C here or kill -TERM (\\d+) stops the daemon\n"),
                        pronto, std::chrono::seconds(240)))
        << saida_;
    EXPECT_NE(saida_.find("run: using the build in " + tovra::test::binary_dir() + ", made from "),
              std::string::npos)
        << saida_;
    const int grpc = std::stoi(pronto[1]);
    const int brisel = std::stoi(pronto[2]);
    // The free ports the daemon took, as it logged them.
    EXPECT_NE(saida_.find("Servidor GRPC na porta " + std::to_string(grpc) + "\n"), std::string::npos) << saida_;
    EXPECT_NE(saida_.find("Servidor Brisel na porta " + std::to_string(brisel) + "\n"), std::string::npos) << saida_;
    EXPECT_TRUE(aceita(grpc));
    EXPECT_TRUE(aceita(brisel));
    EXPECT_EQ(std::stoll(pronto[3]), script_.processId());

    ::kill(pid_t(script_.processId()), SIGTERM);
    ASSERT_TRUE(script_.waitForFinished(60000)) << saida_;
    saida_ += script_.readAll().toStdString();
    EXPECT_EQ(script_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(script_.exitCode(), 0) << saida_;
    const auto ate_logo = saida_.find("Até logo...");
    EXPECT_NE(ate_logo, std::string::npos) << saida_;
    EXPECT_GT(saida_.find("run: the database server keeps running"), ate_logo) << saida_;

    // The command that last line gives, run as it is, stops the server.
    std::smatch parada;
    ASSERT_TRUE(std::regex_search(saida_, parada, std::regex("keeps running; (scripts/db-stop .*) stops it\n")))
        << saida_;
    const QString db = local_ + "/db";
    QFile arquivo_pid(db + "/mariadbd.pid");
    ASSERT_TRUE(arquivo_pid.open(QIODevice::ReadOnly));
    const pid_t servidor = arquivo_pid.readAll().trimmed().toInt();
    ASSERT_GT(servidor, 0);
    ASSERT_EQ(::kill(servidor, 0), 0);
    QProcess comando;
    comando.setWorkingDirectory(checkout_);
    comando.start("bash", {"-c", QString::fromStdString(parada[1])});
    ASSERT_TRUE(comando.waitForFinished(60000));
    EXPECT_EQ(comando.exitCode(), 0) << comando.readAllStandardError().toStdString();
    // Stopped: neither it nor its zombie has a working folder any more.
    EXPECT_FALSE(QFileInfo::exists("/proc/" + QString::number(servidor) + "/cwd"));
}

INSTANTIATE_TEST_SUITE_P(Pastas, ScriptRunPasta, ::testing::Values("", "com espaço"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(*p.param ? "ComEspaco" : "Simples");
                         });

// A database server that cannot start (here a mariadbd first on PATH that
// ends at once with status 3) stops the script there, with db-start's
// reason and the server's log, and not at the first use of a setting
// db-start never gave.
TEST_F(ScriptRun, StopsWithTheReasonWhenTheDatabaseServerDoesNotStart) {
    ASSERT_NO_FATAL_FAILURE(copiar_checkout());
    const QString bin = base_ + "/bin";
    ASSERT_EQ(rodar("mkdir", {bin}), 0);
    QFile falso(bin + "/mariadbd");
    ASSERT_TRUE(falso.open(QIODevice::WriteOnly));
    falso.write("#!/bin/sh\necho mariadbd: cannot start >&2\nexit 3\n");
    falso.close();
    ASSERT_TRUE(falso.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QProcessEnvironment e = ambiente();
    e.insert("PATH", bin + ":" + e.value("PATH"));
    ASSERT_NO_FATAL_FAILURE(iniciar(e));

    // Without waiting out db-start's bound for a server that answers late.
    ASSERT_TRUE(script_.waitForFinished(100000)) << saida_;
    saida_ += script_.readAll().toStdString();
    EXPECT_EQ(script_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(script_.exitCode(), 1) << saida_;
    const std::string db = local_.toStdString() + "/db";
    EXPECT_NE(saida_.find("db-start: the server ended with status 3 before answering; see " + db + "/mariadbd.err\n"),
              std::string::npos)
        << saida_;
    EXPECT_NE(saida_.find("run: the database server in " + db + " did not start; its log is " + db + "/mariadbd.err\n"),
              std::string::npos)
        << saida_;
    EXPECT_EQ(saida_.find("unbound variable"), std::string::npos) << saida_;
    EXPECT_EQ(saida_.find("run: creating database"), std::string::npos) << saida_;
}

// The last line names the log that holds db-start's reason, when there is
// one: the installer's when it failed, none when another folder's server
// holds the socket (a folder moved while its server ran, started again at
// its old path).
TEST_F(ScriptRun, NamesTheLogThatHoldsTheReasonTheDatabaseServerDidNotStart) {
    struct Caso {
        const char* nome;
        std::string motivo;  // db-start's line, past "db-start: "
        std::string fim;     // run's last line, past "did not start"
    };
    ASSERT_NO_FATAL_FAILURE(copiar_checkout());
    const std::string db = local_.toStdString() + "/db";
    const QString movida = local_ + "-movida";

    const std::vector<std::pair<Caso, std::function<void()>>> casos = {
        {{"installer",
          "mariadb-install-db could not create the data folder " + db + "/data; see " + db + "/install.log\n",
          "; its log is " + db + "/install.log\n"},
         [&] {
             // An InnoDB file of no install of its own.
             ASSERT_TRUE(QDir().mkpath(local_ + "/db/data"));
             std::ofstream(db + "/data/ibdata1") << "nada";
         }},
        {{"socket taken", ", the socket of this folder's server, is taken by mariadbd ",
          ", for the reason db-start gives above\n"},
         [&] {
             QProcess inicio;
             inicio.setProcessEnvironment(ambiente());
             inicio.start(checkout_ + "/scripts/db-start", {local_ + "/db"});
             ASSERT_TRUE(inicio.waitForFinished(180000));
             ASSERT_EQ(inicio.exitCode(), 0) << inicio.readAllStandardError().toStdString();
             outros_db_ << movida + "/db";
             ASSERT_TRUE(QDir().rename(local_, movida));
         }},
    };
    for (const auto& [c, preparar] : casos) {
        SCOPED_TRACE(c.nome);
        QDir(local_).removeRecursively();
        saida_.clear();
        ASSERT_NO_FATAL_FAILURE(preparar());
        ASSERT_NO_FATAL_FAILURE(iniciar(ambiente()));
        ASSERT_TRUE(script_.waitForFinished(200000)) << saida_;
        saida_ += script_.readAll().toStdString();
        EXPECT_EQ(script_.exitCode(), 1) << saida_;
        EXPECT_NE(saida_.find(c.motivo), std::string::npos) << saida_;
        const std::string fim = "run: the database server in " + db + " did not start" + c.fim;
        EXPECT_EQ(saida_.size() >= fim.size() ? saida_.substr(saida_.size() - fim.size()) : saida_, fim);
        EXPECT_EQ(saida_.find("mariadbd.err"), std::string::npos) << saida_;
    }
}

// Writes an executable file.
void escrever_executavel(const QString& caminho, const QByteArray& conteudo) {
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << caminho.toStdString();
    f.write(conteudo);
    f.close();
    ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// A printf that writes late, as one the scheduler holds back: a shell
// function in the environment, which every bash script started takes.
constexpr const char* kPrintfLento = "() {  sleep 0.1; builtin printf \"$@\"\n}";

// The environment of ambiente() with a build of another checkout whose
// daemon notes its start (a line with its TMPDIR in arquivo) and ends, and
// a cmake first on PATH that builds nothing.
QProcessEnvironment build_falsa(const QProcessEnvironment& base_env, const QString& base, const QString& arquivo) {
    const QString build = base + "/build", bin = base + "/bin";
    EXPECT_TRUE(QDir().mkpath(build + "/src"));
    EXPECT_TRUE(QDir().mkpath(bin));
    QFile cache(build + "/CMakeCache.txt");
    EXPECT_TRUE(cache.open(QIODevice::WriteOnly));
    cache.write(("CMAKE_HOME_DIRECTORY:INTERNAL=" + base + "/outro\n").toUtf8());
    cache.close();
    escrever_executavel(build + "/src/tovra", ("#!/bin/sh\necho \"$TMPDIR\" >>\"" + arquivo + "\"\n").toUtf8());
    escrever_executavel(bin + "/cmake", "#!/bin/sh\nexit 0\n");
    QProcessEnvironment e = base_env;
    e.insert("TOVRA_BUILD_DIR", build);
    e.insert("PATH", bin + ":" + e.value("PATH"));
    return e;
}

// Re-runs over one local folder keep the configuration and start the
// daemon every time. The configuration's writer returned without reading
// its input once the file was there, so the command piped into it could
// die of SIGPIPE, which ended the script (pipefail) with 141, without a
// word and without a daemon: a printf that writes late made that happen on
// every re-run. Here the build is another checkout's whose daemon notes its
// start and ends, made by a cmake that builds nothing.
TEST_F(ScriptRun, EveryRerunStartsTheDaemon) {
    ASSERT_NO_FATAL_FAILURE(copiar_checkout());
    const QString inicios = base_ + "/inicios";
    QProcessEnvironment e;
    ASSERT_NO_FATAL_FAILURE(e = build_falsa(ambiente(), base_, inicios));
    e.insert("BASH_FUNC_printf%%", kPrintfLento);
    for (int vez = 1; vez <= 3; ++vez) {
        SCOPED_TRACE(vez);
        saida_.clear();
        ASSERT_NO_FATAL_FAILURE(iniciar(e));
        ASSERT_TRUE(script_.waitForFinished(180000)) << saida_;
        saida_ += script_.readAll().toStdString();
        EXPECT_EQ(script_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(script_.exitCode(), 0) << saida_;
        QFile f(inicios);
        EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0, vez) << saida_;
        EXPECT_NE(saida_.find("run: the database server keeps running"), std::string::npos) << saida_;
    }
    QFile regras(local_ + "/config/canc_timer.json");
    ASSERT_TRUE(regras.open(QIODevice::ReadOnly));
    EXPECT_EQ(regras.readAll().trimmed(), "[]");
}

// A relative TMPDIR names a folder of the one scripts/run was started in,
// which it leaves for the checkout's: the database server's socket lies
// there and the daemon gets that folder. Read against the checkout, where
// no such folder was, it made the database installer fail.
TEST_F(ScriptRun, ARelativeTmpdirIsAFolderOfTheStartingOne) {
    ASSERT_NO_FATAL_FAILURE(copiar_checkout());
    // Short enough that the socket is put below it (60 bytes at most).
    QTemporaryDir curta("/tmp/tovra-rel-XXXXXX");
    ASSERT_TRUE(curta.isValid());
    const QString inicio = curta.path(), inicios = base_ + "/inicios";
    ASSERT_TRUE(QDir().mkpath(inicio + "/tmp"));
    QProcessEnvironment e;
    ASSERT_NO_FATAL_FAILURE(e = build_falsa(ambiente(), base_, inicios));
    e.insert("TMPDIR", "tmp");
    script_.setWorkingDirectory(inicio);
    ASSERT_NO_FATAL_FAILURE(iniciar(e));
    ASSERT_TRUE(script_.waitForFinished(180000)) << saida_;
    saida_ += script_.readAll().toStdString();
    EXPECT_EQ(script_.exitCode(), 0) << saida_;
    QFile daemon(inicios), socket(local_ + "/db/socket");
    EXPECT_EQ(daemon.open(QIODevice::ReadOnly) ? daemon.readAll() : QByteArray(), (inicio + "/tmp\n").toUtf8());
    EXPECT_TRUE(socket.open(QIODevice::ReadOnly) && socket.readAll().startsWith((inicio + "/tmp/tovra-db-").toUtf8()))
        << saida_;
}

}  // namespace
