#include "erfb/nfe/assinatura.h"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

namespace lumo::erp::v0::erfb::nfe::detail {

namespace {

using sefaz_data::sefaz_data_result_category;

constexpr const char* ns_xmldsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* alg_c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr const char* alg_rsa_sha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char* alg_enveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr const char* alg_sha1 = "http://www.w3.org/2000/09/xmldsig#sha1";

// SignedInfo in canonical form, around what varies: the namespaces and xml:
// attributes in scope where the Signature goes, the reference's URI and the
// digest. The algorithms above, as they stand, are in these texts too.
constexpr std::string_view signed_info_inicio = "<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"";
constexpr std::string_view signed_info_ate_uri =
    "><CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></CanonicalizationMethod>"
    "<SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\"></SignatureMethod><Reference URI=\"";
constexpr std::string_view signed_info_ate_resumo =
    "\"><Transforms><Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></Transform>"
    "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></Transform></Transforms>"
    "<DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"></DigestMethod><DigestValue>";
constexpr std::string_view signed_info_fim = "</DigestValue></Reference></SignedInfo>";

void falha(core::v0::result::stack& stack, const char* detalhe) {
    stack.push_item(sefaz_data_result_category::instance(), 3).set_argument("detalhe", detalhe);
}

// SHA-1 fetched once: an implicit fetch on every digest costs a provider
// lookup under a lock.
const EVP_MD* sha1() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md ? md : EVP_sha1();
}

struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// This thread's digest context; null when OpenSSL could not make it, which
// the next call asks for again.
EVP_MD_CTX* contexto_sha1() {
    static thread_local std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx;
    if (!ctx) ctx.reset(EVP_MD_CTX_new());
    return ctx.get();
}

// Where libxml2's output buffer writes: the canonical bytes go into the
// digest as they are made, never held whole. `falhou` tells a digest that
// refused them from a document that could not be canonicalised.
struct saida_resumo {
    EVP_MD_CTX* ctx;
    bool falhou = false;
};

int escrever_no_resumo(void* contexto, const char* dados, int tamanho) {
    auto* saida = static_cast<saida_resumo*>(contexto);
    if (EVP_DigestUpdate(saida->ctx, dados, static_cast<std::size_t>(tamanho)) == 1) return tamanho;
    saida->falhou = true;
    return -1;
}

xmlNodePtr primeiro_filho_elemento(xmlNodePtr n) {
    for (xmlNodePtr c = n->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

// What the canonicaliser's callback is given: the apex of the reference
// and, for the subset without formatting, whether each parent met so far
// has a child element, decided once per parent: looked for again at each
// of its blank texts, a parent with n of them before its first element
// would cost n * n steps.
struct subconjunto {
    xmlNodePtr apice;
    std::unordered_map<const xmlNode*, bool> com_elemento;
};

// The node set of the reference: the apex and everything below it. An
// attribute or a namespace belongs where its element does (a namespace node
// given for an element is one of the element's own, whichever ancestor
// declares it). A walk goes up at most the document's depth: the load
// refuses a text more than lumo::xml::v0::detail::max_depth (64) deep (65
// for a wrapper such as an nfeProc), and the documents built here are
// about 10 deep.
int visivel(void* contexto, xmlNodePtr no, xmlNodePtr pai) {
    const xmlNodePtr apice = static_cast<subconjunto*>(contexto)->apice;
    xmlNodePtr n = no->type == XML_NAMESPACE_DECL || no->type == XML_ATTRIBUTE_NODE ? pai : no;
    for (; n; n = n->parent)
        if (n == apice) return 1;
    return 0;
}

// Text that only lays the elements out: whitespace alone (blanks, TAB, CR,
// LF) beside sibling elements. The text of an element with no child
// element is its value, blanks or not.
bool formatacao(subconjunto& s, xmlNodePtr no) {
    if (no->type != XML_TEXT_NODE || !no->parent) return false;
    for (const xmlChar* c = no->content; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return false;
    const auto [onde, novo] = s.com_elemento.try_emplace(no->parent, false);
    if (novo) onde->second = primeiro_filho_elemento(no->parent) != nullptr;
    return onde->second;
}

// The node set of the reference without the text that only lays it out.
int visivel_sem_formatacao(void* contexto, xmlNodePtr no, xmlNodePtr pai) {
    return formatacao(*static_cast<subconjunto*>(contexto), no) ? 0 : visivel(contexto, no, pai);
}

// Attribute values in canonical form.
void escapar_atributo(std::string& saida, const xmlChar* valor) {
    for (const xmlChar* p = valor; *p; ++p) {
        switch (*p) {
            case '&': saida += "&amp;"; break;
            case '<': saida += "&lt;"; break;
            case '"': saida += "&quot;"; break;
            case '\t': saida += "&#x9;"; break;
            case '\n': saida += "&#xA;"; break;
            case '\r': saida += "&#xD;"; break;
            default: saida += static_cast<char>(*p);
        }
    }
}

// A namespace URI quoted the way libxml2's canonicaliser writes it.
void citar_uri(std::string& saida, const xmlChar* uri) {
    std::string_view u(reinterpret_cast<const char*>(uri ? uri : BAD_CAST ""));
    if (u.find('"') == std::string_view::npos) {
        saida.append("\"").append(u).append("\"");
    } else if (u.find('\'') == std::string_view::npos) {
        saida.append("'").append(u).append("'");
    } else {
        saida += '"';
        for (char c : u) c == '"' ? saida.append("&quot;") : saida.append(1, c);
        saida += '"';
    }
}

bool eh_ns_xml(const xmlNs* ns) {
    return ns && xmlStrEqual(ns->prefix, BAD_CAST "xml") && xmlStrEqual(ns->href, XML_XML_NAMESPACE);
}

// What a canonical SignedInfo carries from outside the signature, as the
// apex of its own subset: every prefixed namespace declaration in scope at
// `pai` (the Signature's default one hides any other default) and the
// nearest xml: attributes of the ancestors, each list in canonical order.
void contexto_signed_info(xmlDocPtr doc, xmlNodePtr pai, std::string& saida) {
    std::vector<xmlNsPtr> espacos;
    std::vector<xmlAttrPtr> atributos;
    for (xmlNodePtr n = pai; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
        for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next)
            if (ns->prefix && !eh_ns_xml(ns) && xmlSearchNs(doc, pai, ns->prefix) == ns) espacos.push_back(ns);
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            if (!a->ns || !eh_ns_xml(a->ns)) continue;
            bool mais_perto = false;
            for (xmlAttrPtr b : atributos) mais_perto = mais_perto || xmlStrEqual(a->name, b->name);
            if (!mais_perto) atributos.push_back(a);
        }
    }
    auto inserir_ordenado = [](auto& lista, auto menor) {
        for (std::size_t i = 1; i < lista.size(); ++i)
            for (std::size_t j = i; j > 0 && menor(lista[j], lista[j - 1]); --j) std::swap(lista[j], lista[j - 1]);
    };
    inserir_ordenado(espacos, [](xmlNsPtr a, xmlNsPtr b) { return xmlStrcmp(a->prefix, b->prefix) < 0; });
    inserir_ordenado(atributos, [](xmlAttrPtr a, xmlAttrPtr b) { return xmlStrcmp(a->name, b->name) < 0; });
    for (xmlNsPtr ns : espacos) {
        saida.append(" xmlns:").append(reinterpret_cast<const char*>(ns->prefix)).append("=");
        citar_uri(saida, ns->href);
    }
    for (xmlAttrPtr a : atributos) {
        saida.append(" xml:").append(reinterpret_cast<const char*>(a->name)).append("=\"");
        xmlChar* valor = xmlNodeListGetString(doc, a->children, 1);
        escapar_atributo(saida, valor ? valor : BAD_CAST "");
        xmlFree(valor);
        saida += '"';
    }
}

std::string base64(const unsigned char* dados, std::size_t n) {
    std::string s(4 * ((n + 2) / 3) + 1, '\0');
    int escritos = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&s[0]), dados, static_cast<int>(n));
    s.resize(escritos < 0 ? 0 : static_cast<std::size_t>(escritos));
    return s;
}

