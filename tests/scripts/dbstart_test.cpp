// scripts/db-start and scripts/db-stop from a deep folder: a Unix socket's
// path has at most 107 bytes, so the server's socket must not lie in DIR;
// from a folder with a space, which the installer cannot take as it is;
// from a folder with a colon, which no --tmpdir may hold (MariaDB reads it
// as a list of folders); a server that does not start is reported with the
// end of its log; the PID file of a server that died is not trusted; and a
// folder moved while its server runs keeps that server, which no other
// folder takes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.h"

namespace {

struct Saida {
    int codigo = -1;
    std::string padrao, erro;
};

// Runs PROGRAMA with the environment of a new user: none of the test run's
// database or build settings, the password given.
Saida executar(const QString& programa, const QStringList& argumentos, const QString& porta = "",
               const std::vector<std::pair<QString, QString>>& extra = {}, const QString& pasta_trabalho = "") {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* n : {"TOVRA_DB_PORT", "TOVRA_DB_HOST", "TOVRA_DB_USER", "TOVRA_DB_PASSWORD", "TOVRA_DB_SOCKET",
                          "TOVRA_DB_DIR", "TOVRA_DB_START_TIMEOUT", "TOVRA_BUILD_DIR"})
        e.remove(n);
    e.insert("TOVRA_DB_PASSWORD", "senha-do-teste");
    if (!porta.isEmpty()) e.insert("TOVRA_DB_PORT", porta);
    for (const auto& [nome, valor] : extra) e.insert(nome, valor);
    QProcess p;
    p.setProcessEnvironment(e);
    if (!pasta_trabalho.isEmpty()) p.setWorkingDirectory(pasta_trabalho);
    p.start(programa, argumentos);
    p.waitForFinished(180000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
}

// Runs one of this tree's scripts on PASTA (from the folder pasta_trabalho when given).
Saida rodar(const std::string& script, const QString& pasta, const QString& porta = "",
            const std::vector<std::pair<QString, QString>>& extra = {}, const QString& pasta_trabalho = "") {
    return executar(QString::fromStdString(tovra::test::source_dir() + "/scripts/" + script), {pasta}, porta, extra,
                    pasta_trabalho);
}

// A port of 127.0.0.1 taken while this lives: a server given it ends at once.
struct PortaOcupada {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QString porta;

    PortaOcupada() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t tamanho = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &tamanho) == 0)
            porta = QString::number(ntohs(a.sin_port));
    }
    ~PortaOcupada() { ::close(fd); }
};

// The value of NAME once a shell has run db-start's output, as scripts/test
// does ("" when it is not set).
std::string valor(const std::string& saida, const std::string& nome) {
    QProcess bash;
    bash.start("bash", {"-c", "eval \"$1\" && printf %s \"${!2-}\"", "bash", QString::fromStdString(saida),
                        QString::fromStdString(nome)});
    bash.waitForFinished(30000);
    return bash.readAllStandardOutput().toStdString();
}

// A folder below BASE of 150 characters or more, deeper than a socket path
// may be; a BASE already that deep gets a short last name.
std::string abaixo_fundo(const std::string& base) {
    const std::size_t nome = base.size() + 1 < 150 ? 150 - base.size() - 1 : 1;
    return base + "/" + std::string(nome, 'p');
}

// A fresh folder deeper than a socket path may be, below TMPDIR (which a
// deep build folder makes deep already).
QString pasta_funda() { return QString::fromStdString(abaixo_fundo(tovra::test::make_temp_dir("tovra-dbstart"))); }

TEST(PastaFunda, IsBelowItsBaseAndAtLeast150DeepWhateverTheBase) {
    for (const std::size_t tamanho : {5u, 148u, 149u, 150u, 300u}) {
        const std::string base(tamanho, 'b');
        const std::string pasta = abaixo_fundo(base);
        EXPECT_EQ(pasta.substr(0, tamanho + 1), base + "/") << tamanho;
        EXPECT_GT(pasta.size(), tamanho + 1) << tamanho;
        EXPECT_GE(pasta.size(), 150u) << tamanho;
    }
}

