// The NFe generated from a structured note, byte for byte: the files in
// notas/ hold what the generator wrote for these notes when it parsed the
// text it had assembled, so that a change in how the tree is built cannot
// change a document (schema validity is the other tests' concern; some
// texts here, with line breaks, are not valid for their fields). The notes between them take every branch of
// the generator: both models and environments, each ICMS, PIS and COFINS
// group, the optional fields present and absent, contingency, card
// payments and change, and texts with characters XML escapes, line breaks
// and blanks at their ends.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "amostras.h"
#include "support/paths.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
using erfb::nfe::sefaz_data::requisicao::documento_fiscal;

const core::datetime emissao(core::date(12, 12, 2026), core::time(9, 30, 15, 0), -3 * 3600);

// A note of the samples issued at the files' fixed moment, with their cNF.
fiscal::nota_fiscal amostra(erfb::modelo modelo, std::uint32_t numero) {
    auto n = amostras::nota(modelo, numero);
    n.ide.data_emissao = emissao;
    n.ide.codigo_numerico = 12345678;
    return n;
}

fiscal::nota_fiscal completa() {
    auto n = amostra(erfb::modelo::nfe, 811);
    n.ide.ambiente = erfb::ambiente::producao;
    n.ide.natureza_operacao = "  VENDA \"ESPECIAL\" & <OUTRAS>\t";
    n.ide.data_saida = core::datetime(core::date(13, 12, 2026), core::time(8, 0, 0, 0), -2 * 3600);
    n.ide.tipo_emissao = erfb::tipo_emissao::contingencia_fs_da;
    n.ide.data_contingencia = emissao;
    n.ide.justificativa_contingencia = "SEFAZ FORA DO AR DESDE AS 9H \xe2\x80\x94 SEM PREVIS\xc3\x83O";
    n.ide.indicador_intermediador = 0;
    n.ide.finalidade = 1;
    n.emissor.crt = 3;
    n.emissor.endereco_emitente.complemento = "LOJA 2 'FUNDOS'";
    n.dest->cnpj.clear();
    n.dest->cpf = "12345678909";
    n.dest->nome = "JO\xc3\x83O D'\xc3\x81VILA & FILHOS";
    n.dest->indicador_ie = 1;
    n.dest->ie = "123456789";
    n.dest->endereco_destinatario->telefone = "11999998888";
    fiscal::item a;
    a.prod = {"A-1", "7891234567895", "PRODUTO COM ICMS\r\nSEGUNDA LINHA\rTERCEIRA", "22030000", "0302100", 5405,
              "CX", 12345, 123456789012, 1524, 150, 300, 100, 50};
    a.imposto_icms = {0, "00", "", 3, 1524, 180000, 0};
    a.pis = {"01", 1524, 16500};
    a.cofins = {"02", 1524, 76000};
    a.valor_tributos = 412;
    a.informacoes_adicionais = "  LOTE 7 <VALIDADE 2027>  ";
    fiscal::item b;
    b.prod = {"B-2", "SEM GTIN", "ISENTO", "84713012", "", 5102, "UN", 10000, 5000000000, 500, 0, 0, 0, 0};
    b.imposto_icms.cst = "40";
    b.imposto_icms.origem = 2;
    b.pis.cst = "49";
    b.cofins.cst = "99";
    fiscal::item c = b;
    c.prod.codigo = "C-3";
    c.imposto_icms.cst = "60";
    c.pis.cst = "04";
    c.cofins.cst = "06";
    n.itens = {a, b, c};
    n.pagamentos = {{"03", 1000, {}}, {"17", 924, 1}, {"01", 500, {}}};
    n.troco = 500;
    n.informacoes_fisco = "DOCUMENTO EMITIDO POR ME OU EPP OPTANTE PELO SIMPLES";
    n.informacoes_complementares = "Pedido 123\r\nEntrega: \"portaria\"";
    return n;
}

fiscal::nota_fiscal estrangeiro() {
    auto n = amostra(erfb::modelo::nfe, 812);
    n.ide.ambiente = erfb::ambiente::producao;
    n.ide.destino_operacao = 3;
    n.emissor.nome_fantasia.clear();
    n.emissor.endereco_emitente.telefone.clear();
    fiscal::destinatario d;
    d.id_estrangeiro = "AB123456";
    d.endereco_destinatario = fiscal::endereco{"5TH AVENUE", "1", "", "MANHATTAN", 9999999, "EXTERIOR", "EX", "", ""};
    n.dest = d;
    const char* csosns[] = {"500", "300", "103", "400"};
    for (const char* c : csosns) {
        fiscal::item it = n.itens[0];
        it.imposto_icms.csosn = c;
        n.itens.push_back(it);
    }
    n.pagamentos.clear();
    n.informacoes_complementares = "   ";
    n.resp_tecnico.reset();
    return n;
}

