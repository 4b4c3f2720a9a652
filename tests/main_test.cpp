// Runs the real executable as a process and checks its exit paths.
#include <gtest/gtest.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/paths.h"

namespace {

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

class EntryTest : public ::testing::Test {
protected:
    void write(const QString& name, const QByteArray& content) { daemon_.write_config(name, content); }

    // Runs program (default: the executable) with args; a bad timeout value
    // makes every run mode stop at its environment step, before any server.
    RunResult run(const QStringList& args, const QString& program = {},
            const std::vector<std::pair<QString, QString>>& env = {}) {
        daemon_.clear_env();
        daemon_.set_env("TOVRA_TIMEOUT_RECEITA", "bad");
        for (const auto& [k, v] : env) daemon_.set_env(k, v);
        daemon_.set_program(program);
        daemon_.set_working_dir(workdir_);
        const int code = daemon_.run(args, std::chrono::seconds(20));
        EXPECT_NE(code, -1) << "did not end in time";
        return {code, daemon_.out(), daemon_.log()};
    }

    tovra::test::Daemon daemon_;  // no tovra.conf: no run gets past the environment step
    const QString config_ = daemon_.config_dir();
    const QString binary_ = tovra::test::Daemon::executable();
    QString workdir_;  // the child's working directory; empty: the daemon's data folder
};

TEST_F(EntryTest, CommandLine) {
    struct Case {
        QStringList args;
        int code;
        std::string err;
        bool banner;
    };
    const Case cases[] = {
        {{"--version"}, 0, "", true},
        {{"--version", "--bogus"}, 0, "", true},
        {{"--daemon", "--version"}, 0, "", true},
        {{"--bogus", "--version"}, 1, "Argumento inválido: --bogus\n", false},
        {{""}, 1, "Argumento inválido: \n", false},
        {{"--DAEMON"}, 1, "Argumento inválido: --DAEMON\n", false},
        {{"--daemon", "-v"}, 1, "Argumento inválido: -v\n", false},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
        EXPECT_EQ(r.err, c.err) << c.args.join(' ').toStdString();
        if (c.banner) {
            EXPECT_EQ(r.out.rfind("Servidor TOVRA 2.5.18\nDependências:\n    lumo-base....: ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("compilação: 0.5.0, repositório: release/0.5.0\n"), std::string::npos);
            // Exactly the four lines, each version text taken at run time.
            EXPECT_TRUE(std::regex_match(r.out, std::regex("Servidor TOVRA 2\\.5\\.18\n"
                                                           "Dependências:\n"
                                                           "    lumo-base\\.\\.\\.\\.: [^,\n]+, compilação: 0\\.3\\.1, "
                                                           "repositório: release/0\\.3\\.1\n"
                                                           "    lumo-erp\\.\\.\\.\\.\\.: [^,\n]+, compilação: 0\\.5\\.0, "
                                                           "repositório: release/0\\.5\\.0\n")))
                << r.out;
        }
    }
}

TEST_F(EntryTest, BrokenLoggingExitsTwoNamingTheFileAndTheReason) {
    const QString sem_pasta = config_ + "/sem-pasta";
    struct Case {
        QByteArray content;  // empty: no log.json
        std::string reason;  // what the line after the first says, after the file's path
    };
    const Case cases[] = {
        {{}, ": Não foi possível ler o arquivo de configuração de log reason=\"No such file or directory\""},
        {"{broken", ": O arquivo de configuração de log não é um JSON válido reason=\""},
        {R"({"backends": ["nowhere"]})", ": Backend de log desconhecido backend=\"nowhere\""},
        {R"({"rules": {"tovra": "loud"}, "backends": ["console"]})",
         ": O arquivo de configuração de log possui estrutura inválida campo=\"rules.tovra\""},
        // A file backend in a folder that does not exist stops the start;
        // the folder is not created for it.
        {R"({"rules": {"tovra": "debug"}, "backends": ["file:)" + sem_pasta.toUtf8() + R"(/x.log"]})",
         ": Não foi possível abrir o backend de log backend=\"file:" + sem_pasta.toStdString() +
             "/x.log\" reason=\"a pasta " + sem_pasta.toStdString() + " não existe\""},
    };
    const std::string arquivo = (config_ + "/log.json").toStdString();
    for (const auto& c : cases) {
        if (c.content.isEmpty())
            QFile::remove(config_ + "/log.json");
        else
            write("log.json", c.content);
        RunResult r = run({});
        EXPECT_EQ(r.code, 2) << c.content.toStdString();
        EXPECT_EQ(r.err.rfind("Falha ao inicializar o sistema de log\n" + arquivo + c.reason, 0), 0u)
            << c.content.toStdString() << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(QFileInfo::exists(sem_pasta));
}

TEST_F(EntryTest, FailedStartupStepExitsOne) {
    RunResult r = run({});
    EXPECT_EQ(r.code, 1);
    // The console backend: level, category and text of every record.
    EXPECT_NE(r.err.find("[info] tovra: Servidor TOVRA 2.5.18\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[info] tovra:     lumo-erp.....: 0.5.0, compilação: 0.5.0, repositório: release/0.5.0\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[error] tovra: A variavel de ambiente TOVRA_TIMEOUT_RECEITA não possui um valor válido.\n"),
              std::string::npos)
        << r.err;
}

// A port variable that is not a port stops the service daemon before its
// first step, naming the variable and its value; a port, empty or unset
// lets it go on (here to the environment step, which the bad time-out
// stops).
TEST_F(EntryTest, APortVariableThatIsNoPortStopsTheStart) {
    const std::string passo = "[error] tovra: A variavel de ambiente TOVRA_TIMEOUT_RECEITA não possui um valor válido.";
    struct Case {
        const char* valor;
        bool valida;
    };
    const Case cases[] = {
        {"abc", false}, {"70000", false}, {"-1", false},   {"65536", false}, {" 80", false},
        {"80 ", false}, {"+80", false},   {"0x50", false}, {"1e3", false},   {"99999999999999999999", false},
        {"", true},     {"0", true},      {"65535", true}, {"050333", true}, {"000", true},
    };
    for (const char* variavel : {"TOVRA_PORTA_GRPC", "TOVRA_PORTA_BRISEL"}) {
        for (const auto& c : cases) {
            const std::string caso = std::string(variavel) + "=\"" + c.valor + "\"";
            RunResult r = run({}, {}, {{variavel, c.valor}});
            EXPECT_EQ(r.code, 1) << caso;
            const std::string recusa = std::string("[error] tovra: A variavel de ambiente ") + variavel +
                                       " não possui uma porta válida (de 0 a 65535): \"" + c.valor + "\"\n";
            EXPECT_EQ(r.err.find(recusa) != std::string::npos, !c.valida) << caso << "\n" << r.err;
            EXPECT_EQ(r.err.find(passo) != std::string::npos, c.valida) << caso << "\n" << r.err;
            EXPECT_EQ(r.err.find("Inicializando as dependencias...") != std::string::npos, c.valida) << caso;
        }
    }
    // Unset: the default port, and the start goes on.
    daemon_.clear_env();
    daemon_.unset_env("TOVRA_PORTA_GRPC");
    daemon_.unset_env("TOVRA_PORTA_BRISEL");
    daemon_.set_env("TOVRA_TIMEOUT_RECEITA", "bad");
    EXPECT_EQ(daemon_.run({}, std::chrono::seconds(20)), 1);
    EXPECT_NE(daemon_.log().find(passo), std::string::npos) << daemon_.log();
    EXPECT_EQ(daemon_.log().find("porta válida"), std::string::npos) << daemon_.log();
}

TEST_F(EntryTest, ConsoleRecordsCarryTheirNamedArguments) {
    // Past the environment step, a tovra.conf that does not parse stops start-up;
    // its record names the line.
    write("tovra.conf", "isto nao e uma linha valida\n");
    RunResult r = run({}, {}, {{"TOVRA_TIMEOUT_RECEITA", "15s"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[error] tovra: Erro ao ler o arquivo '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" linha=\"1\""), std::string::npos) << r.err;
}

TEST_F(EntryTest, ProgramNameSelectsTheMode) {
    const QString dir = QString::fromStdString(tovra::test::make_temp_dir("tovra-names"));
    struct Case {
        const char* name;
        bool canc;
    };
    const Case cases[] = {{"tovra-canc", true},   {"tovra", false},        {"tovra-canc2", false},
                          {"xtovra-canc", false}, {"TOVRA-CANC", false},   {"tovra-canc.sh", false}};
    for (const auto& c : cases) {
        const QString link = dir + "/" + c.name;
        ASSERT_TRUE(QFile::link(binary_, link));
        RunResult r = run({}, link);
        EXPECT_EQ(r.code, 1) << c.name;
        const bool canc = r.err.find("Modo de execução: daemon de cancelamento") != std::string::npos;
        const bool servico = r.err.find("Modo de execução: daemon de serviço") != std::string::npos;
        EXPECT_EQ(canc, c.canc) << c.name << "\n" << r.err;
        EXPECT_EQ(servico, !c.canc) << c.name;
    }
    // The name as given in argv[0], whatever file runs: bare, with a relative
    // folder, and a name that only ends in it.
    for (const auto& [argv0, canc] : {std::pair<const char*, bool>{"tovra-canc", true},
                                      {"sbin/tovra-canc", true},
                                      {"sbin/tovra-canc-old", false}}) {
        RunResult r = run({"-c", "exec -a \"$1\" \"$0\"", binary_, argv0}, "/bin/bash");
        EXPECT_EQ(r.code, 1) << argv0;
        EXPECT_EQ(r.err.find("Modo de execução: daemon de cancelamento") != std::string::npos, canc)
            << argv0 << "\n"
            << r.err;
    }
}

TEST_F(EntryTest, DaemonStaysInForegroundUnlessSysv) {
    for (const char* type : {static_cast<const char*>(nullptr), "", "SYSV", "systemd", " sysv", "sysv "}) {
        std::vector<std::pair<QString, QString>> env;
        if (type) env.emplace_back("TOVRA_DAEMON_TYPE", type);
        const std::string shown = type ? type : "(unset)";
        RunResult r = run({"--daemon"}, {}, env);
        EXPECT_EQ(r.code, 1) << shown;
        EXPECT_NE(r.err.find("Servidor TOVRA 2.5.18"), std::string::npos) << shown;
    }
    // Without --daemon the variable is not read at all.
    RunResult r = run({}, {}, {{"TOVRA_DAEMON_TYPE", "sysv"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Servidor TOVRA 2.5.18"), std::string::npos);
}

TEST_F(EntryTest, SysvDetaches) {
    // The detached process works in "/": a relative configuration folder is
    // resolved against the starting folder before the detach, or log.json
    // would not be found and the child would end unseen.
    const QFileInfo config(config_);
    for (const QString& dir : {config_, config.fileName()}) {
        const QString logfile = config_ + "/detached-" + QString::number(dir == config_) + ".log";
        write("log.json", QByteArray(R"({"rules": {"tovra": "debug"}, "backends": ["file:)") + logfile.toUtf8() + "\"]}");
        workdir_ = config.absolutePath();
        RunResult r = run({"--daemon", "--daemon"}, {}, {{"TOVRA_DAEMON_TYPE", "sysv"}, {"TOVRA_CONFIG_DIR", dir}});
        EXPECT_EQ(r.code, 0) << dir.toStdString();  // the foreground parent leaves at once
        EXPECT_EQ(r.err, "") << dir.toStdString();
        std::string content;
        for (int i = 0; i < 200 && content.find("não possui um valor válido") == std::string::npos; ++i) {
            QThread::msleep(50);
            QFile f(logfile);
            if (f.open(QIODevice::ReadOnly)) content = f.readAll().toStdString();
        }
        EXPECT_NE(content.find("Servidor TOVRA 2.5.18"), std::string::npos) << dir.toStdString();
        EXPECT_NE(content.find("TOVRA_TIMEOUT_RECEITA não possui um valor válido"), std::string::npos)
            << dir.toStdString();
    }
}

}  // namespace