// A certificate's key made ready for RSA-SHA1 signatures, with the
// certificate as KeyInfo carries it. Holds a reference to the key and to
// the certificate, so their addresses (which the cache finds it by) cannot
// be reused by others while it lives.
class chave_pronta {
public:
    // Bytes of the largest signature (an RSA-8192 key) made here.
    static constexpr std::size_t maximo_assinatura = 1024;

    chave_pronta(EVP_PKEY* pkey, X509* cert) : pkey_(pkey), cert_(cert) {
        EVP_PKEY_up_ref(pkey_);
        X509_up_ref(cert_);
    }
    ~chave_pronta() {
        EVP_PKEY_CTX_free(ctx_);
        EVP_PKEY_free(pkey_);
        X509_free(cert_);
    }
    chave_pronta(const chave_pronta&) = delete;
    chave_pronta& operator=(const chave_pronta&) = delete;

    bool preparar() {
        if (!EVP_PKEY_is_a(pkey_, "RSA") || EVP_PKEY_get_size(pkey_) > static_cast<int>(maximo_assinatura))
            return false;
        ctx_ = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr);
        if (!ctx_ || EVP_PKEY_sign_init(ctx_) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx_, RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx_, sha1()) != 1)
            return false;
        unsigned char* der = nullptr;
        int n = i2d_X509(cert_, &der);
        if (n <= 0) return false;
        certificado_base64_ = base64(der, static_cast<std::size_t>(n));
        OPENSSL_free(der);
        return true;
    }
    bool de(EVP_PKEY* pkey, X509* cert) const { return pkey == pkey_ && cert == cert_; }
    // The PKCS#1 v1.5 signature of a SHA-1 digest.
    bool assinar(const unsigned char (&resumo)[20], unsigned char* assinatura, std::size_t& tamanho) const {
        return EVP_PKEY_sign(ctx_, assinatura, &tamanho, resumo, sizeof resumo) == 1;
    }
    const std::string& certificado_base64() const { return certificado_base64_; }