fiscal::nota_fiscal consumidor() {
    auto n = amostra(erfb::modelo::nfce, 813);
    n.ide.ambiente = erfb::ambiente::producao;
    n.ide.tipo_emissao = erfb::tipo_emissao::contingencia_offline_nfce;
    n.ide.data_contingencia = emissao;
    n.ide.justificativa_contingencia = "SEM CONEXAO COM A INTERNET";
    fiscal::destinatario d;
    d.cpf = "12345678909";
    d.email = " cliente@example.com ";
    n.dest = d;
    n.pagamentos = {{"04", 2000, 2}};
    return n;
}

struct caso {
    const char* arquivo;
    fiscal::nota_fiscal nota;
};

std::vector<caso> casos() {
    return {{"nfe-homologacao.xml", amostra(erfb::modelo::nfe, 801)},
            {"nfce-homologacao.xml", amostra(erfb::modelo::nfce, 802)},
            {"nfe-completa.xml", completa()},
            {"nfe-estrangeiro.xml", estrangeiro()},
            {"nfce-offline.xml", consumidor()}};
}

std::string ler(const std::string& caminho) {
    std::ifstream f(caminho, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(nota_fiscal_xml, bytes_de_cada_nota_como_os_arquivos) {
    for (const auto& c : casos()) {
        SCOPED_TRACE(c.arquivo);
        core::result::stack stack;
        auto d = documento_fiscal::from_nota_fiscal(c.nota, erfb::nfe::versao::v4_00, stack);
        ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
        std::string xml = amostras::texto(d.get_xml());
        std::string esperado = ler(tovra::test::source_dir() + "/tests/platform/lumo-erp/sefaz/notas/" + c.arquivo);
        EXPECT_EQ(xml, esperado);
    }
}

// A text XML cannot hold (a control character, a byte that is no UTF-8)
// makes no document.
TEST(nota_fiscal_xml, texto_que_o_xml_nao_admite_recusado) {
    for (std::string ruim : {std::string("CANETA\x01"), std::string("CANETA \xff"), std::string("A\0B", 3),
                             std::string("\xed\xa0\x80"), std::string("\xc0\xaf")}) {
        auto n = amostras::nota(erfb::modelo::nfe, 814);
        n.itens[1].prod.descricao = ruim;
        core::result::stack stack;
        auto d = documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, stack);
        EXPECT_TRUE(stack.has_failed()) << ruim;
        EXPECT_TRUE(d.get_chave_acesso().empty());
    }
}

// A value the document cannot hold makes no document: it is never written
// as an empty element (an empty dhEmi would be keyed, signed and sent, and
// the stored request could not be read again). The failure names the field.
TEST(nota_fiscal_xml, valor_que_o_documento_nao_exprime_recusado) {
    const core::date dia(12, 12, 2026);
    const core::time hora(9, 30, 15, 0);
    struct caso {
        const char* campo;
        std::function<void(fiscal::nota_fiscal&)> mudar;
    };
    const caso casos[] = {
        {"dhEmi", [&](fiscal::nota_fiscal& n) { n.ide.data_emissao = core::datetime(dia, hora, -29488); }},
        {"dhEmi",
         [&](fiscal::nota_fiscal& n) { n.ide.data_emissao = core::datetime(core::date(1, 2, 12026), hora, 0); }},
        {"dhSaiEnt", [&](fiscal::nota_fiscal& n) { n.ide.data_saida = core::datetime(dia, hora, -3 * 3600 + 1); }},
        {"dhCont",
         [&](fiscal::nota_fiscal& n) {
             n.ide.tipo_emissao = erfb::tipo_emissao::contingencia_fs_da;
             n.ide.data_contingencia = core::datetime(dia, hora, 45);
             n.ide.justificativa_contingencia = "SEFAZ FORA DO AR DESDE AS 9H";
         }},
        {"ide/nNF", [](fiscal::nota_fiscal& n) { n.ide.numero = 0; }},
    };
    for (const auto& c : casos) {
        auto n = amostras::nota(erfb::modelo::nfe, 815);
        c.mudar(n);
        SCOPED_TRACE(c.campo);
        core::result::stack stack;
        auto d = documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, stack);
        ASSERT_TRUE(stack.has_failed());
        EXPECT_EQ(std::string(stack.get_category().name()), "lumo-erp-sefaz-data") << amostras::descrever(stack);
        EXPECT_STREQ(stack.top().get_argument_value("campo"), c.campo) << amostras::descrever(stack);
        EXPECT_TRUE(d.get_chave_acesso().empty());
        EXPECT_FALSE(d.get_xml().find_child("infNFe").has_value());
    }
    // The same offsets in whole minutes are written.
    auto n = amostras::nota(erfb::modelo::nfe, 816);
    n.ide.data_emissao = core::datetime(dia, hora, -(8 * 3600 + 11 * 60));
    n.ide.data_saida = core::datetime(dia, hora, 5 * 3600 + 45 * 60);
    core::result::stack stack;
    auto d = documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    const std::string xml = amostras::texto(d.get_xml());
    EXPECT_NE(xml.find("<dhEmi>2026-12-12T09:30:15-08:11</dhEmi>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<dhSaiEnt>2026-12-12T09:30:15+05:45</dhSaiEnt>"), std::string::npos) << xml;
}

}  // namespace
