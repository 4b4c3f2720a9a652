// NFe.Inutilizar: the range handed to the voiding service on this polling
// thread. The tax authority's answer comes back in the data fields, also
// when it is a refusal (then together with `erro`, general code 13).

#include <string>

#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>

#include "app/grpc/conversao.h"
#include "app/grpc/nfe.h"
#include "app/logcategories.h"
#include "app/servico/inutilizacao.h"
#include "app/servico/status.h"

namespace TOVRA::App::Grpc::Method::NFe {

namespace servico = tovra::app::servico;

bool Inutilizacao::process() {
    if (finished_) return true;
    tovra::core::cnpj cnpj;
    if (!cnpj.set_cnpj(request_.cnpj())) {
        lumo::log::v0::error(tovra::app::log::categories::grpc_nfe_inutilizacao, "Requisição com CNPJ inválido.")
            << lumo::log::v0::flush;
        response_.set_allocated_erro(erroCnpjInvalido().release());
        finish();
        return false;
    }
    lumo::core::v0::result::stack stack;
    tovra::app::modelo_nota modelo{};
    if (!tovra::app::modelo_de_numero(request_.modelo(), modelo)) {
        // A model the service has no value for never reaches it.
        servico::status::push<servico::status::geral_result_category, 2>(stack);
        response_.set_allocated_erro(toGrpcErro(stack).release());
        finish();
        return false;
    }
    servico::inutilizacao_entrada entrada;
    entrada.justificativa = request_.justificativa();
    entrada.ano = request_.ano();
    entrada.serie = request_.serie();
    entrada.modelo = modelo;
    entrada.numero_inicial = request_.numero_inicial();
    entrada.numero_final = request_.numero_final();
    entrada.cnpj = cnpj;
    const auto resultado = servico::inutilizacao(entrada, stack);
    if (stack.has_failed()) response_.set_allocated_erro(toGrpcErro(stack).release());
    if (servico::status::receita_respondeu(stack)) {
        response_.set_motivo(resultado.motivo);
        response_.set_codigo_status(resultado.codigo_status);
        const auto& xml = resultado.xml_distribuicao;
        response_.set_xml(std::string(reinterpret_cast<const char*>(xml.data()), xml.size()));
        if (resultado.protocolo.has_value()) response_.set_protocolo(resultado.protocolo.value());
    }
    finish();
    return false;
}

}  // namespace TOVRA::App::Grpc::Method::NFe
