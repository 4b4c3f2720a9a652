// NFe.Cancelar: the cancellation service on the polling thread. The
// response's data fields are filled on success and when the authority
// refused the event or its batch (servico geral 13, which also fills erro).
#include <lumo/core/v0/result.h>
#include <lumo/log/v0/log.h>

#include "app/grpc/conversao.h"
#include "app/grpc/nfe.h"
#include "app/logcategories.h"
#include "app/servico/cancelar.h"
#include "app/servico/status.h"

namespace TOVRA::App::Grpc::Method::NFe {

// Runs the whole request in one pass: validate the CNPJ, build the input, call the service, map
// the result. Each working path ends in finish() and returns false; a call that finds finished_
// set returns true and leaves the response alone.
bool Cancelar::process() {
    if (finished_) return true;
    tovra::core::cnpj cnpj;
    if (!cnpj.set_cnpj(request_.cnpj())) {
        lumo::log::v0::error(tovra::app::log::categories::grpc_cancelar, "Requisição com CNPJ inválido.")
            << lumo::log::v0::flush;
        // The message takes ownership of the raw pointer, so release() must give it up or it would
        // be freed twice.
        response_.set_allocated_erro(erroCnpjInvalido().release());
        finish();
        return false;
    }

    tovra::app::servico::cancelar_entrada entrada;
    entrada.chave = request_.chave();
    entrada.justificativa = request_.justificativa();
    entrada.cnpj = cnpj;
    // An empty string counts as no substitute key, and the field of entrada then keeps its initial
    // state.
    if (!request_.chave_substituta().empty()) entrada.chave_substituta = request_.chave_substituta();

    lumo::core::v0::result::stack stack;
    const auto resultado = tovra::app::servico::cancelar(entrada, stack);
    if (stack.has_failed()) {
        response_.set_allocated_erro(toGrpcErro(stack).release());
    } else {
        response_.clear_erro();
    }
    // Tested apart from has_failed() because a refusal needs both erro and the data fields.
    if (tovra::app::servico::status::receita_respondeu(stack)) {
        response_.set_motivo(resultado.motivo);
        response_.set_codigo_status(resultado.codigo_status);
        const auto& xml = resultado.xml_distribuicao;
        // The explicit size copies the bytes whole, with no terminator needed.
        response_.set_xml(std::string(reinterpret_cast<const char*>(xml.data()), xml.size()));
        if (resultado.data) response_.set_allocated_data_evento(toGrpc(resultado.data.value()).release());
        if (resultado.protocolo) response_.set_protocolo(resultado.protocolo.value());
    }
    finish();
    return false;
}

}  // namespace TOVRA::App::Grpc::Method::NFe
