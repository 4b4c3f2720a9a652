#include "app/versao.h"

#include <lumo/core/v0/version.h>
#include <lumo/erp/v0/version.h>

#include "app/log.h"

namespace tovra::app {

std::vector<std::string> banner_versao() {
    const std::string erp = lumo::erp::v0::get_version_string();
    return {
        "Servidor TOVRA 2.5.18",
        "Dependências:",
        format("    lumo-base....: {0}, {1}", std::string(lumo::core::v0::get_version_string()),
               "compilação: 0.3.1, repositório: release/0.3.1"),
        format("    lumo-erp.....: {0}, {1}", erp, "compilação: 0.5.0, repositório: release/0.5.0"),
    };
}

}  // namespace tovra::app