// The state letter of process PID in /proc/PID/stat, '\0' when there is none.
char estado(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string linha;
    std::getline(stat, linha);
    const auto fim_do_nome = linha.rfind(')');  // the name may hold spaces
    return fim_do_nome == std::string::npos || fim_do_nome + 2 >= linha.size() ? '\0' : linha[fim_do_nome + 2];
}

// Whether PID runs: it exists and is no zombie.
bool roda(pid_t pid) { return estado(pid) != '\0' && estado(pid) != 'Z'; }

pid_t pid_em(const std::string& arquivo) {
    pid_t pid = 0;
    std::ifstream(arquivo) >> pid;
    return pid;
}

// What the query gives db-start's user, logged in through SOCKET ("" when
// nothing answers).
std::string consulta_em(const std::string& socket, const QString& consulta) {
    QProcess cliente;
    cliente.start("mariadb", {"--no-defaults", "--socket=" + QString::fromStdString(socket), "-utovra",
                              "-psenha-do-teste", "-N", "-e", consulta});
    cliente.waitForFinished(30000);
    return cliente.readAllStandardOutput().toStdString();
}

// Who db-start's user is, logged in through SOCKET ("" when nothing answers).
std::string usuario_em(const std::string& socket) { return consulta_em(socket, "SELECT CURRENT_USER()"); }

// The folder that holds SOCKET.
QString pasta_de(const std::string& socket) { return QString::fromStdString(socket.substr(0, socket.rfind('/'))); }

class DbStart : public ::testing::Test {
protected:
    // Every folder the test started a server in is stopped; a server that
    // db-stop did not stop is ended here.
    void TearDown() override {
        if (!pasta_.isEmpty()) rodar("db-stop", pasta_);
        for (const QString& p : outras_) rodar("db-stop", p);
        for (const pid_t s : servidores_) {
            if (roda(s)) ::kill(s, SIGTERM);
            for (int i = 0; i < 300 && roda(s); ++i) ::usleep(100000);
        }
    }

    // Starts a server in antes_ and moves that folder (mv) to depois_, the
    // folder the test stops at its end. Gives the server's PID and socket.
    pid_t iniciar_e_mover(std::string& socket) {
        const QString base = QString::fromStdString(tovra::test::make_temp_dir("tovra-dbstart"));
        antes_ = base + "/antes";
        depois_ = pasta_ = base + "/depois";
        const Saida s = rodar("db-start", antes_);
        EXPECT_EQ(s.codigo, 0) << s.erro;
        socket = valor(s.padrao, "TOVRA_DB_SOCKET");
        const pid_t servidor = pid_em(antes_.toStdString() + "/mariadbd.pid");
        servidores_.push_back(servidor);
        EXPECT_TRUE(QDir().rename(antes_, depois_));
        EXPECT_TRUE(roda(servidor));
        return servidor;
    }

