// The XML signature of NF-e requests (NFe, evento, inutNFe), as the NF-e
// manual prescribes it: an enveloped XMLDSig in the default xmldsig
// namespace, appended as the last child of the signed element's parent,
// with one Reference to "#" + the Id of the signed element (the parent's
// first child element), the transforms enveloped-signature and inclusive
// C14N, RSA-SHA1 over a SHA-1 digest, the signer's certificate alone in
// KeyInfo/X509Data, and no line break anywhere.
//
// This is the only profile there is, so nothing is interpreted: the signed
// element is canonicalised by libxml2 straight into the digest, and
// SignedInfo is written in its canonical form from a fixed text.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>

struct _xmlNode;
struct _xmlDoc;

namespace lumo::erp::v0::erfb::nfe::detail {

// Signs in place: `alvo` (in document `doc`) is the parent of the signed
// element, which must carry a non-empty Id attribute. A signature `alvo`
// already carries is replaced; on failure the document is left as it was.
// Failures push sefaz_data_result_category items (3; 4 for a certificate
// without a usable key; 7 for a digest OpenSSL did not compute). Safe from
// several threads on different documents.
bool assinar_elemento(_xmlDoc* doc, _xmlNode* alvo, const cryptography::v0::pkcs12& certificado,
                      core::v0::result::stack& stack);

enum class resultado_resumo {
    feito,
    sem_c14n,    // libxml2 cannot canonicalise the document (a relative namespace URI, for one)
    sem_resumo,  // OpenSSL did not compute the digest
};

// The SHA-1 digest of the inclusive C14N 1.0 (without comments) of the
// subtree of `apice`, as a document subset: the namespaces in scope and the
// xml: attributes of its ancestors appear on it. With sem_formatacao the
// whitespace-only text nodes beside sibling elements are left out of the
// subset (the text of an element without child elements never is), so that
// every indentation of one subtree gives the digest of its compact form.
// `resumo` holds it only when the result is feito.
resultado_resumo resumo_c14n(_xmlDoc* doc, _xmlNode* apice, unsigned char (&resumo)[20], bool sem_formatacao = false);

// Pushes the item of a digest that could not be computed
// (sefaz_data_result_category 7); `de` says of what.
void falha_resumo(core::v0::result::stack& stack, const std::string& de);

}  // namespace lumo::erp::v0::erfb::nfe::detail