private:
    EVP_PKEY* pkey_;
    X509* cert_;
    EVP_PKEY_CTX* ctx_ = nullptr;
    std::string certificado_base64_;
};

// The keys this thread signed with, newest last. Keeping a key keeps
// OpenSSL's prepared RSA key (blinding, the provider's copy) and the
// certificate's base64 from being made again for every document.
class cache_chaves {
public:
    const chave_pronta* obter(const cryptography::v0::pkcs12& certificado) {
        EVP_PKEY* pkey = certificado.native_private_key();
        X509* cert = certificado.get_certificate().native_handle();
        if (!pkey || !cert) return nullptr;
        for (auto& e : entradas_)
            if (e->de(pkey, cert)) return e.get();
        auto nova = std::make_unique<chave_pronta>(pkey, cert);
        if (!nova->preparar()) return nullptr;
        if (entradas_.size() >= maximo) entradas_.erase(entradas_.begin());
        entradas_.push_back(std::move(nova));
        return entradas_.back().get();
    }

private:
    static constexpr std::size_t maximo = 8;
    std::vector<std::unique_ptr<chave_pronta>> entradas_;
};

void remover_assinatura(xmlNodePtr alvo) {
    for (xmlNodePtr c = alvo->children; c;) {
        xmlNodePtr next = c->next;
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST "Signature")) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
        c = next;
    }
}

// Builds the Signature element in the tree's own terms: one declaration of
// the xmldsig namespace on Signature, every element in it, no whitespace.
class montador {
public:
    explicit montador(xmlDocPtr doc) : doc_(doc) {}

