// NFe.CartaCorrecao: the correction-letter service on the polling thread.
// The authority's answer comes back in the data fields on success and when
// it refused the letter or its batch (servico geral 13, which also fills
// erro); the protocol number travels as decimal digits.
#include <algorithm>
#include <cstdint>
#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/log/v0/log.h>

#include "app/grpc/conversao.h"
#include "app/grpc/nfe.h"
#include "app/logcategories.h"
#include "app/servico/cartacorrecao.h"
#include "app/servico/status.h"

namespace TOVRA::App::Grpc::Method::NFe {

bool CartaCorrecao::process() {
    if (finished_) return true;
    tovra::core::cnpj cnpj;
    if (!cnpj.set_cnpj(request_.cnpj())) {
        lumo::log::v0::error(tovra::app::log::categories::grpc_nfe_cartacorrecao, "Requisição com CNPJ inválido.")
            << lumo::log::v0::flush;
        response_.set_allocated_erro(erroCnpjInvalido().release());
        finish();
        return false;
    }

    tovra::app::servico::carta_correcao_entrada entrada;
    entrada.cnpj = cnpj;
    entrada.chave = request_.chave();
    entrada.data_evento = fromGrpcDateTime(request_.has_data_evento() ? &request_.data_evento() : nullptr);
    entrada.sequencia = static_cast<std::uint8_t>(std::min<std::uint32_t>(request_.sequencia(), 255));
    entrada.correcao = request_.correcao();
    entrada.email = request_.email();
    entrada.imprimir = request_.imprimir();
    if (!request_.impressora().empty()) entrada.impressora = request_.impressora();

    lumo::core::v0::result::stack stack;
    const auto resultado = tovra::app::servico::carta_correcao(entrada, stack);
    if (stack.has_failed()) {
        response_.set_allocated_erro(toGrpcErro(stack).release());
    } else {
        response_.clear_erro();
    }
    if (tovra::app::servico::status::receita_respondeu(stack)) {
        response_.set_motivo(resultado.motivo);
        response_.set_codigo_status(resultado.codigo_status);
        if (resultado.protocolo) response_.set_protocolo(std::to_string(resultado.protocolo.value()));
    }
    finish();
    return false;
}

}  // namespace TOVRA::App::Grpc::Method::NFe
