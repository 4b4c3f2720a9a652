#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::distribuicao {

using namespace lumo::erp::v0::erfb::nfe::detail;

namespace {

// <raiz xmlns=NF-e versao=...> + the two elements + </raiz>, loaded as a
// wrapper: its one level and one declaration do not count against the
// bounds of what it wraps, so that every document the load took can be
// given back in it.
xml::v0::document juntar(const char* raiz, const char* versao, const xml::v0::element& a, const xml::v0::element& b,
                         core::v0::result::stack& stack) {
    std::string s = std::string("<") + raiz + " xmlns=\"" + ns_nfe + "\" versao=\"" + versao + "\">" + para_texto(a) +
                    para_texto(b) + "</" + raiz + ">";
    return xml::v0::document::load_wrapped(core::v0::byte_array(s), stack);
}

std::string chave_texto(const core::v0::optional<chave_acesso>& c) { return c ? c->to_string() : ""; }

}  // namespace

autorizacao autorizacao::from_data(const requisicao::documento_fiscal& documento,
                                   const resposta::protocolo_nfe& protocolo, core::v0::result::stack& stack) {
    if (!documento.is_assinado()) {
        campo_ausente(stack, "NFe/Signature");
        return {};
    }
    if (documento.get_chave_acesso() != protocolo.get_chave_acesso()) {
        campo_invalido(stack, "protNFe/chNFe", protocolo.get_chave_acesso().to_string());
        return {};
    }
    autorizacao a;
    // The document's own layout: a 3.10 NFe inside an nfeProc labelled 4.00
    // would not validate against either schema.
    a.xml_ = juntar("nfeProc", get_texto_versao(documento.get_versao()), documento.get_xml(), protocolo.get_xml(),
                    stack);
    return stack.has_failed() ? autorizacao() : a;
}

autorizacao autorizacao::from_xml(const xml::v0::element& req, const xml::v0::element& resp,
                                  core::v0::result::stack& stack) {
    core::v0::result::stack local;
    xml::v0::document doc = documento_de(req, local);
    auto nfe = local.has_succedded() ? raiz_esperada(doc, "NFe", local) : core::v0::optional<xml::v0::element>();
    if (!nfe) {
        elemento_esperado(req, "NFe", stack);
        return {};
    }
    auto documento = requisicao::documento_fiscal::from_xml(documento_de(*nfe, stack), stack);
    if (stack.has_failed()) return {};
    auto protocolo = resposta::protocolo_nfe::from_xml(resp, stack);
    if (stack.has_failed()) return {};
    return from_data(documento, protocolo, stack);
}

xml::v0::element autorizacao::get_xml() const { return raiz_ou(xml_, "nfeProc"); }

evento evento::from_data(const requisicao::evento& req, const resposta::evento& resp, core::v0::result::stack& stack) {
    const auto& retorno = std::visit([](const auto& r) -> const resposta::detail::retorno_evento& { return r; }, resp);
    if (req.get_xml().get_local_name() != "evento" || req.get_chave_acesso().empty()) {
        campo_ausente(stack, "evento");
        return {};
    }
    if (retorno.get_chave_acesso() && *retorno.get_chave_acesso() != req.get_chave_acesso()) {
        campo_invalido(stack, "retEvento/chNFe", chave_texto(retorno.get_chave_acesso()));
        return {};
    }
    // An answer to another event type (a correction letter's beside a
    // cancellation) would make the pair say what did not happen.
    if (!retorno.get_tipo_evento().empty() && retorno.get_tipo_evento() != req.get_tipo_evento()) {
        campo_invalido(stack, "retEvento/tpEvento", retorno.get_tipo_evento());
        return {};
    }
    evento e;
    e.xml_ = juntar("procEventoNFe", "1.00", req.get_xml(), retorno.get_xml(), stack);
    return stack.has_failed() ? evento() : e;
}

evento evento::from_xml(const xml::v0::element& req, const xml::v0::element& resp, core::v0::result::stack& stack) {
    auto r = requisicao::evento::from_xml(req, stack);
    if (stack.has_failed()) return {};
    auto a = resposta::ler_evento(resp, r.get_tipo_evento(), stack);
    if (stack.has_failed()) return {};
    return from_data(r, a, stack);
}

evento evento::from_xml(const xml::v0::element& proc, core::v0::result::stack& stack) {
    auto req = proc.find_child("evento");
    auto resp = proc.find_child("retEvento");
    if (!req || !resp) {
        campo_ausente(stack, req ? "procEventoNFe/retEvento" : "procEventoNFe/evento");
        return {};
    }
    return from_xml(*req, *resp, stack);
}

requisicao::evento evento::get_requisicao(core::v0::result::stack& stack) const {
    if (xml_.is_empty()) {
        campo_ausente(stack, "procEventoNFe");
        return {};
    }
    return requisicao::evento::from_xml(get_xml(), stack);
}

resposta::evento evento::get_resposta(core::v0::result::stack& stack) const {
    auto ret = xml_.is_empty() ? core::v0::optional<xml::v0::element>() : get_xml().find_child("retEvento");
    if (!ret) {
        campo_ausente(stack, "procEventoNFe/retEvento");
        return {};
    }
    std::string tipo = texto(get_xml(), {"evento", "infEvento", "tpEvento"});
    return resposta::ler_evento(*ret, tipo, stack);
}

xml::v0::element evento::get_xml() const { return raiz_ou(xml_, "procEventoNFe"); }

inutilizacao inutilizacao::from_data(const requisicao::inutilizacao& req, const resposta::inutilizacao& resp,
                                     core::v0::result::stack& stack) {
    if (req.get_xml().get_local_name() != "inutNFe" || !req.get_xml().find_child("infInut")) {
        campo_ausente(stack, "inutNFe");
        return {};
    }
    if (resp.get_xml().get_local_name() != "retInutNFe" || !resp.get_xml().find_child("infInut")) {
        campo_ausente(stack, "retInutNFe");
        return {};
    }
    inutilizacao i;
    i.xml_ = juntar("ProcInutNFe", get_texto_versao(req.get_versao()), req.get_xml(), resp.get_xml(), stack);
    return stack.has_failed() ? inutilizacao() : i;
}

inutilizacao inutilizacao::from_xml(const xml::v0::element& req, const xml::v0::element& resp,
                                    core::v0::result::stack& stack) {
    auto r = requisicao::inutilizacao::from_xml(req, stack);
    if (stack.has_failed()) return {};
    auto a = resposta::inutilizacao::from_xml(resp, stack);
    if (stack.has_failed()) return {};
    return from_data(r, a, stack);
}

xml::v0::element inutilizacao::get_xml() const { return raiz_ou(xml_, "ProcInutNFe"); }

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::distribuicao
