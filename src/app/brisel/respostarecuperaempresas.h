// The reply of the company list. Kept apart from respostas.h because it
// names the company-information record only by declaration, so that the
// process can include the company entity's header beside it.
#pragma once

#include <memory>
#include <vector>

#include <tovra/network/brisel/stream.h>

namespace TOVRA::Network::Brisel::data {
struct InformacoesEmpresa;
}

namespace TOVRA::App::Brisel {

// Sends RespostaRecuperaEmpresas with a copy of the list.
void SendRespostaRecuperaEmpresas(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                  const std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa>& empresas);

}  // namespace TOVRA::App::Brisel
