// Test documents for the fiscal library: structured notes of the test
// companies, their certificates, and validation of XML against the official
// NF-e schemas kept beside the simulated tax authority.
#pragma once

#include <cstdint>
#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>
#include <lumo/xml/v0/document.h>

namespace amostras {

namespace nfe = lumo::erp::v0::erfb::nfe;
namespace sd = lumo::erp::v0::erfb::nfe::sefaz_data;
namespace fiscal = lumo::erp::v0::fiscal;

// This second at -03:00, the emission time of the notes below: an authority
// refuses a note issued too long before it receives it (an NFC-e after a few
// minutes) or after it.
lumo::core::v0::datetime agora();
// The cNF of this program's notes. CTest runs the test programs side by side
// on one database server, and the lock of an access key is server-wide: a
// code per program keeps two programs from ever issuing the same key.
std::uint32_t codigo_numerico();
// A sale of two items by empresa1 (SP), model 55 or 65, homologation, issued
// now, with this program's cNF.
fiscal::nota_fiscal nota(lumo::erp::v0::erfb::modelo modelo, std::uint32_t numero);
// The same sale with `itens` items (at most 990, the layout's bound), each
// with a description and additional information of the longest the layout
// allows: at 990 an NF-e of 1.32 MB, the largest note there can be.
fiscal::nota_fiscal nota_grande(lumo::erp::v0::erfb::modelo modelo, std::uint32_t numero, int itens = 990);
// The PKCS#12 of a test company ("empresa1", "empresa2", ...).
lumo::cryptography::v0::pkcs12 certificado(const std::string& empresa = "empresa1");
std::string arquivo_ca();

// "" when the XML text validates against the schema file (a name in the
// schema folder, e.g. "nfe_v4.00.xsd"), else the first error.
std::string validar(const std::string& xml, const std::string& esquema);
std::string texto(const lumo::xml::v0::element& e);

// A signed document built from nota(); NFC-e gets its QR code and URL.
sd::requisicao::documento_fiscal documento_assinado(lumo::erp::v0::erfb::modelo modelo, std::uint32_t numero);

// The stack's items as one line, for failure messages.
std::string descrever(const lumo::core::v0::result::stack& stack);

// Points the endpoint table at the simulator on this port (through a
// private TOVRA_CONFIG_DIR) and reloads it.
void apontar_tabela(int porta);

// xmlsec1's own verdict on the signature of the element named `assinado`
// ("infNFe", "infEvento", "infInut") in the XML text.
bool verificado_por_xmlsec1(const std::string& xml, const std::string& assinado);

// Runs a command; its exit status.
int executar(const std::string& comando);

}  // namespace amostras

#include "support/receita.h"

namespace amostras {
// The simulated tax authority shared by the tests of this binary, started
// on first use with the endpoint table pointed at it; reset before use.
tovra::test::receita& simulador();
// A client of type T configured for empresa1 with a short time-out.
template <typename T>
T cliente(const std::string& empresa = "empresa1", std::int64_t timeout_ms = 5000) {
    T c;
    c.set_auth(certificado(empresa), arquivo_ca());
    c.set_timeout(timeout_ms);
    return c;
}
}  // namespace amostras