    // Makes pasta_ BASE/db, its data installed already, and puts in BASE/bin
    // a mariadbd that runs the shell script CORPO: gives the PATH under which
    // db-start runs that one.
    QString servidor_falso(const QString& base, const QByteArray& corpo) {
        pasta_ = base + "/db";
        const QString bin = base + "/bin";
        EXPECT_TRUE(QDir().mkpath(bin));
        EXPECT_TRUE(QDir().mkpath(pasta_ + "/data/mysql"));
        QFile falso(bin + "/mariadbd");
        EXPECT_TRUE(falso.open(QIODevice::WriteOnly));
        falso.write(corpo);
        falso.close();
        EXPECT_TRUE(falso.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        return bin + ":" + qEnvironmentVariable("PATH");
    }

    QString pasta_, antes_, depois_;
    QStringList outras_;
    std::vector<pid_t> servidores_;
};

// A folder in which the server starts: deep, or with a space or a colon in
// its path.
struct Pasta {
    const char* nome;
    QString (*criar)();
};

void PrintTo(const Pasta& p, std::ostream* os) { *os << p.nome; }

QString pasta_com_espaco() {
    return QString::fromStdString(tovra::test::make_temp_dir("tovra-dbstart") + "/pasta com espaço");
}

QString pasta_com_dois_pontos() {
    return QString::fromStdString(tovra::test::make_temp_dir("tovra-dbstart") + "/pasta:com:dois-pontos");
}

class DbStartPasta : public DbStart, public ::testing::WithParamInterface<Pasta> {};

TEST_P(DbStartPasta, ServerAnswersOnItsSocketAndStopsClean) {
    pasta_ = GetParam().criar();
    const Saida inicio = rodar("db-start", pasta_);
    ASSERT_EQ(inicio.codigo, 0) << inicio.erro;
    const std::string socket = valor(inicio.padrao, "TOVRA_DB_SOCKET");
    ASSERT_FALSE(socket.empty()) << inicio.padrao;
    EXPECT_LT(socket.size(), 108u) << socket;
    EXPECT_EQ(valor(inicio.padrao, "TOVRA_DB_DIR"), pasta_.toStdString()) << inicio.padrao;

    // The user db-start made logs in through that socket.
    EXPECT_EQ(usuario_em(socket), "tovra@localhost\n");

    // A second db-start finds the server running and gives the same socket.
    const Saida de_novo = rodar("db-start", pasta_);
    EXPECT_EQ(de_novo.codigo, 0) << de_novo.erro;
    EXPECT_EQ(valor(de_novo.padrao, "TOVRA_DB_SOCKET"), socket);

    const pid_t servidor = pid_em(pasta_.toStdString() + "/mariadbd.pid");
    const Saida fim = rodar("db-stop", pasta_);
    EXPECT_EQ(fim.codigo, 0) << fim.erro;
    EXPECT_FALSE(roda(servidor));
    EXPECT_FALSE(QDir(pasta_de(socket)).exists()) << socket;
}

// The installer and the server keep their temporary files in the folder,
// not in the TMPDIR that other servers share: here TMPDIR names a folder
// that does not exist, in which neither could make one. A folder whose path
// holds a colon cannot be a --tmpdir (MariaDB reads it as a list of
// folders): they keep them in a private folder of /tmp instead (this
// user's, mode 0700, with no colon), which db-stop removes.
TEST_P(DbStartPasta, TheInstallerAndTheServerKeepTheirTemporaryFilesInTheFolder) {
    pasta_ = GetParam().criar();
    const Saida inicio = rodar("db-start", pasta_, "", {{"TMPDIR", "/nao-existe/tmp"}});
    ASSERT_EQ(inicio.codigo, 0) << inicio.erro;
    const std::string tmpdir = consulta_em(valor(inicio.padrao, "TOVRA_DB_SOCKET"), "SELECT @@tmpdir");
    if (!pasta_.contains(':')) {
        EXPECT_EQ(tmpdir, pasta_.toStdString() + "/tmp\n");
        return;
    }
    ASSERT_FALSE(tmpdir.empty());
    ASSERT_EQ(tmpdir.back(), '\n');
    const std::string privada = tmpdir.substr(0, tmpdir.size() - 1);
    EXPECT_EQ(privada.find(':'), std::string::npos) << privada;
    EXPECT_NE(privada, "/tmp");
    EXPECT_EQ(QFileInfo(QString::fromStdString(privada)).path(), "/tmp") << privada;
    struct stat st {};
    ASSERT_EQ(::lstat(privada.c_str(), &st), 0) << privada;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << privada;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << privada;
    EXPECT_EQ(st.st_uid, ::getuid()) << privada;

    const Saida fim = rodar("db-stop", pasta_);
    EXPECT_EQ(fim.codigo, 0) << fim.erro;
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(privada))) << privada;
}

INSTANTIATE_TEST_SUITE_P(Pastas, DbStartPasta,
                         ::testing::Values(Pasta{"Funda", pasta_funda}, Pasta{"ComEspaco", pasta_com_espaco},
                                           Pasta{"ComDoisPontos", pasta_com_dois_pontos}),
                         [](const ::testing::TestParamInfo<Pasta>& p) { return std::string(p.param.nome); });