    xmlNodePtr raiz() {
        xmlNodePtr sig = xmlNewDocNode(doc_, nullptr, BAD_CAST "Signature", nullptr);
        ns_ = sig ? xmlNewNs(sig, BAD_CAST ns_xmldsig, nullptr) : nullptr;
        if (!ns_) ok_ = false;
        else xmlSetNs(sig, ns_);
        return sig;
    }
    xmlNodePtr filho(xmlNodePtr pai, const char* nome, const char* algoritmo = nullptr) {
        if (!ok_) return nullptr;
        xmlNodePtr n = xmlNewDocNode(doc_, ns_, BAD_CAST nome, nullptr);
        if (!n || !xmlAddChild(pai, n)) {
            xmlFreeNode(n);
            ok_ = false;
            return nullptr;
        }
        if (algoritmo && !xmlNewProp(n, BAD_CAST "Algorithm", BAD_CAST algoritmo)) ok_ = false;
        return n;
    }
    void texto(xmlNodePtr pai, const std::string& valor) {
        if (!ok_) return;
        xmlNodePtr t = xmlNewDocTextLen(doc_, BAD_CAST valor.data(), static_cast<int>(valor.size()));
        if (!t || !xmlAddChild(pai, t)) {
            xmlFreeNode(t);
            ok_ = false;
        }
    }
    bool ok() const { return ok_; }

private:
    xmlDocPtr doc_;
    xmlNsPtr ns_ = nullptr;
    bool ok_ = true;
};

xmlNodePtr montar_assinatura(xmlDocPtr doc, const xmlChar* uri, const std::string& resumo,
                             const std::string& valor_assinatura, const std::string& certificado) {
    montador m(doc);
    xmlNodePtr sig = m.raiz();
    xmlNodePtr info = m.filho(sig, "SignedInfo");
    m.filho(info, "CanonicalizationMethod", alg_c14n);
    m.filho(info, "SignatureMethod", alg_rsa_sha1);
    xmlNodePtr ref = m.filho(info, "Reference");
    if (ref && !xmlNewProp(ref, BAD_CAST "URI", uri)) ref = nullptr;
    xmlNodePtr transforms = ref ? m.filho(ref, "Transforms") : nullptr;
    m.filho(transforms, "Transform", alg_enveloped);
    m.filho(transforms, "Transform", alg_c14n);
    m.filho(ref, "DigestMethod", alg_sha1);
    m.texto(m.filho(ref, "DigestValue"), resumo);
    m.texto(m.filho(sig, "SignatureValue"), valor_assinatura);
    xmlNodePtr x509 = m.filho(m.filho(sig, "KeyInfo"), "X509Data");
    m.texto(m.filho(x509, "X509Certificate"), certificado);
    if (m.ok() && ref) return sig;
    xmlFreeNode(sig);
    return nullptr;
}

}  // namespace

resultado_resumo resumo_c14n(xmlDocPtr doc, xmlNodePtr apice, unsigned char (&resumo)[20], bool sem_formatacao) {
    saida_resumo destino{contexto_sha1()};
    if (!destino.ctx || EVP_DigestInit_ex2(destino.ctx, sha1(), nullptr) != 1) return resultado_resumo::sem_resumo;
    xmlOutputBufferPtr saida = xmlOutputBufferCreateIO(escrever_no_resumo, nullptr, &destino, nullptr);
    if (!saida) return resultado_resumo::sem_c14n;
    // The canonicaliser reports on stderr what the caller reports better:
    // this thread's libxml2 errors are dropped while it runs.
    xmlStructuredErrorFunc anterior = xmlStructuredError;
    void* contexto_anterior = xmlStructuredErrorContext;
    xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
    subconjunto conjunto{apice, {}};
    int r = xmlC14NExecute(doc, sem_formatacao ? visivel_sem_formatacao : visivel, &conjunto, XML_C14N_1_0, nullptr, 0,
                           saida);
    xmlSetStructuredErrorFunc(contexto_anterior, anterior);
    bool ok = xmlOutputBufferClose(saida) >= 0 && r >= 0;
    unsigned int tamanho = 0;
    const bool resumido = EVP_DigestFinal_ex(destino.ctx, resumo, &tamanho) == 1 && tamanho == sizeof resumo;
    if (destino.falhou || !resumido) return resultado_resumo::sem_resumo;
    return ok ? resultado_resumo::feito : resultado_resumo::sem_c14n;
}

