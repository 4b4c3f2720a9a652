// Building, signing and reading NF-e/NFC-e request documents: schema
// validity, the access key, the signature as an independent verifier sees
// it, and the refusals of malformed XML.
#include <cstdio>

#include <gtest/gtest.h>

#include <lumo/erp/v0/erfb/nfe/processo_gerar_qrcode_result_category.h>

#include "amostras.h"
#include "support/paths.h"
#include "support/pki.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;
using sd::requisicao::documento_fiscal;

// Searches again from one byte after the start of the last match, so overlapping matches count
// too: "aa" is found twice in "aaa". With an empty parte the loop still ends, and the count is the
// length plus one.
std::size_t contar(const std::string& s, const std::string& parte) {
    std::size_t n = 0;
    for (auto p = s.find(parte); p != std::string::npos; p = s.find(parte, p + 1)) ++n;
    return n;
}

// The fixture has no state and only carries the model, so the test body runs once for NF-e and
// once for NFC-e with the same expectations.
class documento_por_modelo : public ::testing::TestWithParam<erfb::modelo> {};

TEST_P(documento_por_modelo, gerado_da_nota_assinado_valida_no_esquema_e_na_assinatura) {
    core::result::stack stack;
    // The note is built apart from the signed document, with the same model and number, and gives
    // the expected values. This needs amostras to give the same key for the same arguments each
    // time.
    auto nota = amostras::nota(GetParam(), 501);
    auto d = amostras::documento_assinado(GetParam(), 501);
    ASSERT_TRUE(d.is_assinado());
    std::string xml = amostras::texto(d.get_xml());

    EXPECT_EQ(amostras::validar(xml, "nfe_v4.00.xsd"), "") << xml;
    EXPECT_TRUE(amostras::verificado_por_xmlsec1(xml, "infNFe"));
    EXPECT_EQ(d.get_chave_acesso().to_string(), nota.get_chave_44_digitos());
    // The check digit is the last of the 44 digits, so it is calculated again from the first 43.
    EXPECT_EQ(static_cast<int>(d.get_chave_acesso().get_digito_verificador()),
              erfb::chave_acesso::calcular_digito_verificador(nota.get_chave_44_digitos().substr(0, 43)));
    EXPECT_EQ(d.get_modelo(), GetParam());
    EXPECT_EQ(d.get_numero_nota_fiscal(), 501u);
    EXPECT_EQ(d.get_codigo_numerico(), amostras::codigo_numerico());
    // In seconds: -10800 is UTC-03:00.
    EXPECT_EQ(d.get_data_hora_emissao().get_offset(), -10800);

    // The signature as the NF-e manual wants it: one certificate, one line,
    // a reference to the infNFe Id.
    auto inicio = xml.find("<Signature");
    // An ASSERT, since substr with npos would throw and hide the reason.
    ASSERT_NE(inicio, std::string::npos);
    std::string assinatura = xml.substr(inicio);
    EXPECT_EQ(assinatura.find('\n'), std::string::npos);
    EXPECT_EQ(assinatura.find('\r'), std::string::npos);
    EXPECT_EQ(contar(assinatura, "<X509Certificate>"), 1u);
    // The Id is the 44-digit key with NFe before it, and the reference puts # in front of that.
    EXPECT_NE(assinatura.find("URI=\"#NFe" + nota.get_chave_44_digitos() + "\""), std::string::npos);
    EXPECT_NE(assinatura.find("xmlns=\"http://www.w3.org/2000/09/xmldsig#\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(modelos, documento_por_modelo, ::testing::Values(erfb::modelo::nfe, erfb::modelo::nfce));

TEST(documento_fiscal, totais_e_textos_escapados) {
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 7);
    std::string xml = amostras::texto(d.get_xml());
    EXPECT_NE(xml.find("<vProd>20.00</vProd>"), std::string::npos);
    EXPECT_NE(xml.find("<vNF>20.00</vNF>"), std::string::npos);
    EXPECT_NE(xml.find("<vPIS>0.10</vPIS>"), std::string::npos);       // 0.65% of 15.00, rounded
    EXPECT_NE(xml.find("<vCOFINS>0.45</vCOFINS>"), std::string::npos);
    // Unrounded this is 0.1875, so the line also shows that cents are rounded and not cut, which
    // would give 0.18.
    EXPECT_NE(xml.find("<vCredICMSSN>0.19</vCredICMSSN>"), std::string::npos);  // 1.25% of 15.00
    EXPECT_NE(xml.find("CANETA AZUL &amp; CIA &lt;ESCOLAR&gt;"), std::string::npos);
    // Homologation: the recipient's name is the one the authorities require.
    EXPECT_NE(xml.find("NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL"), std::string::npos);
    EXPECT_EQ(d.get_email_destinatario().value_or(""), "cliente@example.com");
    EXPECT_EQ(d.get_valor_total(), "20.00");
}

TEST(documento_fiscal, xml_assinado_e_lido_de_novo_e_reassinado_com_uma_so_assinatura) {
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 8);
    core::result::stack stack;
    core::result::stack s;
    lumo::xml::v0::document doc;
    // from_xml is given a whole document here, so the signed node is first put under a new one.
    doc.append_node(d.get_xml(), s);
    auto lido = documento_fiscal::from_xml(doc, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    EXPECT_EQ(lido.get_chave_acesso(), d.get_chave_acesso());
    EXPECT_TRUE(lido.is_assinado());
    // Signing again with another certificate has to replace the signature read from the XML. Were
    // the old one kept, the count below would be 2 and the schema, which takes one Signature,
    // would refuse the note.
    lido.assinar(amostras::certificado("empresa2"), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    std::string xml = amostras::texto(lido.get_xml());
    // The blank after the name keeps SignatureValue and SignatureMethod out of the count.
    EXPECT_EQ(contar(xml, "<Signature "), 1u);
    EXPECT_TRUE(amostras::verificado_por_xmlsec1(xml, "infNFe"));
    EXPECT_EQ(amostras::validar(xml, "nfe_v4.00.xsd"), "");
}

TEST(documento_fiscal, assinatura_alterada_nao_verifica) {
    auto d = amostras::documento_assinado(erfb::modelo::nfe, 9);
    std::string xml = amostras::texto(d.get_xml());
    auto p = xml.find("<vNF>20.00</vNF>");
    ASSERT_NE(p, std::string::npos);
    // 16 is the length of the text found, 5 + 5 + 6 characters. The new text is as long, so
    // nothing but the amount changes, and the signed digest no longer fits.
    xml.replace(p, 16, "<vNF>21.00</vNF>");
    EXPECT_FALSE(amostras::verificado_por_xmlsec1(xml, "infNFe"));
}

// The digest of infNFe as it stands is the signature's DigestValue until
// the note changes under the signature; where the namespace is declared
// does not change it.
TEST(documento_fiscal, digest_value_calculado_do_infnfe_como_esta) {
    const std::string ns = " xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
    const std::string xml = amostras::texto(amostras::documento_assinado(erfb::modelo::nfe, 11).get_xml());
    // 13 is the length of the opening tag, so a is the position of the first character of the
    // Base64 text.
    const auto a = xml.find("<DigestValue>") + 13;
    const std::string assinado = xml.substr(a, xml.find("</DigestValue>") - a);
    // Replaces the first match only, in a copy. The EXPECT matters: a text that is not found would
    // leave the note unchanged, and the case would not test what its name says.
    auto trocar = [&](std::string s, const std::string& de, const std::string& para) {
        const auto p = s.find(de);
        EXPECT_NE(p, std::string::npos) << de;
        return p == std::string::npos ? s : s.replace(p, de.size(), para);
    };
    const struct {
        const char* nome;
        std::string xml;
        bool igual;
    } casos[] = {
        {"como assinada", xml, true},
        {"namespace herdado do nfeProc", "<nfeProc" + ns + ">" + trocar(xml, "<NFe" + ns, "<NFe") + "</nfeProc>", true},
        {"vNF alterado depois de assinar", trocar(xml, "<vNF>20.00</vNF>", "<vNF>19.00</vNF>"), false},
    };
    for (const auto& c : casos) {
        core::result::stack stack;
        // from_xml finds the note as the root and also inside nfeProc. In the second case NFe has
        // lost its own declaration and inherits the wrapper's, which the canonical form writes out
        // on infNFe all the same.
        const auto d = documento_fiscal::from_xml(lumo::xml::v0::document::load(core::byte_array(c.xml), stack), stack);
        const std::string calculado = d.calcular_digest_value(stack);
        ASSERT_TRUE(stack.has_succedded()) << c.nome << ": " << amostras::descrever(stack);
        // Only digests are compared; the signature is not verified. A note changed after signing
        // is therefore still read without failure and gives a digest, just not the signed one.
        EXPECT_EQ(calculado == assinado, c.igual) << c.nome << ": " << calculado;
        // A 20-byte SHA-1 digest is 28 characters in Base64, so a case expected to differ must
        // still give a full digest and not an empty text.
        EXPECT_EQ(calculado.size(), 28u) << c.nome;
    }
    core::result::stack stack;
    // A default document has no infNFe to digest. The result is an empty text, and the stack tells
    // the caller why.
    EXPECT_EQ(documento_fiscal().calcular_digest_value(stack), "");
    EXPECT_TRUE(stack.has_failed());
}

// Without the formatting between its elements, every layout of a signed
// note gives its DigestValue; a value changed, a blank added inside a text
// or an element's text turned into blanks gives another digest.
TEST(documento_fiscal, digest_value_sem_formatacao_igual_em_todo_leiaute) {
    const std::string xml = amostras::texto(amostras::documento_assinado(erfb::modelo::nfe, 12).get_xml());
    const auto a = xml.find("<DigestValue>") + 13;
    const std::string assinado = xml.substr(a, xml.find("</DigestValue>") - a);
    // Unlike the helper of the test above, this one replaces every match. The search goes on after
    // the inserted text, so what was just put in is not searched again; without a match the text
    // comes back unchanged.
    auto trocar = [](std::string s, const std::string& de, const std::string& para) {
        for (auto p = s.find(de); p != std::string::npos; p = s.find(de, p + para.size()))
            s.replace(p, de.size(), para);
        return s;
    };
    // For a change in one place, with a check that the place exists.
    auto uma_vez = [](std::string s, const std::string& de, const std::string& para) {
        const auto p = s.find(de);
        EXPECT_NE(p, std::string::npos) << de;
        return p == std::string::npos ? s : s.replace(p, de.size(), para);
    };
    // Wherever two tags touch, a line break and four blanks go between them, also inside
    // Signature. The comparison does not suffer, since the digest is taken from infNFe and
    // assinado was cut out of the text before.
    const std::string indentada = trocar(xml, "><", ">\n    <");
    // An XML parser turns CR LF into LF on loading, so the reader meets a line break and two tabs
    // here.
    const std::string tabulada = trocar(xml, "><", ">\r\n\t\t<");
    const struct {
        const char* nome;
        std::string xml;
        bool igual;      // without the formatting, the signed DigestValue
        bool como_esta;  // as it stands, the signed DigestValue
    } casos[] = {
        {"como assinada", xml, true, true},
        {"reindentada", indentada, true, false},
        {"CR LF e tabulações entre os elementos", tabulada, true, false},
        {"reindentada, um valor alterado", uma_vez(indentada, "<vNF>20.00</vNF>", "<vNF>19.00</vNF>"), false, false},
        {"um espaço a mais num texto", uma_vez(xml, "<natOp>VENDA DE", "<natOp>VENDA  DE"), false, false},
        {"reindentada, um espaço a mais num texto", uma_vez(indentada, "<natOp>VENDA DE", "<natOp>VENDA  DE"), false,
         false},
        {"um espaço no fim de um texto", uma_vez(xml, "MERCADORIA</natOp>", "MERCADORIA </natOp>"), false, false},
    };
    for (const auto& c : casos) {
        core::result::stack stack;
        const auto d = documento_fiscal::from_xml(lumo::xml::v0::document::load(core::byte_array(c.xml), stack), stack);
        ASSERT_TRUE(stack.has_succedded()) << c.nome << ": " << amostras::descrever(stack);
        const std::string sem_formatacao = d.calcular_digest_value_sem_formatacao(stack);
        // The canonical form keeps the blanks between elements as text, so the reindented notes
        // give another digest here while the call above still gives the signed one. The two flags
        // of a case tell the methods apart.
        const std::string como_esta = d.calcular_digest_value(stack);
        ASSERT_TRUE(stack.has_succedded()) << c.nome << ": " << amostras::descrever(stack);
        EXPECT_EQ(sem_formatacao == assinado, c.igual) << c.nome << ": " << sem_formatacao;
        EXPECT_EQ(como_esta == assinado, c.como_esta) << c.nome << ": " << como_esta;
        EXPECT_EQ(sem_formatacao.size(), 28u) << c.nome;
    }

    // The blanks that are an element's whole text are its value: not the
    // digest of the element left empty.
    const std::string brancos = uma_vez(xml, "<vNF>20.00</vNF>", "<vNF>   </vNF>");
    const std::string vazio = uma_vez(xml, "<vNF>20.00</vNF>", "<vNF></vNF>");
    core::result::stack stack;
    const auto b = documento_fiscal::from_xml(lumo::xml::v0::document::load(core::byte_array(brancos), stack), stack);
    const auto v = documento_fiscal::from_xml(lumo::xml::v0::document::load(core::byte_array(vazio), stack), stack);
    EXPECT_NE(b.calcular_digest_value_sem_formatacao(stack), v.calcular_digest_value_sem_formatacao(stack));
    // A failed call gives an empty text, which would also differ from a digest. This makes sure
    // that both digests compared above were really computed.
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);

    EXPECT_EQ(documento_fiscal().calcular_digest_value_sem_formatacao(stack), "");
    EXPECT_TRUE(stack.has_failed());
}

TEST(documento_fiscal, xml_recusado_com_o_motivo) {
    std::string valido = amostras::texto(amostras::documento_assinado(erfb::modelo::nfe, 10).get_xml());
    std::string chave = amostras::nota(erfb::modelo::nfe, 10).get_chave_44_digitos();
    // Each call starts from the valid text and changes the first match. The text must be there:
    // replace at npos throws, so a mistaken row ends the test instead of passing.
    auto trocar = [&](const std::string& de, const std::string& para) {
        std::string s = valido;
        s.replace(s.find(de), de.size(), para);
        return s;
    };
    std::string outra_chave = chave;
    // Another last digit is a wrong check digit for the same 43 digits: 0 becomes 1, and 1 to 9
    // become 0.
    outra_chave[43] = chave[43] == '0' ? '1' : '0';
    struct caso {
        const char* nome;
        std::string xml;
    } casos[] = {
        {"sem raiz", ""},
        {"outra raiz", "<retEnviNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"/>"},
        {"sem namespace", trocar(" xmlns=\"http://www.portalfiscal.inf.br/nfe\"", "")},
        {"digito verificador errado", trocar("NFe" + chave, "NFe" + outra_chave)},
        {"numero diferente da chave", trocar("<nNF>10</nNF>", "<nNF>11</nNF>")},
        {"versao desconhecida", trocar("versao=\"4.00\"", "versao=\"9.99\"")},
    };
    for (const auto& c : casos) {
        // Loading reports to a stack of its own, so what is checked below is the refusal by
        // from_xml and not trouble while parsing. The row with an empty text skips loading and
        // uses a document without a root.
        core::result::stack carga;
        auto doc = c.xml.empty() ? lumo::xml::v0::document()
                                 : lumo::xml::v0::document::load(core::byte_array(c.xml), carga);
        core::result::stack stack;
        auto d = documento_fiscal::from_xml(doc, stack);
        EXPECT_TRUE(stack.has_failed()) << c.nome;
        // EXPECT does not stop the test, so the category is asked for only when there is a failure
        // to take it from.
        if (stack.has_failed()) {
            EXPECT_EQ(std::string(stack.get_category().name()), "lumo-erp-sefaz-data") << c.nome;
        }
        // A refused document comes back without a key, even where the key was readable, as in the
        // row with another nNF.
        EXPECT_TRUE(d.get_chave_acesso().empty()) << c.nome;
    }
}

TEST(documento_fiscal, nota_incompleta_recusada) {
    auto sem_itens = amostras::nota(erfb::modelo::nfe, 11);
    sem_itens.itens.clear();
    auto cnpj_curto = amostras::nota(erfb::modelo::nfe, 11);
    // 13 digits, one short of a CNPJ.
    cnpj_curto.emissor.cnpj = "1122233300018";
    auto cst_desconhecido = amostras::nota(erfb::modelo::nfe, 11);
    cst_desconhecido.itens[0].imposto_icms.csosn = "999";
    // Numbers a client may send that no field of the layout takes.
    auto valor_negativo = amostras::nota(erfb::modelo::nfe, 11);
    valor_negativo.itens[0].prod.valor_total = -500;
    auto aliquota_acima_de_100 = amostras::nota(erfb::modelo::nfe, 11);
    aliquota_acima_de_100.itens[1].pis.aliquota = 1000001;
    auto base_enorme = amostras::nota(erfb::modelo::nfe, 11);
    // Doubling this value already overflows 64 bits, so the range has to be checked before any
    // rate is applied to it.
    base_enorme.itens[1].cofins.base_calculo = INT64_MAX;
    auto menor_inteiro = amostras::nota(erfb::modelo::nfe, 11);
    // The smallest value has no positive counterpart in 64 bits, and negating it is undefined
    // behaviour, so a check must not begin by taking the absolute value.
    menor_inteiro.troco = INT64_MIN;
    // The braces copy the seven notes, so each must have its change before this line. Each has one
    // thing wrong and gets a new stack, which shows that it is refused for itself.
    for (const auto& n : {sem_itens, cnpj_curto, cst_desconhecido, valor_negativo, aliquota_acima_de_100, base_enorme,
                          menor_inteiro}) {
        core::result::stack stack;
        documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, stack);
        EXPECT_TRUE(stack.has_failed());
    }
}

TEST(documento_fiscal, qrcode_exige_nfce_token_e_csc) {
    using categoria = erfb::nfe::processo_gerar_qrcode_result_category;
    core::result::stack stack;
    auto nfe = documento_fiscal::from_nota_fiscal(amostras::nota(erfb::modelo::nfe, 12), erfb::nfe::versao::v4_00, stack);
    auto nfce = documento_fiscal::from_nota_fiscal(amostras::nota(erfb::modelo::nfce, 12), erfb::nfe::versao::v4_00, stack);
    ASSERT_TRUE(stack.has_succedded());
    struct caso {
        // A pointer, so that the rows work on the document itself. The three refused calls on nfce
        // must leave it fit for the valid call after the loop.
        documento_fiscal* d;
        const char* token;
        const char* csc;
        int codigo;
    } casos[] = {
        {&nfe, "1", "CSC0TESTE0123456789ABCDEF", categoria::modelo_invalido},
        {&nfce, "", "CSC0TESTE0123456789ABCDEF", categoria::id_token_invalido},
        {&nfce, "1234567", "CSC0TESTE0123456789ABCDEF", categoria::id_token_invalido},
        {&nfce, "0001", "curto", categoria::csc_invalido},
    };
    for (const auto& c : casos) {
        core::result::stack s;
        // The code tells which check refused the row. An empty token and one of seven digits stop
        // at the token; 0001 passes that check, and the row stops at the short CSC.
        c.d->gerar_qrcode(c.token, c.csc, s);
        ASSERT_TRUE(s.has_failed()) << c.token << " " << c.csc;
        EXPECT_EQ(s.get_value(), c.codigo) << c.token << " " << c.csc;
        EXPECT_TRUE(s.get_category() == categoria::instance());
    }
    core::result::stack s;
    nfce.gerar_qrcode("000001", "CSC0TESTE0123456789ABCDEF", s);
    ASSERT_TRUE(s.has_succedded()) << amostras::descrever(s);
    std::string chave = amostras::nota(erfb::modelo::nfce, 12).get_chave_44_digitos();
    // rfind with position 0 looks only at the start, so 0 means that the value begins with this
    // text. The token 000001 is written as 1, without its leading zeros.
    EXPECT_EQ(nfce.get_qrcode_value()->rfind("https://www.homologacao.nfce.fazenda.sp.gov.br/NFCeConsultaPublica/Paginas/ConsultaQRCode.aspx?p=" + chave + "|2|2|1|", 0),
              0u)
        << *nfce.get_qrcode_value();
}

// Offline NFC-e (tpEmis 9): the QR code carries the digest of infNFe, which
// must be the DigestValue the signature computes afterwards.
TEST(documento_fiscal, qrcode_offline_leva_o_digest_da_assinatura) {
    auto nota = amostras::nota(erfb::modelo::nfce, 13);
    nota.ide.tipo_emissao = erfb::tipo_emissao::contingencia_offline_nfce;
    nota.ide.data_contingencia = nota.ide.data_emissao;
    nota.ide.justificativa_contingencia = "SEM CONEXAO COM A INTERNET NO MOMENTO";
    core::result::stack stack;
    auto d = documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, stack);
    d.adicionar_url_chave(stack);
    // The QR code is made before the signature exists, so gerar_qrcode has to compute the digest
    // itself. infNFe must not change between this call and assinar, or the QR code would carry a
    // digest other than the signed one.
    d.gerar_qrcode("2", "CSC0TESTE0123456789ABCDEF", stack);
    d.assinar(amostras::certificado(), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    std::string xml = amostras::texto(d.get_xml());
    EXPECT_EQ(amostras::validar(xml, "nfe_v4.00.xsd"), "") << xml;
    auto a = xml.find("<DigestValue>") + 13;
    std::string digest = xml.substr(a, xml.find("</DigestValue>") - a);
    std::string hex;
    // The QR code holds the characters of the Base64 text in hexadecimal, not the bytes of the
    // digest: A is 65 and gives 41, so 28 characters give 56. unsigned char keeps the shift from
    // giving a negative index.
    for (unsigned char c : digest) {
        static const char* h = "0123456789ABCDEF";
        hex += h[c >> 4];
        hex += h[c & 15];
    }
    char dia[3];
    // Two digits, so day 5 is written 05; the third byte of dia is for the closing zero.
    std::snprintf(dia, sizeof dia, "%02u", unsigned(nota.ide.data_emissao.get_date().get_day()));
    // Day, total, digest and token stand in this order; the last 2 is the token passed to
    // gerar_qrcode.
    EXPECT_NE(d.get_qrcode_value()->find(std::string("|") + dia + "|20.00|" + hex + "|2|"), std::string::npos)
        << *d.get_qrcode_value();
}

}  // namespace

namespace {

// A company still set to layout 3.10 gets a 4.00 document that says so, so
// that the NFC-e road adds the key-query URL the 4.00 schema requires.
TEST(documento_fiscal, nota_gerada_sempre_no_leiaute_4_00) {
    lumo::core::v0::result::stack stack;
    auto d = lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
        amostras::nota(lumo::erp::v0::erfb::modelo::nfce, 14), lumo::erp::v0::erfb::nfe::versao::v3_10, stack);
    ASSERT_TRUE(stack.has_succedded());
    // The version asked for, 3.10, must be gone from the object as well as from the versao
    // attribute.
    EXPECT_EQ(d.get_versao(), lumo::erp::v0::erfb::nfe::versao::v4_00);
    EXPECT_NE(amostras::texto(d.get_xml()).find("versao=\"4.00\""), std::string::npos);
}

}  // namespace
