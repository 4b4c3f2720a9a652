#include "erfb/nfe/assinatura.h"

#include <mutex>
#include <utility>
#include <vector>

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

#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

namespace lumo::erp::v0::erfb::nfe::detail {

namespace {

using sefaz_data::sefaz_data_result_category;

// xmlsec keeps its settings process-wide: initialise once, with no line
// feeds in templates and base64 on one line.
bool inicializar_xmlsec() {
    static bool ok = [] {
        if (xmlSecInit() < 0) return false;
        if (xmlSecCheckVersion() != 1) return false;
        if (xmlSecCryptoAppInit(nullptr) < 0) return false;
        if (xmlSecCryptoInit() < 0) return false;
        xmlSecSetDefaultLineFeed(BAD_CAST "");
        xmlSecBase64SetDefaultLineSize(1 << 30);
        xmlSecErrorsDefaultCallbackEnableOutput(0);
        return true;
    }();
    return ok;
}

void falha(core::v0::result::stack& stack, const char* detalhe) {
    stack.push_item(sefaz_data_result_category::instance(), 3).set_argument("detalhe", detalhe);
}

_xmlNode* primeiro_filho_elemento(_xmlNode* n) {
    for (_xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

void remover_assinatura(_xmlNode* alvo) {
    for (_xmlNode* c = alvo->children; c;) {
        _xmlNode* next = c->next;
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Signature")) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
        c = next;
    }
}

// The context borrows its key from the cache below: it is detached before
// the context is destroyed.
struct contexto_guard {
    xmlSecDSigCtxPtr ctx = nullptr;
    ~contexto_guard() {
        if (!ctx) return;
        ctx->signKey = nullptr;
        xmlSecDSigCtxDestroy(ctx);
    }
};

xmlSecKeyPtr criar_chave(const cryptography::v0::pkcs12& certificado) {
    EVP_PKEY* pkey = certificado.native_private_key();
    X509* cert = certificado.get_certificate().native_handle();
    if (!pkey || !cert) return nullptr;
    EVP_PKEY_up_ref(pkey);
    xmlSecKeyDataPtr valor = xmlSecOpenSSLEvpKeyAdopt(pkey);
    if (!valor) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    xmlSecKeyPtr key = xmlSecKeyCreate();
    if (!key || xmlSecKeySetValue(key, valor) < 0) {
        xmlSecKeyDataDestroy(valor);
        if (key) xmlSecKeyDestroy(key);
        return nullptr;
    }
    // The key's certificate, and the same certificate in the list that
    // KeyInfo/X509Data is written from.
    xmlSecKeyDataPtr x509 = xmlSecKeyEnsureData(key, xmlSecOpenSSLKeyDataX509Id);
    // References, not copies: X509_dup decodes the whole certificate again.
    X509* da_chave = X509_up_ref(cert) == 1 ? cert : nullptr;
    X509* da_lista = X509_up_ref(cert) == 1 ? cert : nullptr;
    bool ok = x509 && da_chave && da_lista;
    if (ok && xmlSecOpenSSLKeyDataX509AdoptKeyCert(x509, da_chave) < 0) ok = false, X509_free(da_chave);
    else da_chave = nullptr;
    if (ok && xmlSecOpenSSLKeyDataX509AdoptCert(x509, da_lista) < 0) ok = false, X509_free(da_lista);
    else da_lista = nullptr;
    if (!ok) {
        if (da_chave) X509_free(da_chave);
        if (da_lista) X509_free(da_lista);
        xmlSecKeyDestroy(key);
        return nullptr;
    }
    return key;
}

// The xmlsec keys of the certificates this thread signed with, newest
// last. Keeping the key keeps OpenSSL's prepared RSA key (blinding, the
// provider copy) from being rebuilt for every document. Each entry holds a
// reference to its EVP_PKEY, so the address it is found by cannot be reused
// by another key while the entry lives.
class cache_chaves {
public:
    ~cache_chaves() {
        for (auto& e : entradas_) xmlSecKeyDestroy(e.second);
    }
    xmlSecKeyPtr obter(const cryptography::v0::pkcs12& certificado) {
        EVP_PKEY* pkey = certificado.native_private_key();
        X509* cert = certificado.get_certificate().native_handle();
        for (auto& e : entradas_)
            if (e.first.first == pkey && e.first.second == cert) return e.second;
        xmlSecKeyPtr key = criar_chave(certificado);
        if (!key) return nullptr;
        if (entradas_.size() >= maximo) {
            xmlSecKeyDestroy(entradas_.front().second);
            entradas_.erase(entradas_.begin());
        }
        entradas_.push_back({{pkey, cert}, key});
        return key;
    }

private:
    static constexpr std::size_t maximo = 8;
    std::vector<std::pair<std::pair<EVP_PKEY*, X509*>, xmlSecKeyPtr>> entradas_;
};

}  // namespace

bool assinar_elemento(_xmlDoc* doc, _xmlNode* alvo, const cryptography::v0::pkcs12& certificado,
                      core::v0::result::stack& stack) {
    if (!inicializar_xmlsec()) {
        falha(stack, "xmlsec não pôde ser inicializado");
        return false;
    }
    if (certificado.is_empty()) {
        stack.push_item(sefaz_data_result_category::instance(), 4);
        return false;
    }
    if (!doc || !alvo) {
        falha(stack, "documento sem elemento a assinar");
        return false;
    }
    remover_assinatura(alvo);
    _xmlNode* info = primeiro_filho_elemento(alvo);
    xmlAttrPtr id = info ? xmlHasProp(info, BAD_CAST "Id") : nullptr;
    if (!id) {
        falha(stack, "o elemento assinado não possui atributo Id");
        return false;
    }
    xmlChar* valor_id = xmlNodeListGetString(doc, id->children, 1);
    std::string uri = std::string("#") + reinterpret_cast<const char*>(valor_id ? valor_id : BAD_CAST "");
    if (!xmlGetID(doc, valor_id)) xmlAddID(nullptr, doc, valor_id, id);
    xmlFree(valor_id);

    _xmlNode* sig = xmlSecTmplSignatureCreate(doc, xmlSecTransformInclC14NId, xmlSecTransformRsaSha1Id, nullptr);
    if (!sig) {
        falha(stack, "modelo de assinatura não criado");
        return false;
    }
    xmlAddChild(alvo, sig);
    xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, xmlSecTransformSha1Id, nullptr, BAD_CAST uri.c_str(), nullptr);
    bool ok = ref && xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId) &&
              xmlSecTmplReferenceAddTransform(ref, xmlSecTransformInclC14NId);
    xmlNodePtr key_info = ok ? xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr) : nullptr;
    xmlNodePtr x509_data = key_info ? xmlSecTmplKeyInfoAddX509Data(key_info) : nullptr;
    if (!x509_data || !xmlSecTmplX509DataAddCertificate(x509_data)) {
        xmlUnlinkNode(sig);
        xmlFreeNode(sig);
        falha(stack, "modelo de assinatura incompleto");
        return false;
    }

    static thread_local cache_chaves chaves;
    xmlSecKeyPtr chave = chaves.obter(certificado);
    if (!chave) {
        xmlUnlinkNode(sig);
        xmlFreeNode(sig);
        stack.push_item(sefaz_data_result_category::instance(), 4);
        return false;
    }
    contexto_guard contexto{xmlSecDSigCtxCreate(nullptr)};
    if (!contexto.ctx) {
        xmlUnlinkNode(sig);
        xmlFreeNode(sig);
        falha(stack, "contexto de assinatura não criado");
        return false;
    }
    contexto.ctx->signKey = chave;
    if (xmlSecDSigCtxSign(contexto.ctx, sig) < 0) {
        xmlUnlinkNode(sig);
        xmlFreeNode(sig);
        falha(stack, "xmlSecDSigCtxSign falhou");
        return false;
    }
    return true;
}

}  // namespace lumo::erp::v0::erfb::nfe::detail