void falha_resumo(core::v0::result::stack& stack, const std::string& de) {
    stack.push_item(sefaz_data_result_category::instance(), 7).set_argument("detalhe", de);
}

bool assinar_elemento(xmlDocPtr doc, xmlNodePtr alvo, const cryptography::v0::pkcs12& certificado,
                      core::v0::result::stack& stack) {
    if (certificado.is_empty()) {
        stack.push_item(sefaz_data_result_category::instance(), 4);
        return false;
    }
    if (!doc || !alvo) {
        falha(stack, "documento sem elemento a assinar");
        return false;
    }
    xmlNodePtr assinado = primeiro_filho_elemento(alvo);
    xmlAttrPtr id = assinado ? xmlHasProp(assinado, BAD_CAST "Id") : nullptr;
    xmlChar* valor_id = id ? xmlNodeListGetString(doc, id->children, 1) : nullptr;
    std::string uri = "#";
    if (valor_id) uri += reinterpret_cast<const char*>(valor_id);
    xmlFree(valor_id);
    if (uri.size() == 1) {
        falha(stack, "o elemento assinado não possui atributo Id");
        return false;
    }
    static thread_local cache_chaves chaves;
    const chave_pronta* chave = chaves.obter(certificado);
    if (!chave) {
        stack.push_item(sefaz_data_result_category::instance(), 4);
        return false;
    }

    unsigned char resumo[20];
    switch (resumo_c14n(doc, assinado, resumo)) {
    case resultado_resumo::feito: break;
    case resultado_resumo::sem_c14n: falha(stack, "o elemento assinado não pôde ser canonicalizado"); return false;
    case resultado_resumo::sem_resumo: falha_resumo(stack, reinterpret_cast<const char*>(assinado->name)); return false;
    }
    std::string resumo_base64 = base64(resumo, sizeof resumo);

    static thread_local std::string signed_info;
    signed_info.assign(signed_info_inicio);
    contexto_signed_info(doc, alvo, signed_info);
    signed_info.append(signed_info_ate_uri);
    escapar_atributo(signed_info, BAD_CAST uri.c_str());
    signed_info.append(signed_info_ate_resumo).append(resumo_base64).append(signed_info_fim);

    unsigned char resumo_info[20];
    unsigned int tamanho_resumo = 0;
    unsigned char valor[chave_pronta::maximo_assinatura];
    std::size_t tamanho = sizeof valor;
    if (EVP_Digest(signed_info.data(), signed_info.size(), resumo_info, &tamanho_resumo, sha1(), nullptr) != 1 ||
        tamanho_resumo != sizeof resumo_info) {
        falha_resumo(stack, "SignedInfo");
        return false;
    }
    if (!chave->assinar(resumo_info, valor, tamanho)) {
        stack.push_item(sefaz_data_result_category::instance(), 8);
        return false;
    }

    xmlNodePtr sig = montar_assinatura(doc, BAD_CAST uri.c_str(), resumo_base64, base64(valor, tamanho),
                                       chave->certificado_base64());
    if (!sig) {
        falha(stack, "o elemento Signature não pôde ser montado");
        return false;
    }
    remover_assinatura(alvo);
    xmlAddChild(alvo, sig);
    return true;
}

}  // namespace lumo::erp::v0::erfb::nfe::detail
