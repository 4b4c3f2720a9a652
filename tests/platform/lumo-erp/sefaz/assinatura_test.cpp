// The library's signer against the reference signer (xmlsec from its own
// template): the same unsigned documents signed by both must come out byte
// for byte the same, and xmlsec1 must accept ours. The documents cover what
// changes the canonical forms: notes of both models (the NFC-e with
// infNFeSupl between infNFe and the Signature), many items, texts and
// attributes with characters C14N escapes, non-ASCII text, namespace
// declarations and xml: attributes the signed element inherits, every
// event kind and a void.
#include <gtest/gtest.h>

#include <libxml/tree.h>

#include <functional>
#include <thread>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

#include "amostras.h"
#include "support/xmlsec/assinatura.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;
using sd::requisicao::documento_fiscal;

const core::datetime agora(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -3 * 3600);

// An NF-e of the samples issued at that fixed moment: two builds of one
// number are the same document.
fiscal::nota_fiscal emitida(std::uint32_t numero) {
    auto n = amostras::nota(erfb::modelo::nfe, numero);
    n.ide.data_emissao = agora;
    return n;
}

// One unsigned request, type-erased: its signer, its root and a copy.
struct documento {
    std::string nome;
    std::string assinado;  // local name of the signed element
    std::function<void(const lumo::cryptography::v0::pkcs12&, core::result::stack&)> assinar;
    std::function<lumo::xml::v0::element()> raiz;
};

template <typename T>
documento de(std::string nome, std::string assinado, std::shared_ptr<T> r) {
    return {std::move(nome), std::move(assinado),
            [r](const lumo::cryptography::v0::pkcs12& c, core::result::stack& s) { r->assinar(c, s); },
            [r] { return r->get_xml(); }};
}

// The same request twice, from the same unsigned tree.
template <typename T>
std::pair<documento, documento> par(const std::string& nome, const std::string& assinado, const T& original) {
    return {de(nome, assinado, std::make_shared<T>(original)), de(nome, assinado, std::make_shared<T>(original))};
}

std::string referencia(const documento& d, const std::string& empresa = "empresa1") {
    auto c = amostras::certificado(empresa);
    xmlNodePtr raiz = d.raiz().native_handle();
    return tovra::test::assinar_com_xmlsec(raiz->doc, raiz, c.native_private_key(),
                                           c.get_certificate().native_handle());
}

documento_fiscal de_nota(const fiscal::nota_fiscal& n) {
    core::result::stack stack;
    auto d = documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    return d;
}

// A note's XML edited as text and read back, for what the builder never
// writes: character references, declarations on NFe, xml: attributes.
documento_fiscal editada(const documento_fiscal& original,
                         const std::vector<std::pair<std::string, std::string>>& trocas) {
    std::string xml = amostras::texto(original.get_xml());
    for (const auto& [de, para] : trocas) {
        auto p = xml.find(de);
        EXPECT_NE(p, std::string::npos) << de;
        if (p != std::string::npos) xml.replace(p, de.size(), para);
    }
    core::result::stack stack;
    auto doc = lumo::xml::v0::document::load(core::byte_array(xml), stack);
    auto d = documento_fiscal::from_xml(doc, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack) << xml;
    return d;
}

