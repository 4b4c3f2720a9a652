#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/consulta.h>

#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

using namespace detail;

consulta_recibo consulta_recibo::from_data(ambiente amb, versao versao_documento, std::uint64_t numero_recibo,
                                           estado uf, modelo mod) {
    consulta_recibo c;
    c.ambiente_ = amb;
    c.versao_ = versao_documento;
    c.recibo_ = numero_recibo;
    c.estado_ = uf;
    c.modelo_ = mod;
    return c;
}

std::string consulta_recibo::to_xml_string() const {
    return std::string("<consReciNFe xmlns=\"") + ns_nfe + "\" versao=\"4.00\">" +
           tag("tpAmb", std::to_string(get_codigo_tp_amb(ambiente_))) + tag("nRec", zeros(recibo_, 15)) +
           "</consReciNFe>";
}

consulta consulta::from_data(const chave_acesso& chave, versao versao_documento, ambiente amb) {
    consulta c;
    c.chave_ = chave;
    c.versao_ = versao_documento;
    c.ambiente_ = amb;
    return c;
}

std::string consulta::to_xml_string() const {
    return std::string("<consSitNFe xmlns=\"") + ns_nfe + "\" versao=\"4.00\">" +
           tag("tpAmb", std::to_string(get_codigo_tp_amb(ambiente_))) + tag("xServ", "CONSULTAR") +
           tag("chNFe", chave_.to_string()) + "</consSitNFe>";
}

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
