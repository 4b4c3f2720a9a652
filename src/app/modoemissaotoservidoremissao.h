// Which emission server a call to the tax authority addresses, from the
// company's emission mode, and how long the call may take, from the model.
// Free functions without state; any thread may call them.
#pragma once

#include <cstdint>

#include <lumo/erp/v0/erfb/nfe/servidor_emissao.h>

#include "app/entidade/tipos.h"
#include "app/modelonota.h"

namespace tovra::app {

// Modes 0 to 4 give the normal server, 5 (SVC-AN) gives svc_an and 6
// (SVC-RS) gives svc_rs. Any other value ends the process.
lumo::erp::v0::erfb::nfe::servidor_emissao modo_emissao_to_servidor_emissao(modo_emissao modo);

// Milliseconds: NF-e 120000; NFC-e TOVRA_TIMEOUT_RECEITA or 15000; any other model 0.
std::int64_t obter_timeout(modelo_nota modelo);
std::int64_t obter_timeout_nfe();
std::int64_t obter_timeout_nfce();

}  // namespace tovra::app