std::vector<std::pair<documento, documento>> documentos() {
    std::vector<std::pair<documento, documento>> v;
    core::result::stack stack;
    auto nfe = de_nota(amostras::nota(erfb::modelo::nfe, 601));
    v.push_back(par("NF-e", "infNFe", nfe));

    auto nfce = de_nota(amostras::nota(erfb::modelo::nfce, 602));
    nfce.adicionar_url_chave(stack);
    nfce.gerar_qrcode("000001", "CSC0TESTE0123456789ABCDEF", stack);
    v.push_back(par("NFC-e com infNFeSupl", "infNFe", nfce));

    auto grande = amostras::nota(erfb::modelo::nfe, 603);
    while (grande.itens.size() < 50) grande.itens.push_back(grande.itens[grande.itens.size() % 2]);
    grande.pagamentos[0].valor = 50000;
    v.push_back(par("NF-e de 50 itens", "infNFe", de_nota(grande)));

    auto textos = amostras::nota(erfb::modelo::nfe, 604);
    textos.itens[0].prod.descricao = "A\xc3\x87\xc3\x9a" "CAR \"ESPECIAL\" 1>0 & <MAIS> \xe2\x82\xac 'aspas'";
    textos.informacoes_complementares = "Linha um\nLinha dois\tcom tabula\xc3\xa7\xc3\xa3o";
    v.push_back(par("textos escapados e não ASCII", "infNFe", de_nota(textos)));

    // A CR survives parsing only as a reference; an attribute takes TAB, LF
    // and CR as references too.
    v.push_back(par("CR e referências em texto e atributo", "infNFe",
                    editada(de_nota(amostras::nota(erfb::modelo::nfe, 605)), {{"<infCpl>Documento de teste</infCpl>",
                                   "<infCpl>um&#13;dois&#13;&#10;tr&#234;s &amp; &lt;&gt; &quot;</infCpl>"
                                   "<obsCont xCampo=\"a&amp;b&lt;c&gt;d&quot;e&#9;f&#10;g&#13;h'\">"
                                   "<xTexto>x</xTexto></obsCont>"}})));

    // Declarations a client put on its NFe, in scope for infNFe and for
    // SignedInfo: the prefixed ones appear on both, in prefix order.
    v.push_back(par("NFe com declarações extras", "infNFe",
                    editada(de_nota(amostras::nota(erfb::modelo::nfe, 606)), {{"<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">",
                                   "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
                                   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                   "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" xmlns:a=\"urn:tovra:a'b\" "
                                   "xsi:schemaLocation=\"http://www.portalfiscal.inf.br/nfe nfe_v4.00.xsd\">"}})));

    // xml: attributes of an ancestor are inherited by both apexes.
    v.push_back(par("NFe com xml:lang e xml:space", "infNFe",
                    editada(de_nota(amostras::nota(erfb::modelo::nfe, 607)), {{"<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">",
                                   "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" xml:space=\"preserve\" "
                                   "xml:lang=\"pt&quot;BR\">"}})));

    auto chave = nfe.get_chave_acesso();
    auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ULL, stack);
    v.push_back(par("cancelamento", "infEvento",
                    sd::requisicao::evento::from_data(canc, chave, erfb::ambiente::homologacao, agora, stack)));
    auto subst = sd::requisicao::cancelamento::from_data("Substituida pela nota seguinte & <outra>", 135260000000001ULL,
                                                         35, "tovra 1.0", nfce.get_chave_acesso(), stack);
    v.push_back(par("cancelamento por substituição", "infEvento",
                    sd::requisicao::evento::from_data(subst, chave, erfb::ambiente::homologacao, agora, stack)));
    auto cc = sd::requisicao::carta_correcao::from_data("Corre\xc3\xa7\xc3\xa3o do endere\xc3\xa7o: \"R\" & <S>", stack);
    v.push_back(par("carta de correção", "infEvento",
                    sd::requisicao::evento::from_data(cc, chave, erfb::ambiente::homologacao, agora, 3, stack)));
    auto epec = sd::requisicao::epec_nfe::from_documento_fiscal(nfe, "tovra 1.0", stack);
    v.push_back(par("EPEC", "infEvento",
                    sd::requisicao::evento::from_data(epec, chave, erfb::ambiente::homologacao, agora, stack)));
    v.push_back(par("inutilização", "infInut",
                    sd::requisicao::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                                            "Numeracao pulada por falha do sistema", estado::SP,
                                                            erfb::modelo::nfce, 26, 1, 10, 20, 11222333000181ULL,
                                                            stack)));
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    return v;
}

TEST(assinatura, igual_byte_a_byte_a_de_referencia_e_aceita_pelo_xmlsec1) {
    for (auto& [nosso, ref] : documentos()) {
        SCOPED_TRACE(nosso.nome);
        core::result::stack stack;
        nosso.assinar(amostras::certificado(), stack);
        ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
        ASSERT_EQ(referencia(ref), "");
        std::string xml = amostras::texto(nosso.raiz());
        EXPECT_EQ(xml, amostras::texto(ref.raiz()));
        EXPECT_TRUE(amostras::verificado_por_xmlsec1(xml, nosso.assinado)) << xml;

        // Signed again, with another certificate: the signature is replaced.
        nosso.assinar(amostras::certificado("empresa2"), stack);
        ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
        ASSERT_EQ(referencia(ref, "empresa2"), "");
        EXPECT_EQ(amostras::texto(nosso.raiz()), amostras::texto(ref.raiz()));
    }
}

