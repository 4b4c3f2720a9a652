// The digest of a subtree without the formatting between its elements
// (resumo_c14n with sem_formatacao), which the import compares notes by:
// on a table of layouts it is the digest the rule's plain reading gives,
// and its cost grows with the note's size alone, whatever the note holds.
#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "amostras.h"
#include "erfb/nfe/assinatura.h"
#include "support/tempocpu.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
using erfb::nfe::sefaz_data::requisicao::documento_fiscal;
using tovra::test::tempo_de_cpu;

// The rule read plainly: a text of blanks alone is formatting when its
// parent has a child element, looked for among all the parent's children
// for every such text. Its cost is quadratic in the texts of one parent;
// it serves here only as the definition of the digest.
bool formatacao_por_definicao(xmlNodePtr no) {
    if (no->type != XML_TEXT_NODE) return false;
    for (const xmlChar* c = no->content; c && *c; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return false;
    for (xmlNodePtr irmao = no->parent ? no->parent->children : nullptr; irmao; irmao = irmao->next)
        if (irmao->type == XML_ELEMENT_NODE) return true;
    return false;
}

int visivel_por_definicao(void* apice, xmlNodePtr no, xmlNodePtr pai) {
    if (formatacao_por_definicao(no)) return 0;
    xmlNodePtr n = no->type == XML_NAMESPACE_DECL || no->type == XML_ATTRIBUTE_NODE ? pai : no;
    for (; n; n = n->parent)
        if (n == apice) return 1;
    return 0;
}

std::string hex(const unsigned char* md, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.append(1, d[md[i] >> 4]).append(1, d[md[i] & 15]);
    return s;
}

// The SHA-1 of the canonical form by the definition, in hex.
std::string resumo_por_definicao(xmlDocPtr doc, xmlNodePtr apice) {
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlOutputBufferPtr saida = xmlOutputBufferCreateBuffer(buffer, nullptr);
    const int r = xmlC14NExecute(doc, visivel_por_definicao, apice, XML_C14N_1_0, nullptr, 0, saida);
    xmlOutputBufferClose(saida);
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(xmlBufferContent(buffer), static_cast<std::size_t>(xmlBufferLength(buffer)), md);
    xmlBufferFree(buffer);
    return r < 0 ? "sem c14n" : hex(md, sizeof md);
}

// The library's digest without formatting, in hex.
std::string resumo_da_biblioteca(xmlDocPtr doc, xmlNodePtr apice) {
    unsigned char md[20];
    const auto r = erfb::nfe::detail::resumo_c14n(doc, apice, md, true);
    return r == erfb::nfe::detail::resultado_resumo::feito ? hex(md, sizeof md) : "sem c14n";
}

// The first element of this name, in document order.
xmlNodePtr elemento(xmlNodePtr n, const char* nome) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrEqual(n->name, BAD_CAST nome)) return n;
        if (xmlNodePtr achado = elemento(n->children, nome)) return achado;
    }
    return nullptr;
}

std::string trocar_todos(std::string s, const std::string& de, const std::string& para) {
    for (auto p = s.find(de); p != std::string::npos; p = s.find(de, p + para.size())) s.replace(p, de.size(), para);
    return s;
}

// The text with `vezes` copies of `par` right after the start tag of infNFe.
std::string no_inicio_do_infnfe(const std::string& xml, const std::string& par, std::size_t vezes) {
    const auto inicio = xml.find('>', xml.find("<infNFe")) + 1;
    std::string s;
    s.reserve(xml.size() + par.size() * vezes);
    s.append(xml, 0, inicio);
    for (std::size_t i = 0; i < vezes; ++i) s += par;
    s.append(xml, inicio, std::string::npos);
    return s;
}

