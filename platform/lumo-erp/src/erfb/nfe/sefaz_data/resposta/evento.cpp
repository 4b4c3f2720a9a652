#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

namespace util = lumo::erp::v0::erfb::nfe::detail;

bool detail::retorno_evento::ler(const xml::v0::element& elemento, core::v0::result::stack& stack) {
    auto e = util::elemento_esperado(elemento, "retEvento", stack);
    if (!e) return false;
    auto inf = e->find_child("infEvento");
    if (!inf) {
        util::campo_ausente(stack, "retEvento/infEvento");
        return false;
    }
    auto status = util::ler_codigo_status(*inf, stack);
    if (!status) return false;
    codigo_status_ = *status;
    motivo_ = util::texto(*inf, {"xMotivo"});
    data_registro_ = util::ler_datetime(util::texto(*inf, {"dhRegEvento"}));
    if (auto n = util::texto_opcional(*inf, {"nProt"})) {
        auto v = util::numero(*n);
        if (!v) {
            util::campo_invalido(stack, "nProt", *n);
            return false;
        }
        protocolo_ = *v;
    }
    if (auto c = util::texto_opcional(*inf, {"chNFe"})) {
        chave_acesso chave;
        if (core::v0::make_value(chave, *c) != core::v0::converter_done) {
            util::campo_invalido(stack, "chNFe", *c);
            return false;
        }
        chave_ = chave;
    }
    tipo_ = util::texto(*inf, {"tpEvento"});
    sequencia_ = static_cast<std::uint32_t>(util::numero_opcional(*inf, {"nSeqEvento"}).value_or(0));
    orgao_ = static_cast<unsigned short>(util::numero_opcional(*inf, {"cOrgao"}).value_or(0));
    versao_aplicativo_ = util::texto(*inf, {"verAplic"});
    xml_ = util::documento_de(*e, stack);
    return stack.has_succedded();
}

xml::v0::element detail::retorno_evento::get_xml() const { return util::raiz_ou(xml_, "retEvento"); }

namespace {
template <typename T>
T ler_documento(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto raiz = util::raiz_esperada(documento, "retEvento", stack);
    return raiz ? T::from_xml(*raiz, stack) : T();
}
}  // namespace

#define LUMO_RETORNO_EVENTO(T)                                                                    \
    T T::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {           \
        return ler_documento<T>(documento, stack);                                                \
    }                                                                                             \
    T T::from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack) {             \
        T r;                                                                                      \
        return r.ler(elemento, stack) ? r : T();                                                  \
    }

LUMO_RETORNO_EVENTO(cancelamento)
LUMO_RETORNO_EVENTO(carta_correcao)
LUMO_RETORNO_EVENTO(epec_nfe)

#undef LUMO_RETORNO_EVENTO

evento ler_evento(const xml::v0::element& elemento, const std::string& tipo_padrao, core::v0::result::stack& stack) {
    std::string tipo = util::texto(elemento, {"infEvento", "tpEvento"});
    if (tipo.empty()) tipo = tipo_padrao;
    if (tipo == "110110") return carta_correcao::from_xml(elemento, stack);
    if (tipo == "110140") return epec_nfe::from_xml(elemento, stack);
    return cancelamento::from_xml(elemento, stack);
}

lote_evento lote_evento::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto raiz = util::raiz_esperada(documento, "retEnvEvento", stack);
    return raiz ? from_xml(*raiz, {}, stack) : lote_evento();
}

lote_evento lote_evento::from_xml(const xml::v0::element& elemento, const std::vector<std::string>& tipos_enviados,
                                  core::v0::result::stack& stack) {
    auto e = util::elemento_esperado(elemento, "retEnvEvento", stack);
    if (!e) return {};
    lote_evento l;
    auto status = util::ler_codigo_status(*e, stack);
    if (!status) return {};
    l.codigo_status_ = *status;
    l.motivo_ = util::texto(*e, {"xMotivo"});
    l.id_lote_ = util::numero_opcional(*e, {"idLote"}).value_or(0);
    std::size_t i = 0;
    for (const auto& ret : e->get_child_elements("retEvento")) {
        std::string padrao = i < tipos_enviados.size() ? tipos_enviados[i] : std::string();
        l.eventos_.push_back(ler_evento(ret, padrao, stack));
        if (stack.has_failed()) return {};
        ++i;
    }
    l.xml_ = util::documento_de(*e, stack);
    return stack.has_failed() ? lote_evento() : l;
}

xml::v0::element lote_evento::get_xml() const { return util::raiz_ou(xml_, "retEnvEvento"); }

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
