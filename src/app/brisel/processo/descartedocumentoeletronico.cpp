// Request 6: discards a stored document through the discard service; runs
// on a worker thread, since the service asks the tax authority.
#include <tovra/network/brisel/message.h>

#include "app/brisel/processos.h"
#include "app/brisel/respostas.h"
#include "app/servico/descartardocumentoeletronico.h"
#include "app/status.h"

namespace TOVRA::App::Brisel {

void ProcessDescarteDocumentoEletronico(const StreamHandle& stream,
                                        const msg::RequisicaoDescarteDocumentoEletronico& request) {
    tovra::app::servico::descartar_documento_eletronico_entrada entrada;
    entrada.chave = request.chave.toStdString();
    lumo::core::v0::result::stack resultado;
    tovra::app::servico::descartar_documento_eletronico(entrada, resultado);
    if (resultado.has_failed()) {
        SendRespostaDescarteDocumentoEletronico(stream, 4, tovra::app::status::result_stack_message(resultado));
    } else {
        SendRespostaDescarteDocumentoEletronico(stream, 0, "");
    }
}

}  // namespace TOVRA::App::Brisel