// A folder moved (mv) while its server runs: the server's working folder
// follows it, its command line does not. db-stop where the folder is now
// stops it. A new folder at the old path would get the same socket, on
// which the moved server answers: db-start there says so and starts
// nothing, and db-stop there leaves that server alone.
TEST_F(DbStart, AMovedFolderKeepsItsServerWhichNoOtherFolderTakes) {
    std::string socket;
    const pid_t servidor = iniciar_e_mover(socket);
    outras_ << antes_;

    const Saida outra = rodar("db-start", antes_);
    EXPECT_EQ(outra.codigo, 1);
    EXPECT_EQ(outra.padrao, "");
    EXPECT_NE(outra.erro.find("db-start: " + socket + ", the socket of this folder's server, is taken by mariadbd " +
                              std::to_string(servidor) + ", with its data in " + depois_.toStdString() +
                              "/data; stop that server first\n"),
              std::string::npos)
        << outra.erro;
    const Saida parada_outra = rodar("db-stop", antes_);
    EXPECT_EQ(parada_outra.codigo, 0) << parada_outra.erro;
    EXPECT_TRUE(roda(servidor));
    EXPECT_EQ(usuario_em(socket), "tovra@localhost\n");

    const Saida parada = rodar("db-stop", depois_);
    EXPECT_EQ(parada.codigo, 0) << parada.erro;
    EXPECT_FALSE(roda(servidor));
    EXPECT_FALSE(QDir(pasta_de(socket)).exists()) << socket;
}

// db-start where a folder was moved to, its server running, starts that
// server again there: its socket, PID file and log then follow the folder.
TEST_F(DbStart, AMovedFolderStartsItsServerAgainWhereItIs) {
    std::string socket_antes;
    const pid_t servidor = iniciar_e_mover(socket_antes);

    const Saida s = rodar("db-start", depois_);
    ASSERT_EQ(s.codigo, 0) << s.erro;
    EXPECT_FALSE(roda(servidor));
    const pid_t novo = pid_em(depois_.toStdString() + "/mariadbd.pid");
    servidores_.push_back(novo);
    EXPECT_TRUE(roda(novo));
    const std::string socket = valor(s.padrao, "TOVRA_DB_SOCKET");
    EXPECT_EQ(usuario_em(socket), "tovra@localhost\n");
    EXPECT_FALSE(QDir(pasta_de(socket_antes)).exists()) << socket_antes;
    std::ifstream linha_de_comando("/proc/" + std::to_string(novo) + "/cmdline");
    const std::string argumentos((std::istreambuf_iterator<char>(linha_de_comando)), {});
    EXPECT_NE(argumentos.find(std::string("--datadir=") + depois_.toStdString() + "/data" + '\0'), std::string::npos);

    const Saida fim = rodar("db-stop", depois_);
    EXPECT_EQ(fim.codigo, 0) << fim.erro;
    EXPECT_FALSE(roda(novo));
    EXPECT_FALSE(QDir(pasta_de(socket)).exists()) << socket;
}

// A server that ends before answering (here its port is taken) is reported
// with the end of its log, which names the cause.
TEST_F(DbStart, AServerThatEndsIsReportedWithTheEndOfItsLog) {
    const PortaOcupada ocupada;
    ASSERT_FALSE(ocupada.porta.isEmpty());

    pasta_ = pasta_funda();
    const Saida s = rodar("db-start", pasta_, ocupada.porta);
    EXPECT_EQ(s.codigo, 1);
    EXPECT_EQ(s.padrao, "");
    const std::string log = pasta_.toStdString() + "/mariadbd.err";
    EXPECT_NE(s.erro.find("db-start: the server ended with status 1 before answering; see " + log + "\n"
                          "db-start: the last lines of " + log + ":\n"),
              std::string::npos)
        << s.erro;
    EXPECT_NE(s.erro.find("Address already in use"), std::string::npos) << s.erro;
}

