// NFe.RecuperarXml: the stored XMLs of one document, read on this polling
// thread. A failure fills `erro` only; a success fills the situation and
// the three texts (an XML the document lacks goes out empty).
#include "app/grpc/nfe.h"

#include <optional>
#include <string>
#include <vector>

#include <lumo/log/v0/log.h>
#include <tovra/core/cnpj.h>

#include "app/grpc/conversao.h"
#include "app/grpc/detail/situacaodocumento.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/recuperarxml.h"
#include "app/status.h"

namespace TOVRA::App::Grpc::Method::NFe {

namespace servico = tovra::app::servico;

namespace {

std::string texto(const std::vector<std::uint8_t>& xml) { return std::string(xml.begin(), xml.end()); }

}  // namespace

bool RecuperarXml::process() {
    if (finished_) return true;
    const auto& categoria = tovra::app::log::categories::grpc_nfe_recuperarxml;
    tovra::core::cnpj cnpj;
    if (!cnpj.set_cnpj(request_.cnpj())) {
        lumo::log::v0::error(categoria, "Requisição com CNPJ inválido.") << lumo::log::v0::flush;
        response_.set_allocated_erro(erroCnpjInvalido().release());
        finish();
        return false;
    }
    servico::recuperar_xml_entrada entrada;
    entrada.chave = request_.chave();
    entrada.cnpj = cnpj;
    lumo::core::v0::result::stack stack;
    const auto resultado = servico::recuperar_xml(entrada, stack);
    const auto situacao = stack.has_failed() ? std::nullopt : toGrpcSituacao(resultado.situacao);
    if (stack.has_succeeded() && !situacao) {
        // The enumeration has no value for it: the XMLs go back unsent.
        const std::string mensagem = tovra::app::format("Situação {0} do documento {1} sem valor no GRPC",
                                                        resultado.situacao, entrada.chave);
        tovra::app::status::push_erro_interno(stack, std::string("Recuperar XML"), mensagem);
        tovra::app::log::log_result_stack_with_context(categoria, mensagem, stack, entrada.chave, cnpj);
    }
    if (stack.has_failed()) {
        response_.set_allocated_erro(toGrpcErro(stack).release());
    } else {
        response_.set_situacao(*situacao);
        response_.set_xml_autorizacao(texto(resultado.xml_autorizacao));
        response_.set_xml_cancelamento(texto(resultado.xml_cancelamento));
        response_.set_xml_carta_correcao(texto(resultado.xml_carta_correcao));
    }
    finish();
    return false;
}

}  // namespace TOVRA::App::Grpc::Method::NFe
