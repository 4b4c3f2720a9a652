/*
 * Makes one throwaway signing certificate and judges signatures with libxml2 and OpenSSL directly.
 * A signed note enters at conferir_nota_assinada, which saves it, reads it back and hands the
 * saved text to assinatura_confere; there conferir recomputes the digest and verifies the
 * signature over the bytes c14n gives. The node look-ups take null and return null, so an
 * incomplete signature ends as false, while a broken property ends in falhou, which aborts. The
 * certificate is shared by the whole process and its key is new on each run, so a signature made
 * in another run does not verify.
 */
#include "comum.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace tovra::fuzz {

namespace {

namespace lc = lumo::cryptography::v0;

lc::pkcs12 gerar() {
    EVP_PKEY* chave = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // X.509 versions count from zero, so 2 means v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting a day back keeps the certificate valid on a clock that is a little behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 86400);
    X509_set_pubkey(cert, chave);
    X509_NAME* nome = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("EMPRESA FUZZ:11222333000181"), -1, -1, 0);
    // Subject and issuer are the same name. X509_sign must stay last, since the signature covers
    // the fields set above it.
    X509_set_issuer_name(cert, nome);
    X509_sign(cert, chave, EVP_sha256());
    PKCS12* p12 = PKCS12_create("fuzz", "fuzz", chave, cert, nullptr, 0, 0, 0, 0, 0);
    // A null pointer makes i2d_PKCS12 allocate the buffer itself, which is why it is released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_PKCS12(p12, &der);
    lumo::core::v0::result::stack s;
    lc::pkcs12 c = lc::pkcs12::from_byte_array(lumo::core::v0::byte_array(der, std::size_t(n)), "fuzz", s);
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    EVP_PKEY_free(chave);
    if (s.has_failed() || c.is_empty()) falhou("o certificado de teste não abre");
    return c;
}

// Visible in a C14N document subset: the node, or the element that holds a
// namespace or attribute node, lies inside the subtree of apice.
int dentro(void* apice, xmlNodePtr no, xmlNodePtr pai) {
    // A namespace declaration reaches this callback as an xmlNs cast to a node and has no parent
    // field to follow, so the climb must start from the element given in pai.
    xmlNodePtr n = (no == nullptr || no->type == XML_NAMESPACE_DECL || no->type == XML_ATTRIBUTE_NODE) ? pai : no;
    for (; n; n = n->parent)
        if (n == apice) return 1;
    return 0;
}

// Canonicalises only the subtree of apice, without comments, using dentro as the visibility test.
// An element always yields some bytes, so callers read an empty result as failure.
std::string c14n(xmlDocPtr doc, xmlNodePtr apice) {
    xmlOutputBufferPtr saida = xmlAllocOutputBuffer(nullptr);
    if (xmlC14NExecute(doc, dentro, apice, XML_C14N_1_0, nullptr, 0, saida) < 0) {
        xmlOutputBufferClose(saida);
        return {};
    }
    // The text is copied out first because closing the buffer frees its content.
    std::string texto(reinterpret_cast<const char*>(xmlOutputBufferGetContent(saida)), xmlOutputBufferGetSize(saida));
    xmlOutputBufferClose(saida);
    return texto;
}

// EVP_DecodeBlock counts padding as decoded bytes, so each trailing '=' is taken off the length. A
// SHA-1 digest is 28 characters with one '=': the decoder returns 21 and 20 remain. Undecodable
// text gives an empty vector, which matches no digest.
std::vector<unsigned char> base64(const std::string& texto) {
    std::vector<unsigned char> out(texto.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(texto.data()), int(texto.size()));
    if (n < 0) return {};
    std::size_t tamanho = std::size_t(n);
    for (auto it = texto.rbegin(); it != texto.rend() && *it == '='; ++it) --tamanho;
    out.resize(tamanho);
    return out;
}

std::string texto(xmlNodePtr n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string t = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return t;
}

// Looks at direct children only and compares local names, whatever the namespace. Null in gives
// null out, so conferir can chain Signature, SignedInfo and Reference and test just the last.
xmlNodePtr filho(xmlNodePtr pai, const char* nome) {
    for (xmlNodePtr c = pai ? pai->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(c->name), nome) == 0) return c;
    return nullptr;
}

// Searches depth first, in document order, through n, its descendants and its following siblings,
// so the first match in the text wins.
xmlNodePtr procurar(xmlNodePtr n, const char* nome) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (std::strcmp(reinterpret_cast<const char*>(n->name), nome) == 0) return n;
        if (xmlNodePtr achado = procurar(n->children, nome)) return achado;
    }
    return nullptr;
}

