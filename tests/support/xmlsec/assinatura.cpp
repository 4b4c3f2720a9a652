/*
 * Replaces any Signature under a parent node with a fresh one over that parent's first child
 * element, signed by xmlsec. The path runs from one-time library setup, through removing the old
 * Signature and registering the element's Id, to building an empty template in the tree, which the
 * signing context then fills in. The key object is built only once the template is complete, and
 * the context takes it over. Failures come back as text, with the new Signature taken out again.
 */
#include "support/xmlsec/assinatura.h"

#include <libxml/tree.h>
#include <libxml/valid.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

namespace tovra::test {

namespace {

// xmlsec keeps its settings process-wide: initialise once, with no line
// feeds in templates and base64 on one line.
bool inicializar_xmlsec() {
    // The static runs the setup on the first call only, and its result sticks: after a failure
    // every later call returns false without a retry.
    static bool ok = [] {
        if (xmlSecInit() < 0) return false;
        if (xmlSecCheckVersion() != 1) return false;
        if (xmlSecCryptoAppInit(nullptr) < 0) return false;
        if (xmlSecCryptoInit() < 0) return false;
        xmlSecSetDefaultLineFeed(BAD_CAST "");
        // A line size of 1 << 30 characters is far beyond any certificate or signature value, so
        // the base64 never wraps.
        xmlSecBase64SetDefaultLineSize(1 << 30);
        xmlSecErrorsDefaultCallbackEnableOutput(0);
        return true;
    }();
    return ok;
}

xmlNodePtr primeiro_filho_elemento(xmlNodePtr n) {
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

void remover_assinatura(xmlNodePtr alvo) {
    for (xmlNodePtr c = alvo->children; c;) {
        // The next sibling is read before the node may be freed.
        xmlNodePtr next = c->next;
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Signature")) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
        c = next;
    }
}

// The key with its certificate, and the same certificate in the list that
// KeyInfo/X509Data is written from.
xmlSecKeyPtr criar_chave(EVP_PKEY* pkey, X509* cert) {
    // Adopting takes over one reference, so an extra one is taken first and the caller's EVP_PKEY
    // stays its own.
    EVP_PKEY_up_ref(pkey);
    xmlSecKeyDataPtr valor = xmlSecOpenSSLEvpKeyAdopt(pkey);
    if (!valor) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    xmlSecKeyPtr key = xmlSecKeyCreate();
    if (!key || xmlSecKeySetValue(key, valor) < 0) {
        // The key owns the value only after a successful set, so here the two are destroyed
        // separately.
        xmlSecKeyDataDestroy(valor);
        if (key) xmlSecKeyDestroy(key);
        return nullptr;
    }
    xmlSecKeyDataPtr x509 = xmlSecKeyEnsureData(key, xmlSecOpenSSLKeyDataX509Id);
    X509* da_chave = X509_dup(cert);
    X509* da_lista = X509_dup(cert);
    bool ok = x509 && da_chave && da_lista;
    if (ok && xmlSecOpenSSLKeyDataX509AdoptKeyCert(x509, da_chave) < 0) ok = false;
    else da_chave = nullptr;
    if (ok && xmlSecOpenSSLKeyDataX509AdoptCert(x509, da_lista) < 0) ok = false;
    else da_lista = nullptr;
    if (!ok) {
        X509_free(da_chave);
        X509_free(da_lista);
        xmlSecKeyDestroy(key);
        return nullptr;
    }
    return key;
}

}  // namespace

std::string assinar_com_xmlsec(xmlDocPtr doc, xmlNodePtr alvo, EVP_PKEY* chave, X509* certificado) {
    if (!inicializar_xmlsec()) return "xmlsec não pôde ser inicializado";
    if (!doc || !alvo || !chave || !certificado) return "sem documento ou sem chave";
    // Must come before the search for the first child element, or an old Signature placed first
    // would be taken as the element to sign.
    remover_assinatura(alvo);
    xmlNodePtr info = primeiro_filho_elemento(alvo);
    xmlAttrPtr id = info ? xmlHasProp(info, BAD_CAST "Id") : nullptr;
    if (!id) return "o elemento assinado não possui atributo Id";
    xmlChar* valor_id = xmlNodeListGetString(doc, id->children, 1);
    // An Id of "NFe12" gives the reference URI "#NFe12".
    std::string uri = std::string("#") + reinterpret_cast<const char*>(valor_id ? valor_id : BAD_CAST "");
    // xmlsec resolves "#..." through the document's ID table, where a plain attribute called Id is
    // not entered without a DTD.
    if (!xmlGetID(doc, valor_id)) xmlAddID(nullptr, doc, valor_id, id);
    xmlFree(valor_id);

    xmlNodePtr sig = xmlSecTmplSignatureCreate(doc, xmlSecTransformInclC14NId, xmlSecTransformRsaSha1Id, nullptr);
    if (!sig) return "modelo de assinatura não criado";
    // Attached before signing, because inclusive C14N of SignedInfo also takes in the namespaces
    // inherited from the parent.
    xmlAddChild(alvo, sig);
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, xmlSecTransformSha1Id, nullptr, BAD_CAST uri.c_str(), nullptr);
    bool ok = ref && xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId) &&
              xmlSecTmplReferenceAddTransform(ref, xmlSecTransformInclC14NId);
    xmlNodePtr key_info = ok ? xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr) : nullptr;
    xmlNodePtr x509_data = key_info ? xmlSecTmplKeyInfoAddX509Data(key_info) : nullptr;
    xmlSecKeyPtr key = x509_data && xmlSecTmplX509DataAddCertificate(x509_data) ? criar_chave(chave, certificado)
                                                                               : nullptr;
    xmlSecDSigCtxPtr ctx = key ? xmlSecDSigCtxCreate(nullptr) : nullptr;
    std::string erro;
    if (!ctx) {
        erro = "modelo, chave ou contexto de assinatura não criado";
        if (key) xmlSecKeyDestroy(key);
    } else {
        ctx->signKey = key;  // the context destroys it
        if (xmlSecDSigCtxSign(ctx, sig) < 0) erro = "xmlSecDSigCtxSign falhou";
        xmlSecDSigCtxDestroy(ctx);
    }
    // The half-made Signature is removed, but one that was there before the call is not restored.
    if (!erro.empty()) {
        xmlUnlinkNode(sig);
        xmlFreeNode(sig);
    }
    return erro;
}

}  // namespace tovra::test
