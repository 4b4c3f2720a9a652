// The company's layout version as the fiscal library's document version.
#pragma once

#include <lumo/erp/v0/erfb/nfe/versao.h>

#include "app/entidade/tipos.h"

namespace tovra::app {

// 0 gives 0 and 1 gives 1; any other value ends the process (contract violation).
lumo::erp::v0::erfb::nfe::versao to_versao_documento(versao_documento versao);

}  // namespace tovra::app
