// NFe.Descartar: the discard service on the polling thread. The key goes to
// the service as the client sent it; a response without `erro` means the
// document is gone.
#include <lumo/core/v0/result.h>

#include "app/grpc/conversao.h"
#include "app/grpc/nfe.h"
#include "app/servico/descartardocumentoeletronico.h"

namespace TOVRA::App::Grpc::Method::NFe {

bool Descartar::process() {
    if (finished_) return true;
    tovra::app::servico::descartar_documento_eletronico_entrada entrada;
    entrada.chave = request_.chave();
    lumo::core::v0::result::stack stack;
    tovra::app::servico::descartar_documento_eletronico(entrada, stack);
    if (stack.has_failed()) response_.set_allocated_erro(toGrpcErro(stack).release());
    finish();
    return false;
}

}  // namespace TOVRA::App::Grpc::Method::NFe
