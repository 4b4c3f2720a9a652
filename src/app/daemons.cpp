#include "app/daemons.h"

#include <lumo/core/v0/result.h>
#include <lumo/launcher/v0/launcher.h>

#include "app/log.h"
#include "app/variaveisambiente.h"

namespace tovra::app {

using log::categories::root;
using lumo::log::v0::level;

bool iniciar_dependencias() {
    log::write(root, level::information, "Inicializando as dependencias...");
    lumo::core::v0::result::stack stack;
    lumo::launcher::v0::global_initialize(stack);
    if (stack.has_failed()) {
        log::log_result_stack(root, "Erro ao inicializar as dependencias", stack);
        return false;
    }
    if (!load_proxy() || !load_variaveis_ambiente()) {
        lumo::launcher::v0::global_finalize();
        return false;
    }
    return true;
}

int dfe_service_main() {
    if (!iniciar_dependencias()) return 1;
    lumo::launcher::v0::global_finalize();
    log::write(root, level::information, "Até logo...");
    return 0;
}

int canc_service_main() {
    if (!iniciar_dependencias()) return 1;
    lumo::launcher::v0::global_finalize();
    log::write(root, level::information, "Até logo...");
    return 0;
}

}  // namespace tovra::app
