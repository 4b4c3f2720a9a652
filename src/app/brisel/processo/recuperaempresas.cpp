// Request 26: the registered name and e-mail of the asked companies. Every
// outcome is a list: unknown companies, and a failing database, give none.

#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/brisel/respostarecuperaempresas.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

void ProcessRecuperaEmpresas(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                             TOVRA::Network::Brisel::message::RequisicaoRecuperaEmpresas& request) {
    std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> empresas;
    if (!request.cnpjs.empty()) empresas = carregarInformacoesEmpresas(request.cnpjs);
    SendRespostaRecuperaEmpresas(stream, empresas);
}

}  // namespace TOVRA::App::Brisel
