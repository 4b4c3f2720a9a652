// Entry of the tovra executable: checks the command line, detaches when
// asked, sets up logging from "log.json" and runs the daemon that the
// program name selects ("tovra-canc": the cancellation daemon).
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/launcher/v0/launcher.h>
#include <lumo/log/v0/log.h>
#include <tovra/config/log.h>
#include <tovra/core/cnpj.h>
#include <tovra/util/util.h>

#include "app/daemons.h"
#include "app/log.h"
#include "app/memoria.h"
#include "app/sigterm.h"
#include "app/versao.h"

namespace {

// libcurl is bound at run time through this specification.
lumo::launcher::v0::curl::library_specification* const g_curl =
    &lumo::launcher::v0::curl::library_specification::create_static_instance();

bool g_log_inicializado = false;

// Why logging could not be set up, on standard error under the fixed first
// line: the file, then each failure with its details, newest first, e.g.
//   /etc/tovra/log.json: Não foi possível abrir o backend de log backend="file:/x/y.log" reason="..."
void mostrar_falha_log(const std::string& path, const lumo::core::v0::result::stack& stack) {
    std::string texto = "Falha ao inicializar o sistema de log\n";
    for (const auto& item : stack) {
        texto += path + ": " + item.get_message();
        for (const auto& argumento : item.get_argument_range()) {
            const std::string nome = argumento.get_name();
            if (nome == "path") continue;
            texto += " " + nome + "=\"" + argumento.get_value() + "\"";
        }
        texto += "\n";
    }
    std::fputs(texto.c_str(), stderr);
}

bool inicializar_log() {
    if (g_log_inicializado) return true;
    const std::string path = TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, "log.json").toUtf8().toStdString();
    lumo::core::v0::result::stack stack;
    const auto config = tovra::config::log::from_data(path, stack);
    if (stack.has_succedded()) {
        for (const auto& [name, rules] : config.get_rules()) lumo::log::v0::set_rules(name, rules);
        lumo::log::v0::initialize(config.get_backends(), stack);
    }
    if (stack.has_failed()) {
        mostrar_falha_log(path, stack);
        return false;
    }
    g_log_inicializado = true;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, and before any thread exists: SIGTERM and SIGINT
    // stay pending through start-up, which ends in order when one came, and
    // every thread inherits the block (app/sigterm.h).
    tovra::app::block_stop_signals();
    (void)g_curl;
    bool detach = false;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--version") == 0) {
                for (const auto& line : tovra::app::banner_versao()) std::printf("%s\n", line.c_str());
                return 0;
            }
            if (std::strcmp(argv[i], "--daemon") != 0) {
                std::fprintf(stderr, "Argumento inválido: %s\n", argv[i]);
                return 1;
            }
        }
        detach = true;
    }

    const char* slash = argc > 0 && argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    const std::string programa = slash ? slash + 1 : (argc > 0 && argv[0] ? argv[0] : "");

    // Relative locations must be resolved before the detach changes directory.
    TOVRA::Util::MakeEnvironmentPathsAbsolute();
    if (detach) {
        const char* tipo = std::getenv("TOVRA_DAEMON_TYPE");
        if (tipo && std::strcmp(tipo, "sysv") == 0 && !tovra::core::daemonize_for_sysv()) return 1;
    }

    // From here on this process does the work, detached or not.
    const bool devolve_memoria = tovra::app::memoria::devolver_memoria();

    if (!inicializar_log()) return 2;

    for (const auto& line : tovra::app::banner_versao())
        tovra::app::log::write(tovra::app::log::categories::root, lumo::log::v0::level::information, "{0}", line);

    if (!devolve_memoria)
        tovra::app::log::write(tovra::app::log::categories::root, lumo::log::v0::level::warning,
                               "A thread de fundo do alocador não iniciou: a memória liberada não será devolvida ao "
                               "sistema");

    const bool canc = programa == "tovra-canc";
    tovra::app::log::write(tovra::app::log::categories::root, lumo::log::v0::level::debug,
                           canc ? "Modo de execução: daemon de cancelamento" : "Modo de execução: daemon de serviço");
    const int rc = canc ? tovra::app::canc_service_main() : tovra::app::dfe_service_main();

    if (g_log_inicializado) {
        lumo::log::v0::finalize();
        g_log_inicializado = false;
    }
    return rc;
}