// Every layout gives the digest of the definition: blanks beside elements,
// comments, CDATA, processing instructions and mixed content, at every
// depth, inside and outside the apex.
TEST(formatacao, resumo_igual_ao_da_definicao_em_todo_leiaute) {
    const std::string nota = amostras::texto(amostras::documento_assinado(erfb::modelo::nfe, 13).get_xml());
    const std::string pares = "<!----> ";
    std::string muitos_pares;
    for (int i = 0; i < 200; ++i) muitos_pares += pares;
    const struct {
        const char* nome;
        std::string xml;
        const char* apice;
    } casos[] = {
        {"compacto", "<r><a Id=\"x\"><b>1</b><c>2</c></a></r>", "a"},
        {"indentado", "<r>\n  <a Id=\"x\">\n    <b>1</b>\n    <c>2</c>\n  </a>\n</r>", "a"},
        {"CR LF e tabulações", "<r>\r\n\t<a>\r\n\t\t<b>1</b>\r\n\t\t<c>2</c>\r\n\t</a>\r\n</r>", "a"},
        {"pares no início", "<r><a>" + muitos_pares + "<b>1</b><c>2</c></a></r>", "a"},
        {"pares no fim", "<r><a><b>1</b><c>2</c>" + muitos_pares + "</a></r>", "a"},
        {"pares entre os elementos", "<r><a><b>1</b>" + muitos_pares + "<c>2</c>" + muitos_pares + "</a></r>", "a"},
        {"pares num elemento sem filho elemento", "<r><a><b>" + muitos_pares + "</b><c>2</c></a></r>", "a"},
        {"brancos como valor", "<r><a><b>   </b><c>\t</c></a></r>", "a"},
        {"CDATA sem filho elemento", "<r><a><b><![CDATA[x]]> </b></a></r>", "a"},
        {"CDATA de brancos entre elementos", "<r><a> <![CDATA[ ]]> <b/> </a></r>", "a"},
        {"instruções de processamento", "<r><a> <?p x?> <b/> <?q?> </a></r>", "a"},
        {"conteúdo misto", "<r><a>x <b/> y <c/> </a></r>", "a"},
        {"brancos por referência a caractere", "<r><a>&#32;<b/>&#x9;&#xA;<c/></a></r>", "a"},
        {"pai retomado depois de cada filho",
         "<r><a>" + muitos_pares + "<b> <c/> </b> <b> <c/> </b>" + muitos_pares + "<b> <c/> </b></a></r>", "a"},
        {"formatação e comentários fora do ápice", "<r> <!----> <a> <b/> </a> <!----> <z> <y/> </z> </r>", "a"},
        {"brancos em vários níveis", "<r><a>\n <b>\n  <c>\n   <d>1</d>\n  </c>\n </b>\n <e> </e>\n</a></r>", "a"},
        {"namespaces e prefixos",
         "<r xmlns=\"urn:x\" xmlns:p=\"urn:p\"><a p:q=\"1\"> <p:b> </p:b> <b/> <p:c> <p:d/> </p:c> </a></r>", "a"},
        {"xml:space não muda a regra", "<r xml:space=\"preserve\"><a> <b/> </a></r>", "a"},
        {"nota assinada", nota, "infNFe"},
        {"nota reindentada", trocar_todos(nota, "><", ">\n    <"), "infNFe"},
        {"nota com pares no início do infNFe", no_inicio_do_infnfe(nota, pares, 200), "infNFe"},
        {"nota com pares e texto no início do infNFe", no_inicio_do_infnfe(nota, "<!---->x", 200), "infNFe"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        core::result::stack stack;
        const auto documento = lumo::xml::v0::document::load(core::byte_array(c.xml), stack);
        ASSERT_FALSE(stack.has_failed()) << amostras::descrever(stack);
        xmlDocPtr doc = documento.native_handle();
        xmlNodePtr apice = elemento(doc->children, c.apice);
        ASSERT_NE(apice, nullptr);
        const std::string esperado = resumo_por_definicao(doc, apice);
        EXPECT_NE(esperado, "sem c14n");
        EXPECT_EQ(resumo_da_biblioteca(doc, apice), esperado);
    }
}

// A note of about 1 MiB whose infNFe opens with empty comments each
// followed by a blank costs what a note of the same size and shape does
// whose texts are not blanks (a comment followed by an "x"). Were each
// blank to look for its parent's first element from the first child, the
// first would cost n * n steps (minutes), the control n. The figure is in
// bench/digest.
TEST(formatacao, custo_linear_num_mebibyte_de_comentarios_e_brancos) {
    // Under the 1 MiB bound of a note imported through Brisel.
    constexpr std::size_t kTamanho = 1024 * 1024 - 4096;
    // The fastest of this many measures of each: a measure can only be
    // slowed by what runs beside it, never sped up.
    constexpr int kMedidas = 3;
    // The bound on the note with blanks, in times the control: linear, it
    // costs about the control's time; quadratic, thousands of times it.
    constexpr double kRazaoMaxima = 10;

    const std::string nota = amostras::texto(amostras::documento_assinado(erfb::modelo::nfe, 14).get_xml());
    const auto a = nota.find("<DigestValue>") + 13;
    const std::string assinado = nota.substr(a, nota.find("</DigestValue>") - a);
    const std::size_t pares = (kTamanho - nota.size()) / 8;
    const std::string brancos = no_inicio_do_infnfe(nota, "<!----> ", pares);
    const std::string controle = no_inicio_do_infnfe(nota, "<!---->x", pares);
    ASSERT_EQ(brancos.size(), controle.size());
    ASSERT_LE(brancos.size(), kTamanho);
    ASSERT_GT(brancos.size(), kTamanho - 8);

    core::result::stack stack;
    const auto com_brancos = documento_fiscal::from_xml(lumo::xml::v0::document::load(core::byte_array(brancos), stack),
                                                        stack);
    const auto de_controle = documento_fiscal::from_xml(
        lumo::xml::v0::document::load(core::byte_array(controle), stack), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);

    std::string resumo_controle, resumo_brancos;
    double controle_s = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kMedidas; ++i)
        controle_s = std::min(controle_s, tempo_de_cpu([&] {
                                  resumo_controle = de_controle.calcular_digest_value_sem_formatacao(stack);
                              }));
    const double limite_s = kRazaoMaxima * controle_s;
    double brancos_s = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kMedidas && brancos_s > limite_s; ++i) {
        const double medida = tempo_de_cpu(
            [&] { resumo_brancos = com_brancos.calcular_digest_value_sem_formatacao(stack); });
        brancos_s = std::min(brancos_s, medida);
        if (medida > 100 * limite_s) break;  // far past any noise: not measured again
    }
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    // The comments are not in the canonical form and the blanks lie beside
    // elements: the note as signed. The control's "x" texts are content.
    EXPECT_EQ(resumo_brancos, assinado);
    EXPECT_NE(resumo_controle, assinado);
    EXPECT_LE(brancos_s, limite_s) << pares << " pares: " << brancos_s << " s de CPU; o controle, " << controle_s
                                   << " s";
}

}  // namespace
