#include "erfb/nfe/sefaz_data/xml_nativo.h"

#include <libxml/tree.h>
#include <openssl/evp.h>

#include "erfb/nfe/assinatura.h"
#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::detail {

namespace {

xmlNodePtr filho(xmlNodePtr pai, const char* nome) {
    for (xmlNodePtr c = pai ? pai->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST nome)) return c;
    return nullptr;
}

void definir_conteudo(xmlDocPtr doc, xmlNodePtr no, const std::string& valor, bool cdata) {
    while (no->children) {
        xmlNodePtr c = no->children;
        xmlUnlinkNode(c);
        xmlFreeNode(c);
    }
    if (cdata)
        xmlAddChild(no, xmlNewCDataBlock(doc, BAD_CAST valor.c_str(), static_cast<int>(valor.size())));
    else
        xmlAddChild(no, xmlNewDocText(doc, BAD_CAST valor.c_str()));
}

}  // namespace

void definir_suplementar(xml::v0::document& doc, const char* nome, const std::string& valor, bool cdata) {
    xmlDocPtr d = doc.native_handle();
    xmlNodePtr nfe = d ? xmlDocGetRootElement(d) : nullptr;
    xmlNodePtr inf = filho(nfe, "infNFe");
    if (!inf) return;
    xmlNodePtr supl = filho(nfe, "infNFeSupl");
    if (!supl) {
        supl = xmlNewDocNode(d, nfe->ns, BAD_CAST "infNFeSupl", nullptr);
        xmlAddNextSibling(inf, supl);
    }
    xmlNodePtr alvo = filho(supl, nome);
    if (!alvo) {
        alvo = xmlNewDocNode(d, nfe->ns, BAD_CAST nome, nullptr);
        xmlNodePtr url = filho(supl, "urlChave");
        xmlNodePtr qr = filho(supl, "qrCode");
        if (std::string(nome) == "qrCode" && url)
            xmlAddPrevSibling(url, alvo);
        else
            xmlAddChild(supl, alvo);
        if (std::string(nome) == "urlChave" && !qr) {
            xmlNodePtr vazio = xmlNewDocNode(d, nfe->ns, BAD_CAST "qrCode", nullptr);
            xmlAddPrevSibling(alvo, vazio);
        }
    }
    definir_conteudo(d, alvo, valor, cdata);
}

std::string digest_elemento(const xml::v0::document& doc, const xml::v0::element& elemento,
                            core::v0::result::stack& stack, bool sem_formatacao) {
    unsigned char md[20];
    switch (resumo_c14n(doc.native_handle(), elemento.native_handle(), md, sem_formatacao)) {
    case resultado_resumo::feito: break;
    case resultado_resumo::sem_c14n: campo_invalido(stack, "C14N", elemento.get_local_name()); return "";
    case resultado_resumo::sem_resumo: falha_resumo(stack, elemento.get_local_name()); return "";
    }
    unsigned char b64[32];
    int n = EVP_EncodeBlock(b64, md, sizeof md);
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

std::string digest_info_nfe(const xml::v0::document& doc, core::v0::result::stack& stack, bool sem_formatacao) {
    auto raiz = doc.get_root_element();
    auto inf = raiz ? raiz->find_child("infNFe") : core::v0::optional<xml::v0::element>();
    if (!inf) {
        campo_ausente(stack, "infNFe");
        return "";
    }
    return digest_elemento(doc, *inf, stack, sem_formatacao);
}

}  // namespace lumo::erp::v0::erfb::nfe::detail