// The per-thread keys and buffers: threads signing at once, each with its
// own certificate, make what one thread makes.
TEST(assinatura, threads_ao_mesmo_tempo) {
    const char* empresas[] = {"empresa1", "empresa2", "legado", "empresa1"};
    std::vector<lumo::cryptography::v0::pkcs12> certificados;
    for (const char* e : empresas) certificados.push_back(amostras::certificado(e));
    std::vector<std::vector<documento_fiscal>> feitos(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 20; ++i) {
                core::result::stack stack;
                auto d = documento_fiscal::from_nota_fiscal(emitida(700 + 20 * t + i), erfb::nfe::versao::v4_00, stack);
                d.assinar(certificados[static_cast<std::size_t>(t)], stack);
                if (stack.has_succedded()) feitos[static_cast<std::size_t>(t)].push_back(d);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(feitos[static_cast<std::size_t>(t)].size(), 20u) << t;
        for (std::uint32_t i = 0; i < 20; ++i) {
            auto ref = de_nota(emitida(700 + 20 * t + i));
            auto r = de("", "", std::make_shared<documento_fiscal>(ref));
            ASSERT_EQ(referencia(r, empresas[t]), "");
            EXPECT_EQ(amostras::texto(feitos[static_cast<std::size_t>(t)][i].get_xml()), amostras::texto(r.raiz()))
                << t << " " << i;
        }
    }
    EXPECT_TRUE(amostras::verificado_por_xmlsec1(amostras::texto(feitos[2][19].get_xml()), "infNFe"));
}

// A document libxml2 cannot canonicalise (a relative namespace URI) is not
// signed again: the signature it had stays as it was.
TEST(assinatura, falha_deixa_o_documento_como_estava) {
    auto d = editada(amostras::documento_assinado(erfb::modelo::nfe, 608),
                     {{"<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">",
                       "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" xmlns:r=\"relativo\">"}});
    ASSERT_TRUE(d.is_assinado());
    std::string antes = amostras::texto(d.get_xml());
    core::result::stack stack;
    d.assinar(amostras::certificado(), stack);
    ASSERT_TRUE(stack.has_failed());
    EXPECT_TRUE(stack.get_category() == sd::sefaz_data_result_category::instance());
    EXPECT_EQ(stack.get_value(), 3);
    EXPECT_EQ(amostras::texto(d.get_xml()), antes);
    auto ref = de("", "", std::make_shared<documento_fiscal>(d));
    EXPECT_NE(referencia(ref), "");
}

// An event read from a client's XML is signed only when its infEvento has
// an Id for the reference to point to, as the reference signer demands.
TEST(assinatura, evento_sem_id_nao_assinado) {
    core::result::stack stack;
    auto canc = sd::requisicao::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ULL, stack);
    auto ev = sd::requisicao::evento::from_data(canc, amostras::documento_assinado(erfb::modelo::nfe, 610).get_chave_acesso(),
                                                erfb::ambiente::homologacao, agora, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    std::string xml = amostras::texto(ev.get_xml());
    auto inicio = xml.find(" Id=\"");
    ASSERT_NE(inicio, std::string::npos);
    auto fim = xml.find('"', inicio + 5);
    for (const std::string& troca : {std::string(" Id=\"\""), std::string()}) {
        std::string editado = xml;
        editado.replace(inicio, fim + 1 - inicio, troca);
        core::result::stack s;
        auto lido = sd::requisicao::evento::from_xml(lumo::xml::v0::document::load(core::byte_array(editado), s), s);
        ASSERT_TRUE(s.has_succedded()) << amostras::descrever(s) << editado;
        EXPECT_NE(referencia(de("", "", std::make_shared<sd::requisicao::evento>(lido))), "");
        lido.assinar(amostras::certificado(), s);
        EXPECT_TRUE(s.has_failed()) << editado;
        EXPECT_EQ(s.get_value(), 3);
        EXPECT_FALSE(lido.is_assinado());
    }
}

}  // namespace