// A server that does not answer in time (here a mariadbd first on PATH that
// writes a line to its log and never answers, given three seconds) is stopped:
// on SIGTERM, or with SIGKILL once it has ignored that for db-start's
// STOP_WAIT (10 s). The report shows the lines this start wrote to the log,
// not those of the servers before it.
TEST_F(DbStart, AServerThatDoesNotAnswerInTimeIsStoppedAndReportedWithItsLines) {
    const struct {
        const char* nome;
        const char* antes;  // what the fake runs first
    } casos[] = {{"ends on SIGTERM", ""}, {"ignores SIGTERM", "trap '' TERM\n"}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const QString path = servidor_falso(
            QString::fromStdString(tovra::test::make_temp_dir("tovra-dbstart")),
            QByteArray("#!/bin/sh\n") + c.antes +
                "for a in \"$@\"; do case $a in --log-error=*) log=${a#--log-error=} ;; esac; done\n"
                "echo \"linha desta partida\" >>\"$log\"\n"
                "echo $$ >\"$log.falso\"\n"
                "exec sleep 300\n");
        const std::string log = pasta_.toStdString() + "/mariadbd.err";
        std::ofstream(log) << "linha de um servidor anterior\n";

        const Saida s = rodar("db-start", pasta_, "", {{"PATH", path}, {"TOVRA_DB_START_TIMEOUT", "3"}});
        const pid_t servidor = pid_em(log + ".falso");
        EXPECT_EQ(s.codigo, 1) << s.erro;
        EXPECT_EQ(s.padrao, "");
        const std::string relato = "db-start: the server did not answer within 3 s; it was stopped; see " + log +
                                   "\ndb-start: the last lines of " + log + ":\n  linha desta partida\n";
        EXPECT_NE(s.erro.find(relato), std::string::npos) << s.erro;
        EXPECT_EQ(s.erro.find("linha de um servidor anterior"), std::string::npos) << s.erro;
        ASSERT_GT(servidor, 0) << s.erro;
        EXPECT_FALSE(roda(servidor));
        if (roda(servidor)) ::kill(servidor, SIGKILL);
    }
}

// TOVRA_DB_START_TIMEOUT is a whole number of seconds from 1, read as
// decimal; empty is the default, as unset. Any other value is refused,
// named, before anything starts: no server (here a mariadbd first on PATH
// that notes its start), no socket folder. The shell's own arithmetic took
// "abc" for a variable, "1.5" and "10s" for errors and "08" for a bad octal
// number, and ended after the server had started, leaving it running.
TEST_F(DbStart, ATimeoutThatIsNotAWholeNumberIsRefusedBeforeAnythingStarts) {
    const struct {
        const char* valor;
        const char* falso;  // how the fake server ends
        std::string relato;
        bool inicia;
    } casos[] = {
        {"1.5", "exit 7\n", "", false},
        {"10s", "exit 7\n", "", false},
        {"abc", "exit 7\n", "", false},
        {"-5", "exit 7\n", "", false},
        {"0", "exit 7\n", "", false},
        {" 5", "exit 7\n", "", false},
        {"9999999999", "exit 7\n", "", false},
        {"", "exit 7\n", "db-start: the server ended with status 7 before answering", true},
        {"0000000001", "exit 7\n", "db-start: the server ended with status 7 before answering", true},
        {"000", "exit 7\n", "", false},
        {"1000000000", "exit 7\n", "", false},
        {"08", "exec sleep 300\n", "db-start: the server did not answer within 8 s; it was stopped", true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string("\"") + c.valor + "\"");
        const QString base = QString::fromStdString(tovra::test::make_temp_dir("tovra-dbstart"));
        const std::string marca = base.toStdString() + "/iniciado";
        const QString path = servidor_falso(base,
                                            QByteArray("#!/bin/sh\necho $$ >\"") + marca.c_str() + "\"\n" + c.falso);

        const Saida s = rodar("db-start", pasta_, "", {{"PATH", path}, {"TOVRA_DB_START_TIMEOUT", c.valor}});
        const pid_t servidor = pid_em(marca);
        if (servidor > 0 && roda(servidor)) ::kill(servidor, SIGKILL);
        EXPECT_EQ(s.codigo, 1) << s.erro;
        EXPECT_EQ(s.padrao, "");
        EXPECT_EQ(servidor > 0, c.inicia) << s.erro;
        if (c.inicia) {
            EXPECT_NE(s.erro.find(c.relato), std::string::npos) << s.erro;
            continue;
        }
        EXPECT_EQ(s.erro, std::string("db-start: TOVRA_DB_START_TIMEOUT must be a whole number of seconds from 1 "
                                      "to 999999999, not \"") +
                              c.valor + "\"\n");
        EXPECT_FALSE(QFile::exists(pasta_ + "/socket"));
    }
}

