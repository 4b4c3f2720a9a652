// Request 17: a print service hands its connection to the print-service manager.
#include "app/brisel/processos.h"

#include <tovra/network/brisel/message.h>

#include "app/printermanager/printermanager.h"

namespace TOVRA::App::Brisel {

void ProcessConectarPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                                 const TOVRA::Network::Brisel::message::RequisicaoConectarPrintService& request) {
    tovra::app::printer_manager::instance().registrar(stream, request.cnpjs, request.impressoras,
                                                      request.receberImpressoes, request.receberEmails);
}

}  // namespace TOVRA::App::Brisel
