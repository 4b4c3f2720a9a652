// The XML signature of NF-e requests (NFe, evento, inutNFe), as the NF-e
// manual prescribes it: an enveloped XMLDSig in the default xmldsig
// namespace, appended as the last child of the signed element, with one
// Reference to "#" + the Id of the element's first child, the transforms
// enveloped-signature and inclusive C14N, RSA-SHA1 over a SHA-1 digest, the
// signer's certificate alone in KeyInfo/X509Data, and no line break anywhere.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>

struct _xmlNode;
struct _xmlDoc;

namespace lumo::erp::v0::erfb::nfe::detail {

// Signs `alvo` (in document `doc`) in place. The element's first child
// element must carry the Id attribute the reference points to. A signature
// the element already carries is removed first, so a stored signed request
// can be signed again. Failures push assinatura_result_category items.
bool assinar_elemento(_xmlDoc* doc, _xmlNode* alvo, const cryptography::v0::pkcs12& certificado,
                      core::v0::result::stack& stack);

}  // namespace lumo::erp::v0::erfb::nfe::detail
