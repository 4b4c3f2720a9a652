#include "app/versaodocumento.h"

#include <lumo/core/v0/fatal.h>

namespace tovra::app {

lumo::erp::v0::erfb::nfe::versao to_versao_documento(versao_documento versao) {
    switch (versao) {
    case versao_documento::v3_10: return lumo::erp::v0::erfb::nfe::versao::v3_10;
    case versao_documento::v4_00: return lumo::erp::v0::erfb::nfe::versao::v4_00;
    }
    LUMO_UNREACHABLE();
}

}  // namespace tovra::app
