// NFe.Resolver: the resolution service on the polling thread. A failure
// answers `erro` alone; a success the data fields (date and protocol only
// when the result carries them).
#include <lumo/core/v0/result.h>
#include <lumo/log/v0/log.h>

#include "app/grpc/conversao.h"
#include "app/grpc/detail/situacaodocumento.h"
#include "app/grpc/nfe.h"
#include "app/logcategories.h"
#include "app/servico/resolver.h"
#include "app/status.h"

namespace TOVRA::App::Grpc::Method::NFe {

bool Resolver::process() {
    if (finished_) return true;
    tovra::core::cnpj cnpj;
    if (!cnpj.set_cnpj(request_.cnpj())) {
        lumo::log::v0::error(tovra::app::log::categories::grpc_nfe_resolver, "Requisição com CNPJ inválido.")
            << lumo::log::v0::flush;
        response_.set_allocated_erro(erroCnpjInvalido().release());
        finish();
        return false;
    }

    tovra::app::servico::resolver_documento_eletronico_entrada entrada;
    entrada.chave = request_.chave();
    entrada.cnpj = cnpj;
    lumo::core::v0::result::stack stack;
    const auto resultado = tovra::app::servico::resolver_documento_eletronico(entrada, stack);
    // A successful result always carries one of the eight flags; anything
    // else is reported as an internal error rather than as a situation.
    const auto situacao = stack.has_succedded() ? toGrpcSituacao(resultado.situacao) : std::nullopt;
    if (stack.has_succedded() && !situacao) {
        tovra::app::status::push_erro_interno(stack, std::string("Resolver documento"),
                                              std::string("Situação do documento sem valor no GRPC"));
    }
    if (stack.has_failed()) {
        response_.set_allocated_erro(toGrpcErro(stack).release());
        finish();
        return false;
    }
    response_.clear_erro();
    response_.set_motivo(resultado.motivo);
    response_.set_codigo_status(resultado.codigo_status);
    response_.set_situacao(situacao.value());
    if (resultado.data) response_.set_allocated_data(toGrpc(resultado.data.value()).release());
    if (resultado.protocolo) response_.set_protocolo(resultado.protocolo.value());
    finish();
    return false;
}

}  // namespace TOVRA::App::Grpc::Method::NFe