// Both halves are needed: the digest ties the signed element to SignedInfo, and the signature
// value ties SignedInfo to the key.
bool conferir(xmlDocPtr original, const std::string& assinado) {
    xmlNodePtr no = procurar(xmlDocGetRootElement(original), assinado.c_str());
    if (!no || !no->parent || no->parent->type != XML_ELEMENT_NODE) return false;
    // The signed element's parent on its own, with the namespaces it
    // inherits declared on it, as a verifier that takes the NFe (or evento,
    // inutNFe) out of its wrapper sees it; what lies beside it in the wrapper
    // cannot upset the canonicalisation.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> sozinho(xmlNewDoc(BAD_CAST "1.0"), xmlFreeDoc);
    xmlNodePtr copia = xmlDocCopyNode(no->parent, sozinho.get(), 1);
    if (!copia) return false;
    // From here the copy belongs to sozinho and is freed with it.
    xmlDocSetRootElement(sozinho.get(), copia);
    xmlDocPtr doc = sozinho.get();
    // Looked up again because dentro compares node addresses, and no still points into the
    // original tree.
    xmlNodePtr alvo = procurar(copia, assinado.c_str());
    if (!alvo) return false;
    xmlChar* id = xmlGetProp(alvo, BAD_CAST "Id");
    const std::string referencia = id ? std::string("#") + reinterpret_cast<const char*>(id) : "";
    xmlFree(id);
    xmlNodePtr assinatura = filho(alvo->parent, "Signature");
    xmlNodePtr info = filho(assinatura, "SignedInfo");
    xmlNodePtr ref = filho(info, "Reference");
    // A missing Id leaves an empty reference and an empty Id leaves just "#"; the length test
    // refuses both.
    if (referencia.size() < 2 || !ref) return false;
    xmlChar* uri = xmlGetProp(ref, BAD_CAST "URI");
    const bool mesma = uri && referencia == reinterpret_cast<const char*>(uri);
    xmlFree(uri);
    if (!mesma) return false;

    const std::string canonico = c14n(doc, alvo);
    unsigned char resumo[20];
    EVP_Digest(canonico.data(), canonico.size(), resumo, nullptr, EVP_sha1(), nullptr);
    if (canonico.empty() || base64(texto(filho(ref, "DigestValue"))) != std::vector<unsigned char>(resumo, resumo + 20))
        return false;

    // SignedInfo is canonicalised where it stands, so the namespaces it inherits from its
    // ancestors are written on it.
    const std::string info_canonico = c14n(doc, info);
    const auto valor = base64(texto(filho(assinatura, "SignatureValue")));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The private key object also holds the public half, which is what verification uses. The &&
    // order matters: the context must be initialised before it can verify.
    return !info_canonico.empty() &&
           EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, certificado().native_private_key()) == 1 &&
           EVP_DigestVerify(ctx.get(), valor.data(), valor.size(),
                            reinterpret_cast<const unsigned char*>(info_canonico.data()), info_canonico.size()) == 1;
}

}  // namespace

// Unlike conferir, this canonicalises inside the whole document as parsed, so two texts can be
// compared by what each makes of the element in place.
std::string resumo_c14n(const std::string& xml, const std::string& nome) {
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr, XML_PARSE_NONET), xmlFreeDoc);
    xmlNodePtr alvo = doc ? procurar(xmlDocGetRootElement(doc.get()), nome.c_str()) : nullptr;
    const std::string canonico = alvo ? c14n(doc.get(), alvo) : std::string();
    if (canonico.empty()) return {};
    unsigned char resumo[20];
    EVP_Digest(canonico.data(), canonico.size(), resumo, nullptr, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(resumo), sizeof resumo);
}

const lc::pkcs12& certificado() {
    static const lc::pkcs12 c = gerar();
    return c;
}

bool assinatura_confere(const std::string& xml, const std::string& assinado) {
    xmlDocPtr doc = xmlReadMemory(xml.data(), int(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc) return false;
    const bool ok = conferir(doc, assinado);
    xmlFreeDoc(doc);
    return ok;
}

// Only the first 4000 bytes of the XML are printed. The abort is what marks the input as failing,
// both under libFuzzer and in a plain replay.
void falhou(const std::string& porque, const std::string& xml) {
    std::fprintf(stderr, "propriedade violada: %s\n%s\n", porque.c_str(), xml.substr(0, 4000).c_str());
    std::abort();
}

std::string salvar(const lumo::xml::v0::document& documento) {
    lumo::core::v0::result::stack s;
    const auto bytes = documento.save(s);
    if (s.has_failed()) falhou("o documento não foi salvo");
    return bytes.to_string();
}

void conferir_nota_assinada(const lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal& documento) {
    using lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal;
    lumo::core::v0::result::stack s;
    lumo::xml::v0::document assinado;
    assinado.append_node(documento.get_xml(), s);
    if (s.has_failed()) falhou("o NFe assinado não forma um documento");
    // Everything below works on the saved text, not on the object in memory, so damage done by
    // saving is caught as well.
    const std::string texto = salvar(assinado);
    const documento_fiscal relido = documento_fiscal::from_xml(
        lumo::xml::v0::document::load(lumo::core::v0::byte_array(texto), s), s);
    if (s.has_failed()) falhou("o NFe assinado não se lê de novo", texto);
    if (!(relido.get_chave_acesso() == documento.get_chave_acesso()) || relido.get_modelo() != documento.get_modelo() ||
        relido.get_valor_total() != documento.get_valor_total() ||
        relido.get_qrcode_value() != documento.get_qrcode_value() || !relido.is_assinado())
        falhou("o NFe relido difere do assinado", texto);
    if (!assinatura_confere(texto, "infNFe")) falhou("a assinatura não confere", texto);
}

void aquecer() {
    const char* caminho = std::getenv("TOVRA_FUZZ_NOTA");
    if (!caminho) falhou("TOVRA_FUZZ_NOTA não aponta uma NF-e");
    std::ifstream in(caminho, std::ios::binary);
    std::stringstream texto;
    texto << in.rdbuf();
    namespace sd = lumo::erp::v0::erfb::nfe::sefaz_data;
    lumo::core::v0::result::stack s;
    auto nota = sd::requisicao::documento_fiscal::from_xml(
        lumo::xml::v0::document::load(lumo::core::v0::byte_array(texto.str()), s), s);
    nota.assinar(certificado(), s);
    lumo::xml::v0::document d;
    d.append_node(nota.get_xml(), s);
    if (s.has_failed()) falhou(std::string("a NF-e de TOVRA_FUZZ_NOTA não se assina: ") + caminho);
    const std::string assinado = salvar(d);
    // Without this, a checker that refused every signature would look like a signer fault on the
    // first input.
    if (!assinatura_confere(assinado, "infNFe")) falhou("a conferência recusa uma assinatura boa", assinado);
}

}  // namespace tovra::fuzz
