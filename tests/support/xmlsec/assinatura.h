// The reference signer: the NF-e signature made by xmlsec from its own
// template (enveloped, inclusive C14N, RSA-SHA1, SHA-1, the certificate in
// KeyInfo, no line breaks), as the daemon made it before it had its own
// signer. Tests sign the same documents with both and compare the bytes.
#pragma once

#include <string>

struct _xmlNode;
struct _xmlDoc;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tovra::test {

// Signs in place: `alvo` is the parent of the signed element (its first
// child element, which carries the Id). A Signature `alvo` already has is
// removed first. "" on success, else what failed.
std::string assinar_com_xmlsec(_xmlDoc* doc, _xmlNode* alvo, EVP_PKEY* chave, X509* certificado);

}  // namespace tovra::test