// A relative TMPDIR names a folder of the one db-start was started in: the
// server's socket lies there, its path is kept absolute, and db-stop run
// from another folder removes that socket's folder and nothing of its own
// folder. A relative path a db-start of before kept in DIR/socket is read
// against no folder at all: db-stop removes nothing for it.
TEST_F(DbStart, ARelativeTmpdirIsTheStartingFoldersAndNoOtherFolderIsTouched) {
    const QString base = QString::fromStdString(tovra::test::make_temp_dir("tovra-dbstart"));
    // Short enough that a socket below it is taken (60 bytes at most).
    QTemporaryDir curta("/tmp/tovra-rel-XXXXXX");
    ASSERT_TRUE(curta.isValid());
    const QString inicio = curta.path(), outra = base + "/outra";
    ASSERT_TRUE(QDir().mkpath(inicio + "/tmp"));
    // A folder below the one db-stop runs in, of the relative name a socket
    // folder would have there: a decoy.
    const auto isca = [&](const QString& nome) {
        EXPECT_TRUE(QDir().mkpath(outra + "/" + nome));
        EXPECT_TRUE(QFile(outra + "/" + nome + "/guardado").open(QIODevice::WriteOnly));
        return outra + "/" + nome + "/guardado";
    };

    // A relative path kept in DIR/socket.
    const QString antiga = base + "/antiga", guardado_antiga = isca("tmp/tovra-db-0123456789ab");
    ASSERT_TRUE(QDir().mkpath(antiga));
    QFile arquivo(antiga + "/socket");
    ASSERT_TRUE(arquivo.open(QIODevice::WriteOnly));
    arquivo.write("tmp/tovra-db-0123456789ab/mariadbd.sock\n");
    arquivo.close();
    const Saida parada = rodar("db-stop", antiga, "", {}, outra);
    EXPECT_EQ(parada.codigo, 0) << parada.erro;
    EXPECT_TRUE(QFile::exists(guardado_antiga));
    EXPECT_FALSE(QFile::exists(antiga + "/socket"));

    // db-start with a relative TMPDIR, db-stop from another folder.
    pasta_ = base + "/db";
    const Saida s = rodar("db-start", pasta_, "", {{"TMPDIR", "tmp"}}, inicio);
    ASSERT_EQ(s.codigo, 0) << s.erro;
    const std::string socket = valor(s.padrao, "TOVRA_DB_SOCKET");
    const QString pasta_socket = pasta_de(socket);
    EXPECT_EQ(QFileInfo(pasta_socket).path(), inicio + "/tmp") << socket;
    EXPECT_EQ(usuario_em(socket), "tovra@localhost\n");
    const QString guardado = isca("tmp/" + QFileInfo(pasta_socket).fileName());
    const pid_t servidor = pid_em(pasta_.toStdString() + "/mariadbd.pid");
    const Saida fim = rodar("db-stop", pasta_, "", {{"TMPDIR", "tmp"}}, outra);
    EXPECT_EQ(fim.codigo, 0) << fim.erro;
    EXPECT_FALSE(roda(servidor));
    EXPECT_FALSE(QDir(pasta_socket).exists()) << socket;
    EXPECT_TRUE(QFile::exists(guardado));
}

// An installer that fails (here on a data folder with an InnoDB file of no
// install of its own) is reported with its error lines, which its log puts
// before a page of general advice.
TEST_F(DbStart, AnInstallerThatFailsIsReportedWithItsErrorLines) {
    pasta_ = pasta_funda();
    const QString dados = pasta_ + "/data";
    ASSERT_TRUE(QDir().mkpath(dados));
    std::ofstream(dados.toStdString() + "/ibdata1") << "nada";

    const Saida s = rodar("db-start", pasta_);
    EXPECT_EQ(s.codigo, 1);
    EXPECT_EQ(s.padrao, "");
    EXPECT_NE(s.erro.find("db-start: mariadb-install-db could not create the data folder " + dados.toStdString() +
                          "; see " + pasta_.toStdString() + "/install.log\n"),
              std::string::npos)
        << s.erro;
    EXPECT_NE(s.erro.find("[ERROR]"), std::string::npos) << s.erro;
}

