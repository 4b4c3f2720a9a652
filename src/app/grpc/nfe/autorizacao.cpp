// NFe.Autorizar: the document XML as the client sent it, loaded and handed to
// the authorization service on this polling thread. The tax authority's
// answer comes back in the data fields whenever the service filled its
// result, also beside `erro`: a rejection (general code 4), or an
// authorized document whose distribution XML could not be built.

#include "app/grpc/nfe.h"

#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/log/v0/log.h>
#include <lumo/xml/v0/document.h>
#include <tovra/core/cnpj.h>

#include "app/grpc/conversao.h"
#include "app/grpc/detail/situacaodocumento.h"
#include "app/logcategories.h"
#include "app/servico/autorizacao.h"

namespace TOVRA::App::Grpc::Method::NFe {

namespace {

namespace servico = tovra::app::servico;

lumo::core::v0::optional<std::string> seInformado(const std::string& texto) {
    if (texto.empty()) return {};
    return lumo::core::v0::optional<std::string>(texto);
}

void preencher(m::RespostaAutorizacao& resposta, const servico::resultado_autorizacao& resultado) {
    resposta.set_motivo(resultado.motivo);
    resposta.set_codigo_status(resultado.codigo_status);
    if (const auto situacao = toGrpcSituacao(resultado.situacao)) resposta.set_situacao(*situacao);
    const auto& xml = resultado.xml_distribuicao;
    resposta.set_xml(std::string(reinterpret_cast<const char*>(xml.data()), xml.size()));
    if (resultado.qrcode.has_value()) resposta.set_qrcode(resultado.qrcode.value());
    if (resultado.data_recebimento.has_value())
        resposta.set_allocated_data(toGrpc(resultado.data_recebimento.value()).release());
    if (resultado.protocolo.has_value()) resposta.set_protocolo(resultado.protocolo.value());
}

}  // namespace

bool Autorizacao::process() {
    if (finished_) return true;
    tovra::core::cnpj cnpj;
    if (!cnpj.set_cnpj(request_.cnpj())) {
        lumo::log::v0::error(tovra::app::log::categories::grpc_nfe_autorizacao, "Requisição com CNPJ inválido.")
            << lumo::log::v0::flush;
        response_.set_allocated_erro(erroCnpjInvalido().release());
    } else {
        lumo::core::v0::result::stack stack;
        executar(stack);
    }
    finish();
    return false;
}

void Autorizacao::executar(lumo::core::v0::result::stack& stack) {
    servico::autorizacao_entrada entrada;
    tovra::core::cnpj cnpj;
    cnpj.set_cnpj(request_.cnpj());
    entrada.cnpj = cnpj;
    entrada.csc = seInformado(request_.csc());
    entrada.id_token = seInformado(request_.id_token());
    const std::string& xml = request_.xml();
    entrada.xml = lumo::xml::v0::document::load(lumo::core::v0::byte_array(xml.data(), xml.size()), stack);

    servico::resultado_autorizacao resultado;
    if (!stack.has_failed()) resultado = servico::autorizacao(entrada, stack);

    // A filled result goes back beside `erro`: a rejection with the
    // authority's answer, and an authorization whose distribution XML could
    // not be built with its situation, protocol and time (the XML empty).
    if (stack.has_failed()) response_.set_allocated_erro(toGrpcErro(stack).release());
    if (stack.has_succedded() || servico::resultado_preenchido(resultado)) preencher(response_, resultado);
}

}  // namespace TOVRA::App::Grpc::Method::NFe
