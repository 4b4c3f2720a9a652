#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

using namespace lumo::erp::v0::erfb::nfe::detail;

namespace {
core::v0::optional<std::uint32_t> u32(const xml::v0::element& e, const char* nome) {
    auto v = numero_opcional(e, {nome});
    if (!v || *v > 0xFFFFFFFFULL) return {};
    return static_cast<std::uint32_t>(*v);
}
}  // namespace

inutilizacao inutilizacao::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto raiz = raiz_esperada(documento, "retInutNFe", stack);
    return raiz ? from_xml(*raiz, stack) : inutilizacao();
}

inutilizacao inutilizacao::from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack) {
    auto e = elemento_esperado(elemento, "retInutNFe", stack);
    if (!e) return {};
    inutilizacao r;
    r.xml_ = documento_de(*e, stack);
    if (stack.has_failed()) return {};
    r.versao_ = atributo(*e, "versao") == "3.10" ? versao::v3_10 : versao::v4_00;
    auto inf = e->find_child("infInut");
    if (!inf) return r;
    core::v0::result::stack local;
    auto status = ler_codigo_status(*inf, local);
    if (!status) return r;  // kept, with status 0: not analysable
    r.codigo_status_ = *status;
    r.motivo_ = texto(*inf, {"xMotivo"});
    r.versao_aplicativo_ = texto(*inf, {"verAplic"});
    r.data_recebimento_ = ler_datetime(texto(*inf, {"dhRecbto"}));
    if (auto p = numero_opcional(*inf, {"nProt"})) r.protocolo_ = *p;
    modelo m;
    if (auto mod = numero_opcional(*inf, {"mod"}); mod && get_modelo_por_codigo(static_cast<int>(*mod), m)) r.modelo_ = m;
    r.ano_ = u32(*inf, "ano");
    r.serie_ = u32(*inf, "serie");
    r.numero_inicial_ = u32(*inf, "nNFIni");
    r.numero_final_ = u32(*inf, "nNFFin");
    if (auto c = numero_opcional(*inf, {"CNPJ"})) r.cnpj_ = *c;
    // The authority writes the IBGE code; an answer rebuilt from a company's
    // settings may carry the state's abbreviation instead.
    if (auto cuf = numero_opcional(*inf, {"cUF"})) {
        if (*cuf <= 0xFFFF) get_estado_por_codigo_ibge(static_cast<std::uint16_t>(*cuf), r.estado_);
    } else {
        std::string uf = texto(*inf, {"cUF"});
        core::v0::make_value(r.estado_, uf);
    }
    if (auto amb = numero_opcional(*inf, {"tpAmb"})) get_ambiente_por_tp_amb(static_cast<int>(*amb), r.ambiente_);
    return r;
}

xml::v0::element inutilizacao::get_xml() const { return raiz_ou(xml_, "retInutNFe"); }

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