// After a crash DIR/mariadbd.pid names a dead server, whose PID another
// process may have taken since, or which is still a zombie until its parent
// reaps it: db-start starts a new server, and db-stop signals neither.
TEST_F(DbStart, APidFileOfAServerThatDiedIsStale) {
    pasta_ = pasta_funda();
    const std::string arquivo_pid = pasta_.toStdString() + "/mariadbd.pid";
    QProcess sono;
    sono.start("sleep", {"300"});
    ASSERT_TRUE(sono.waitForStarted());
    const pid_t zumbi = ::fork();
    if (zumbi == 0) ::_exit(0);
    ASSERT_GT(zumbi, 0);
    while (estado(zumbi) != 'Z') ::usleep(10000);

    const struct {
        const char* nome;
        pid_t pid;
    } ocupantes[] = {{"a process that runs on", static_cast<pid_t>(sono.processId())}, {"a zombie", zumbi}};
    for (const auto& o : ocupantes) {
        SCOPED_TRACE(o.nome);
        const Saida antes = rodar("db-start", pasta_);
        ASSERT_EQ(antes.codigo, 0) << antes.erro;
        const pid_t servidor = pid_em(arquivo_pid);
        ASSERT_EQ(::kill(servidor, SIGKILL), 0);
        for (int i = 0; i < 300 && roda(servidor); ++i) ::usleep(100000);
        ASSERT_FALSE(roda(servidor));
        std::ofstream(arquivo_pid) << o.pid << '\n';
        const bool rodava = roda(o.pid);

        const Saida parada = rodar("db-stop", pasta_);
        EXPECT_EQ(parada.codigo, 0) << parada.erro;
        EXPECT_EQ(roda(o.pid), rodava);

        const Saida inicio = rodar("db-start", pasta_);
        EXPECT_EQ(inicio.codigo, 0) << inicio.erro;
        EXPECT_FALSE(valor(inicio.padrao, "TOVRA_DB_PORT").empty()) << inicio.padrao;
        EXPECT_NE(pid_em(arquivo_pid), o.pid);

        const Saida fim = rodar("db-stop", pasta_);
        EXPECT_EQ(fim.codigo, 0) << fim.erro;
        EXPECT_EQ(roda(o.pid), rodava);
    }
    ::waitpid(zumbi, nullptr, 0);
}

// scripts/test stops with db-start's message and status when the database
// does not start, before CTest, and keeps the log that message names. It
// runs here in a checkout of this tree's scripts, in a folder with a space,
// whose project has one test, which leaves a file behind.
TEST(TestRun, StopsBeforeCTestWhenTheDatabaseDoesNotStart) {
    const std::string raiz = tovra::test::make_temp_dir("tovra-test-run") + "/checkout com espaço";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(raiz)));
    ASSERT_TRUE(QFile::link(QString::fromStdString(tovra::test::source_dir() + "/scripts"),
                            QString::fromStdString(raiz + "/scripts")));
    std::ofstream(raiz + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.20)\n"
                                               "project(ensaio NONE)\n"
                                               "enable_testing()\n"
                                               "add_test(NAME rodou COMMAND ${CMAKE_COMMAND} -E touch "
                                               "${CMAKE_BINARY_DIR}/ctest-rodou)\n";
    const PortaOcupada ocupada;
    ASSERT_FALSE(ocupada.porta.isEmpty());

    const Saida s = executar(QString::fromStdString(raiz + "/scripts/test"), {}, ocupada.porta);
    EXPECT_EQ(s.codigo, 1) << s.padrao << s.erro;
    EXPECT_FALSE(QFile::exists(QString::fromStdString(raiz + "/build/ctest-rodou")));
    const std::string motivo = "db-start: the server ended with status 1 before answering; see ";
    const auto inicio = s.erro.find(motivo);
    ASSERT_NE(inicio, std::string::npos) << s.erro;
    const auto depois = inicio + motivo.size();
    const QString log = QString::fromStdString(s.erro.substr(depois, s.erro.find('\n', depois) - depois));

    // The run folder, mktemp's in /tmp, is the test's to remove now.
    QDir run = QFileInfo(log).dir();
    run.cdUp();
    EXPECT_TRUE(run.path().startsWith("/tmp/tovra-test-run-")) << log.toStdString();
    QFile arquivo(log);
    EXPECT_TRUE(arquivo.open(QIODevice::ReadOnly)) << log.toStdString();
    EXPECT_TRUE(arquivo.readAll().contains("Address already in use")) << log.toStdString();
    if (run.path().startsWith("/tmp/tovra-test-run-")) run.removeRecursively();
}

}  // namespace
