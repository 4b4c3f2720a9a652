#include "erfb/nfe/servico/falhas.h"

#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>

namespace lumo::erp::v0::erfb::nfe::detail {

namespace {
core::v0::result::stack::item& item(core::v0::result::stack& stack, servico_result_category::codigo codigo) {
    return stack.push_item(servico_result_category::instance(), codigo);
}
// A piece of the authority's answer for a message argument: printable ASCII
// only (a cut multi-byte character or binary data would not be valid text).
std::string texto_imprimivel(const std::string& texto) {
    std::string s = texto.substr(0, 200);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return s;
}
}  // namespace

void falha_sem_webservice(core::v0::result::stack& stack, const std::string& uf, int ambiente, int modelo,
                          int servidor, const std::string& servico, const std::string& motivo) {
    auto& i = item(stack, servico_result_category::sem_webservice)
                  .set_argument("uf", uf)
                  .set_argument("tp_amb", std::to_string(ambiente))
                  .set_argument("modelo", std::to_string(modelo))
                  .set_argument("servidor", std::to_string(servidor))
                  .set_argument("servico", servico);
    if (!motivo.empty()) i.set_argument("motivo", motivo);
}

void falha_requisicao(core::v0::result::stack& stack, const std::string& detalhe) {
    item(stack, servico_result_category::requisicao).set_argument("detalhe", detalhe);
}

void falha_comunicacao(core::v0::result::stack& stack, int curl_code, const std::string& texto) {
    item(stack, servico_result_category::comunicacao)
        .set_argument("curl_code", std::to_string(curl_code))
        .set_argument("curl_message", texto);
}

void falha_timeout(core::v0::result::stack& stack, const std::string& texto) {
    item(stack, servico_result_category::timeout).set_argument("curl_message", texto);
}

// An authority that answers with an HTTP error or a SOAP Fault failed the
// exchange as a broken connection does: both are communication failures
// (the code that the front-ends report as such), told apart by their
// arguments.
void falha_http(core::v0::result::stack& stack, long status, const std::string& corpo) {
    item(stack, servico_result_category::comunicacao)
        .set_argument("http_status", std::to_string(status))
        .set_argument("corpo", texto_imprimivel(corpo));
}

void falha_soap_fault(core::v0::result::stack& stack, long status, const std::string& motivo) {
    item(stack, servico_result_category::comunicacao)
        .set_argument("http_status", std::to_string(status))
        .set_argument("soap_fault", texto_imprimivel(motivo));
}

void falha_resposta(core::v0::result::stack& stack, const std::string& detalhe) {
    item(stack, servico_result_category::resposta).set_argument("detalhe", detalhe);
}

void falha_certificado(core::v0::result::stack& stack) { item(stack, servico_result_category::certificado); }

}  // namespace lumo::erp::v0::erfb::nfe::detail
