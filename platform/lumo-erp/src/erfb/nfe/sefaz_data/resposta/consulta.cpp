#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/consulta.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

using namespace lumo::erp::v0::erfb::nfe::detail;

consulta consulta::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto raiz = raiz_esperada(documento, "retConsSitNFe", stack);
    return raiz ? from_xml(*raiz, stack) : consulta();
}

consulta consulta::from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack) {
    auto e = elemento_esperado(elemento, "retConsSitNFe", stack);
    if (!e) return {};
    consulta c;
    auto status = ler_codigo_status(*e, stack);
    if (!status) return {};
    c.codigo_status_ = *status;
    c.motivo_ = texto(*e, {"xMotivo"});
    chave_acesso chave;
    if (auto t = texto_opcional(*e, {"chNFe"}); t && core::v0::make_value(chave, *t) == core::v0::converter_done)
        c.chave_ = chave;
    if (auto prot = e->find_child("protNFe")) {
        c.protocolo_ = protocolo_nfe::from_xml(*prot, stack);
        if (stack.has_failed()) return {};
    }
    for (const auto& proc : e->get_child_elements("procEventoNFe")) {
        c.eventos_.push_back(distribuicao::evento::from_xml(proc, stack));
        if (stack.has_failed()) return {};
    }
    c.xml_ = documento_de(*e, stack);
    return stack.has_failed() ? consulta() : c;
}

xml::v0::element consulta::get_xml() const { return raiz_ou(xml_, "retConsSitNFe"); }

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
