// What the XML fuzz targets share: a signing certificate made at start-up
// and a check of an NF-e signature written without the signer's code.
#pragma once

#include <string>

#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/xml/v0/document.h>

namespace tovra::fuzz {

// A PKCS#12 with a fresh RSA key and a self-signed certificate valid now.
const lumo::cryptography::v0::pkcs12& certificado();

// True when the element named `assinado` (its local name, "infNFe",
// "infEvento", "infInut") of the text carries an Id, its sibling Signature
// references it, the DigestValue is the SHA-1 of its inclusive C14N and the
// SignatureValue verifies over SignedInfo with the certificate's key.
bool assinatura_confere(const std::string& xml, const std::string& assinado);

// The SHA-1 (raw bytes) of the inclusive C14N of the first element of that
// local name where it stands in the text (its in-scope namespaces on it);
// "" when there is none or libxml2 cannot canonicalise the text.
std::string resumo_c14n(const std::string& xml, const std::string& nome);

// Ends the process with the reason on standard error: a property broke.
[[noreturn]] void falhou(const std::string& porque, const std::string& xml = {});

// The document's bytes as text, or ends the process when it cannot be saved.
std::string salvar(const lumo::xml::v0::document& documento);

// A signed note saves, loads again, reads the same (key, model, total, QR
// code, signed) and its signature verifies; ends the process when not.
void conferir_nota_assinada(const lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal& documento);

// Signs the NF-e of TOVRA_FUZZ_NOTA once and checks it, so that the first
// uses of OpenSSL and libxml2 happen before libFuzzer counts allocations and
// the check is known to accept a good signature. Ends the process when not.
void aquecer();

}  // namespace tovra::fuzz
