// Fuzz target of the note a client hands to Autorizar (and to Brisel 13 and
// 15): the load, the wrapping of a bare infNFe, the reading, the NFC-e
// QR code and key-query address, and the signature. Whatever is accepted
// and signed must save, load again, read the same and carry a signature
// that verifies; nothing may crash, leak or read out of bounds.

#include <cstddef>
#include <cstdint>

#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/xml/v0/xml.h>

#include "comum.h"

namespace {

namespace lx = lumo::xml::v0;
using lumo::core::v0::result::stack;
using lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal;

// As the authorization service does: a bare infNFe goes inside an NFe of the
// NF-e namespace, anything else is read as it came.
lx::document envelopar(const lx::document& xml) {
    const auto raiz = xml.get_root_element();
    if (!raiz || raiz->get_name() != "infNFe") return xml;
    stack s;
    lx::document documento;
    lx::element nfe("NFe");
    nfe.append_namespace(lx::namespace_id("", "http://www.portalfiscal.inf.br/nfe"), s);
    nfe.append_node(raiz.value(), s);
    documento.append_node(nfe, s);
    return documento;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tovra::fuzz::aquecer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    stack s;
    const lx::document carregado = lx::document::load(lumo::core::v0::byte_array(data, size), s);
    if (s.has_failed()) return 0;
    documento_fiscal documento = documento_fiscal::from_xml(envelopar(carregado), s);
    if (s.has_failed()) return 0;
    const bool nfce = documento.get_modelo() == lumo::erp::v0::erfb::modelo::nfce &&
                      documento.get_versao() == lumo::erp::v0::erfb::nfe::versao::v4_00;
    if (nfce && !documento.get_url_chave()) documento.adicionar_url_chave(s);
    if (nfce && !s.has_failed() && !documento.get_qrcode_value())
        documento.gerar_qrcode(std::string("000001"), std::string("CSC0FUZZ0123456789ABCDEF"), s);
    if (s.has_failed()) return 0;
    documento.assinar(tovra::fuzz::certificado(), s);
    if (s.has_failed()) return 0;
    tovra::fuzz::conferir_nota_assinada(documento);
    return 0;
}
