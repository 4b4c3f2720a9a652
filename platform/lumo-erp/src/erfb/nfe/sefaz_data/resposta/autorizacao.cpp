#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

using namespace detail;

protocolo_nfe protocolo_nfe::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto e = raiz_esperada(documento, "protNFe", stack);
    return e ? from_xml(*e, stack) : protocolo_nfe();
}

protocolo_nfe protocolo_nfe::from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack) {
    auto e = elemento_esperado(elemento, "protNFe", stack);
    if (!e) return {};
    auto inf = e->find_child("infProt");
    if (!inf) {
        campo_ausente(stack, "protNFe/infProt");
        return {};
    }
    protocolo_nfe p;
    std::string chave = texto(*inf, {"chNFe"});
    if (core::v0::make_value(p.chave_, chave) != core::v0::converter_done) {
        campo_invalido(stack, "chNFe", chave);
        return {};
    }
    auto status = ler_codigo_status(*inf, stack);
    if (!status) return {};
    p.codigo_status_ = *status;
    p.motivo_ = texto(*inf, {"xMotivo"});
    if (auto n = texto_opcional(*inf, {"nProt"})) {
        auto valor = numero(*n);
        if (!valor) {
            campo_invalido(stack, "nProt", *n);
            return {};
        }
        p.protocolo_ = *valor;
    }
    p.data_recebimento_ = ler_datetime(texto(*inf, {"dhRecbto"}));
    p.digest_ = texto(*inf, {"digVal"});
    p.versao_aplicativo_ = texto(*inf, {"verAplic"});
    p.tp_amb_ = static_cast<int>(numero_opcional(*inf, {"tpAmb"}).value_or(0));
    p.xml_ = documento_de(*e, stack);
    return stack.has_failed() ? protocolo_nfe() : p;
}

xml::v0::element protocolo_nfe::get_xml() const { return raiz_ou(xml_, "protNFe"); }

lote_autorizacao lote_autorizacao::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto raiz = documento.get_root_element();
    if (!raiz) {
        raiz_esperada(documento, "retEnviNFe", stack);
        return {};
    }
    return from_xml(*raiz, stack);
}

lote_autorizacao lote_autorizacao::from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack) {
    core::v0::optional<xml::v0::element> e;
    if (elemento.get_local_name() == "retConsReciNFe" || elemento.get_local_name() == "retEnviNFe")
        e = elemento;
    else if (auto r = elemento.find_descendant("retEnviNFe"))
        e = r;
    else
        e = elemento_esperado(elemento, "retConsReciNFe", stack);
    if (!e) return {};
    lote_autorizacao l;
    auto status = ler_codigo_status(*e, stack);
    if (!status) return {};
    l.codigo_status_ = *status;
    l.motivo_ = texto(*e, {"xMotivo"});
    auto recibo = texto_opcional(*e, {"infRec", "nRec"});
    if (!recibo) recibo = texto_opcional(*e, {"nRec"});
    if (recibo && !recibo->empty()) {
        auto n = numero(*recibo);
        if (!n) {
            campo_invalido(stack, "nRec", *recibo);
            return {};
        }
        l.recibo_ = *n;
    }
    for (const auto& prot : e->get_child_elements("protNFe")) {
        l.protocolos_.push_back(protocolo_nfe::from_xml(prot, stack));
        if (stack.has_failed()) return {};
    }
    l.data_recebimento_ = ler_datetime(texto(*e, {"dhRecbto"}));
    l.codigo_uf_ = static_cast<std::uint16_t>(numero_opcional(*e, {"cUF"}).value_or(0));
    l.tp_amb_ = static_cast<int>(numero_opcional(*e, {"tpAmb"}).value_or(0));
    l.versao_aplicativo_ = texto(*e, {"verAplic"});
    l.xml_ = documento_de(*e, stack);
    return stack.has_failed() ? lote_autorizacao() : l;
}

xml::v0::element lote_autorizacao::get_xml() const { return raiz_ou(xml_, "retEnviNFe"); }

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
