// The authorization road against the real database, the test PKI and the
// simulated tax authority: synchronous and asynchronous states, the
// authority's verdicts, the request kept on disk, the jobs, and what the
// entries refuse before anything is stored.
#include "autorizacao_apoio.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/entidade/impressao.h"
#include "app/gerenciadorstandby.h"
#include "amostras.h"
#include "app/servico/status.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
using lumo::log::v0::level;
namespace srv = tovra::app::servico;

// Situation flags as situacao() gives them, not the numbers in the column: a stored 4 reads as 8
// and a stored 8 as 128.
constexpr unsigned autorizado = 8, rejeitado = 16, denegado = 32, pendente = 128;

// A file that does not exist reads as an empty string, which VereditosDaReceita uses to tell
// whether the request was kept on disk.
std::string ler_arquivo(const std::string& caminho) {
    std::ifstream f(caminho);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// With position 0, rfind can match at the start and nowhere else, so the rest of a long XML is not
// searched.
bool comeca_com(const std::string& texto, const std::string& inicio) { return texto.rfind(inicio, 0) == 0; }

// Follows one synchronous authorization through everything it leaves behind: the result, the
// document row, both stored XMLs, the requests sent, the two jobs and the log line.
TEST_F(AutorizacaoTest, NFeSincronaAutorizadaComProtocoloXmlsEJobs) {
    instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 1001);
    auto e = entrada(n);
    e.imprimir = true;
    e.impressora = std::string("FISCAL-1");
    e.envio_email = 1;
    stack s;
    const auto r = srv::autorizacao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    const std::string chave = n.get_chave_44_digitos();

    EXPECT_EQ(r.situacao, autorizado);
    EXPECT_EQ(r.codigo_status, 100u) << r.motivo;
    EXPECT_EQ(r.motivo, "Autorizado o uso da NF-e");
    ASSERT_TRUE(r.chave);
    EXPECT_EQ(r.chave.value(), chave);
    // Fatal, because the optionals are dereferenced below and reading an empty one is undefined.
    ASSERT_TRUE(r.protocolo);
    ASSERT_TRUE(r.data_recebimento);
    // Offsets are in seconds: -3 * 3600 is -10800, that is UTC-3.
    EXPECT_EQ(r.data_recebimento->get_offset(), -3 * 3600);
    EXPECT_EQ(r.codigo_numerico.value_or(0u), amostras::codigo_numerico());
    EXPECT_TRUE(r.tempo_resposta);
    // A model 55 note has no QR code to return.
    EXPECT_FALSE(r.qrcode);
    EXPECT_TRUE(comeca_com(r.xml_distribuicao.to_string(), "<nfeProc")) << r.xml_distribuicao.to_string();
    EXPECT_EQ(amostras::validar(r.xml_distribuicao.to_string(), "procNFe_v4.00.xsd"), "");

    EXPECT_EQ(situacao(chave), autorizado);
    EXPECT_EQ(coluna(chave, "protocolo_autorizacao"), QString::number(r.protocolo.value()));
    EXPECT_EQ(coluna(chave, "motivo"), "Autorizado o uso da NF-e");
    // A synchronous answer brings the protocol at once, so there is no receipt to store and, as
    // the request counts below confirm, none to ask about.
    EXPECT_EQ(coluna(chave, "numero_recibo"), "<NULL>");
    EXPECT_NE(coluna(chave, "data_autorizacao"), "<NULL>");
    EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao").startsWith("<NFe"))
        << coluna_xml(chave, "xml_envio_autorizacao").toStdString();
    EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);
    EXPECT_EQ(requisicoes("NFeRetAutorizacao4"), 0);

    // Print job of kind 0 (stored 1) for the printer; e-mail job of kind 0 with the DANFE.
    EXPECT_EQ(linha("SELECT CONCAT(tipo_documento, '|', impressora, '|', prioridade, '|', enviou, '|', copias) FROM "
                    "impressao"),
              "1|FISCAL-1|10|0|0");
    EXPECT_EQ(linha("SELECT CONCAT(tipo_documento, '|', destinatario, '|', anexodanfe, '|', prioridade) FROM email"),
              "1|cliente@example.com|1|10");

    // The timing line, with the result's key and both times.
    const auto linhas = registros("tovra.servico.autorizacao");
    // Fatal, since back() on an empty list is undefined. The last record is the timing line of
    // this call.
    ASSERT_FALSE(linhas.empty());
    const auto& tempo = linhas.back();
    EXPECT_EQ(tempo.severity, level::information);
    EXPECT_EQ(tempo.text, "Nota " + chave + ": 100 - Autorizado o uso da NF-e");
    EXPECT_EQ(valor(tempo, "chave"), chave);
    EXPECT_FALSE(valor(tempo, "tempo_total").empty());
    EXPECT_FALSE(valor(tempo, "tempo_resposta").empty());
}

TEST_F(AutorizacaoTest, InfNFeSemRaizNFeEnviadoDentroDeNFe) {
    instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 1002);
    auto e = entrada(n);
    // Replaces the entry's document with the bare infNFe; key and CNPJ stay those of the same
    // note.
    e.xml = xml_de(n, true);
    stack s;
    const auto r = srv::autorizacao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.situacao, autorizado);
    // The stored text must open with the NFe root the service added, carrying the namespace, with
    // infNFe as its first child.
    EXPECT_TRUE(coluna_xml(n.get_chave_44_digitos(), "xml_envio_autorizacao")
                    .startsWith("<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe"));
}

TEST_F(AutorizacaoTest, NFCeComQrCodeDoCscEConferidoPelaReceita) {
    instalar("SP");
    // The simulator needs the same CSC to recompute the hash in the QR code; the second half of
    // the test changes it there to make the two differ.
    sefaz().set_csc(cnpj_empresa, id_token, csc);
    const auto n = nota(erfb::modelo::nfce, 2001);
    stack s;
    auto e = entrada(n);
    e.imprimir = true;  // an NFC-e gets no print job
    const auto r = srv::autorizacao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.situacao, autorizado) << r.codigo_status << " " << r.motivo;
    ASSERT_TRUE(r.qrcode);
    // The online form is key, version 2, environment 2 (homologação), then the token's number
    // without leading zeros, so 000001 appears as 1. The hash that follows is left to the
    // simulator to check.
    EXPECT_NE(r.qrcode->find("?p=" + n.get_chave_44_digitos() + "|2|2|1|"), std::string::npos) << r.qrcode.value();
    EXPECT_EQ(linha("SELECT COUNT(*) FROM impressao"), "0");

    // A wrong CSC: the authority refuses the document (464); the call succeeds.
    sefaz().set_csc(cnpj_empresa, id_token, "OUTRO0CSC0123456789ABCDEF");
    const auto outra = nota(erfb::modelo::nfce, 2002);
    const auto r2 = srv::autorizacao(entrada(outra), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    // A rejection is an answer and not a failure of the call: the stack succeeds, the row is
    // stored as rejected, and the result carries the status but no key.
    EXPECT_EQ(r2.situacao, rejeitado);
    EXPECT_EQ(r2.codigo_status, 464u);
    EXPECT_FALSE(r2.chave);
    EXPECT_EQ(situacao(outra.get_chave_44_digitos()), rejeitado);
    EXPECT_EQ(coluna(outra.get_chave_44_digitos(), "protocolo_autorizacao"), "<NULL>");
}

TEST_F(AutorizacaoTest, NFCeQueJaTrazQrCodeNaoPedeTokenNemCsc) {
    instalar("SP");
    sefaz().set_csc(cnpj_empresa, id_token, csc);
    const auto n = nota(erfb::modelo::nfce, 2003);
    stack s;
    auto d = lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
        n, lumo::erp::v0::erfb::nfe::versao::v4_00, s);
    // The QR code is made here, before the service sees the note, with the same token and CSC the
    // simulator knows.
    d.adicionar_url_chave(s);
    d.gerar_qrcode(std::string(id_token), std::string(csc), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    auto e = entrada(n);
    // Starts from an empty document, so that the XML with the QR code becomes its one root and is
    // not added beside the NFe from entrada().
    e.xml = lumo::xml::v0::document();
    e.xml.append_node(d.get_xml(), s);
    // Without these two, an NFC-e that has no QR code is refused for the missing token (code 4,
    // tested below). Success here shows that the service asks for them when it has to build the
    // code itself.
    e.id_token.reset();
    e.csc.reset();
    const auto r = srv::autorizacao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.situacao, autorizado);
    // The client's QR code comes back unchanged.
    EXPECT_EQ(r.qrcode, d.get_qrcode_value());
}

TEST_F(AutorizacaoTest, RecusasAntesDeRegistrarNaoGravamNada) {
    instalar("SP");
    struct Caso {
        const char* caso;
        // Spoils a valid entry in the way the case names, so that the refusal can be traced to
        // that change.
        std::function<void(srv::autorizacao_entrada&)> preparar;
        std::vector<std::string> itens;  // newest first
        const char* log;                 // an error text on the service's logger
    };
    const Caso casos[] = {
        {"NFC-e sem token nem CSC: o token primeiro",
         [](srv::autorizacao_entrada& e) {
             e.id_token.reset();
             e.csc.reset();
         },
         {"tovra-app-servico-autorizacao:4"}, "IdToken não informado"},
        {"NFC-e sem CSC", [](srv::autorizacao_entrada& e) { e.csc.reset(); }, {"tovra-app-servico-autorizacao:5"},
         "Csc não informado"},
        {"documento vazio",
         [](srv::autorizacao_entrada& e) { e.xml = lumo::xml::v0::document(); },
         {"tovra-app-servico-geral:10"}, "Erro ao construir requisição"},
        {"empresa sem cadastro", [](srv::autorizacao_entrada& e) { e.cnpj = companies::cnpj_de("12345678000195"); },
         {"tovra-app-servico-geral:1"}, "Empresa 12345678000195 não possuí cadastro no servidor"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // The records are cleared for each case. Otherwise an error text from an earlier case
        // could satisfy the search below.
        lumo::log::v0::clear_memory_records();
        // The cases share one number, and so one key. That works because a refusal stores nothing:
        // a row left by one case would make a later one answer that the key already exists.
        auto e = entrada(nota(erfb::modelo::nfce, 2100));
        c.preparar(e);
        stack s;
        const auto r = srv::autorizacao(e, s);
        const auto obtidos = itens(s);
        ASSERT_FALSE(obtidos.empty());
        // Compares the newest item, the one the service put on top; older causes below it are not
        // checked.
        EXPECT_EQ(obtidos.front(), c.itens.front()) << descrever(s);
        EXPECT_EQ(r.situacao, 0u);
        EXPECT_FALSE(r.chave);
        const auto erros = textos("tovra.servico.autorizacao", level::error);
        EXPECT_NE(std::find(erros.begin(), erros.end(), c.log), erros.end()) << ::testing::PrintToString(erros);
        EXPECT_TRUE(textos("tovra.servico.autorizacao", level::information).empty());  // no timing line
    }
    // Counted after the loop, so one row or request from any of the cases is enough to fail.
    EXPECT_EQ(linha("SELECT COUNT(*) FROM documento_eletronico"), "0");
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "0");
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
}

// A key field of the client's XML beyond the layout's range is refused
// naming it, even when the value cut to the key field's width would match
// the key (65571 is 35 in 16 bits, 2^32 + 2200 is 2200 in 32): nothing is
// stored or sent.
TEST_F(AutorizacaoTest, CampoDaChaveForaDoLeiauteRecusadoPeloNome) {
    instalar("SP");
    struct Caso {
        const char* campo;
        std::string de;
        std::string para;
    };
    const std::string cnf = std::to_string(amostras::codigo_numerico());
    // Adding 2^32 leaves the low 32 bits as they were, so cutting this value to 32 bits gives the
    // original code again.
    const std::string cnf_mais_2_32 = std::to_string(amostras::codigo_numerico() + (std::uint64_t(1) << 32));
    // Each replacement is the valid value plus a power of two: 65571 is 65536 + 35, 4294967351 is
    // 4294967296 + 55 and 4294967298 is 4294967296 + 2. A range check made after narrowing would
    // see 35, 55 and 2 and accept them.
    const Caso casos[] = {
        {"ide/cUF", "<cUF>35</cUF>", "<cUF>65571</cUF>"},
        {"ide/mod", "<mod>55</mod>", "<mod>4294967351</mod>"},
        {"ide/serie", "<serie>1</serie>", "<serie>4294967297</serie>"},
        {"ide/nNF", "<nNF>2200</nNF>", "<nNF>4294969496</nNF>"},
        {"ide/cNF", "<cNF>" + cnf + "</cNF>", "<cNF>" + cnf_mais_2_32 + "</cNF>"},
        {"ide/tpEmis", "<tpEmis>1</tpEmis>", "<tpEmis>4294967297</tpEmis>"},
        {"ide/tpAmb", "<tpAmb>2</tpAmb>", "<tpAmb>4294967298</tpAmb>"},
    };
    auto e = entrada(nota(erfb::modelo::nfe, 2200));
    stack carga;
    // Saved once as text; each case edits its own copy, so the changes do not add up.
    const std::string valido = e.xml.save(carga).to_string();
    for (const auto& c : casos) {
        SCOPED_TRACE(c.campo);
        std::string xml = valido;
        const auto p = xml.find(c.de);
        // Stops here when the sample no longer holds the expected text, since replace() at npos
        // would throw.
        ASSERT_NE(p, std::string::npos) << xml;
        xml.replace(p, c.de.size(), c.para);
        // Only the document changes. The entry keeps the key of the valid note, which the
        // truncated value would still match.
        e.xml = lumo::xml::v0::document::load(lumo::core::v0::byte_array(xml), carga);
        ASSERT_TRUE(carga.has_succedded()) << descrever(carga);
        stack s;
        const auto r = srv::autorizacao(e, s);
        ASSERT_FALSE(itens(s).empty());
        EXPECT_EQ(itens(s).front(), "tovra-app-servico-geral:10") << descrever(s);
        std::string campo;
        // The service's own item is the general code 10; the field's name sits on the item of the
        // XML library's category, so the whole stack is searched for it.
        for (const auto& item : s)
            if (std::string(item.get_category().name()) == "lumo-erp-sefaz-data" && item.get_argument_value("campo"))
                campo = item.get_argument_value("campo");
        EXPECT_EQ(campo, c.campo) << descrever(s);
        EXPECT_FALSE(r.chave);
    }
    EXPECT_EQ(linha("SELECT COUNT(*) FROM documento_eletronico"), "0");
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "0");
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
}

TEST_F(AutorizacaoTest, BahiaAssincronaRecebeERespondeDepoisDe105) {
    instalar("BA");
    // The first two receipt queries get 105 (in process) and the third gets 104 (processed), which
    // makes the three queries counted below.
    sefaz().script("NFeAutorizacao4", R"({"processando": 2})");
    const auto n = nota(erfb::modelo::nfe, 3001, estado::BA);
    stack s;
    const auto r = srv::autorizacao(entrada(n), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    const std::string chave = n.get_chave_44_digitos();
    EXPECT_EQ(r.situacao, autorizado);
    EXPECT_EQ(situacao(chave), autorizado);
    EXPECT_NE(coluna(chave, "numero_recibo"), "<NULL>");
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);
    const auto consultas = momentos("NFeRetAutorizacao4");
    ASSERT_EQ(consultas.size(), 3u);  // 105, 105, 104
    const auto envio = momentos("NFeAutorizacao4");
    ASSERT_EQ(envio.size(), 1u);
    // The service has to wait about a second before the first query and between queries; 0.95
    // leaves a margin for how the times are measured.
    EXPECT_GE(consultas[0] - envio[0], 0.95);
    for (std::size_t i = 1; i < consultas.size(); ++i) EXPECT_GE(consultas[i] - consultas[i - 1], 0.95);
    // indSinc 0 in the request asks for asynchronous handling, which is why a receipt comes back.
    EXPECT_NE(sefaz().requests().find("<indSinc>0</indSinc>"), std::string::npos);
}

TEST_F(AutorizacaoTest, ReciboSemConclusaoParaNoLimiteComODocumentoRecebido) {
    instalar("BA");
    ::setenv("TOVRA_LIMITE_CONSULTA_RECIBO_MS", "1500", 1);
    // A hundred rounds in process cannot end within the 1500 ms limit set above, so the limit is
    // what stops the loop.
    sefaz().script("NFeAutorizacao4", R"({"processando": 100})");
    const auto n = nota(erfb::modelo::nfe, 3002, estado::BA);
    stack s;
    const auto r = srv::autorizacao(entrada(n), s);
    ::unsetenv("TOVRA_LIMITE_CONSULTA_RECIBO_MS");
    // The variable is unset before this line because a failed ASSERT leaves the test at once, and
    // a limit still set would reach later tests.
    ASSERT_TRUE(s.has_failed());
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"}) << descrever(s);
    EXPECT_EQ(argumento(s, "debug_message"),
              "Não foi possível finalizar corretamente o processo de autorização da lumoerp");
    EXPECT_EQ(r.situacao, 0u);
    const std::string chave = n.get_chave_44_digitos();
    // The caller gets an empty result, but the row stays at flag 4 (received) with its receipt
    // number, so the document's real state is not lost.
    EXPECT_EQ(situacao(chave), 4u);
    EXPECT_NE(coluna(chave, "numero_recibo"), "<NULL>");
    // With queries about a second apart, 1500 ms leaves room for two or three; the range allows
    // for timing.
    EXPECT_GE(requisicoes("NFeRetAutorizacao4"), 2);
    EXPECT_LE(requisicoes("NFeRetAutorizacao4"), 3);
}

TEST_F(AutorizacaoTest, VereditosDaReceita) {
    instalar("SP");
    struct Caso {
        const char* caso;
        // A cstat answers for the whole batch, while a cstat_protocolo accepts the batch and gives
        // the verdict on the document inside it.
        const char* script;  // for NFeAutorizacao4; "" none
        unsigned situacao;
        std::uint32_t status;
        // Set for batch refusals: the call fails, yet the result still carries the situation and
        // status, which are checked in both branches.
        bool falha_13;      // the stack holds servico geral 13 with the filled result
        bool protocolo;
        bool arquivo;       // envi-aut<key>.xml written
    };
    const Caso casos[] = {
        {"esquema recusado (225)", R"({"cstat": 225, "xmotivo": "Rejeicao: Falha no Schema XML do lote de NFe"})",
         rejeitado, 225, true, false, true},
        {"assinatura recusada (297)", R"({"cstat": 297, "xmotivo": "Rejeicao: Assinatura difere do calculado"})",
         rejeitado, 297, true, false, true},
        {"lote recusado sem guardar (999)", R"({"cstat": 999, "xmotivo": "Rejeicao: Erro nao catalogado"})",
         rejeitado, 999, true, false, false},
        {"uso denegado (302)", R"({"cstat_protocolo": 302})", denegado, 302, false, true, false},
        {"documento rejeitado (539)", R"({"cstat_protocolo": 539})", rejeitado, 539, false, false, false},
    };
    std::uint32_t numero = 4000;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        sefaz().reset();
        sefaz().script("NFeAutorizacao4", c.script);
        // A new number gives a new key, so no case meets the row of an earlier one.
        const auto n = nota(erfb::modelo::nfe, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        auto e = entrada(n);
        e.imprimir = true;
        e.envio_email = 1;
        stack s;
        const auto r = srv::autorizacao(e, s);
        EXPECT_EQ(r.situacao, c.situacao);
        EXPECT_EQ(r.codigo_status, c.status) << r.motivo;
        EXPECT_EQ(situacao(chave), c.situacao);
        if (c.falha_13) {
            EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:13"}) << descrever(s);
            EXPECT_EQ(argumento(s, "receita_codigo_status"), std::to_string(c.status));
        } else {
            EXPECT_TRUE(s.has_succedded()) << descrever(s);
        }
        EXPECT_EQ(r.protocolo.has_value(), c.protocolo);
        // A denied note has a protocol although it is not authorized, so a protocol alone does not
        // mean authorization.
        EXPECT_EQ(coluna(chave, "protocolo_autorizacao") != "<NULL>", c.protocolo);
        // None of these verdicts yields a distribution XML, not even the denial with its protocol.
        EXPECT_TRUE(r.xml_distribuicao.empty());
        const std::string arquivo = ler_arquivo(arquivo_xml("envi-aut" + chave + ".xml"));
        EXPECT_EQ(!arquivo.empty(), c.arquivo);
        if (c.arquivo) {
            // The file holds the request as signed, which is what is needed to look into a schema
            // or signature refusal.
            EXPECT_NE(arquivo.find("<Signature"), std::string::npos);
        }
        // Only authorized documents get jobs: the others' stay promised,
        // never due.
        EXPECT_EQ(linha("SELECT COUNT(*) FROM impressao WHERE enviou <> 3"), "0");
        EXPECT_EQ(linha("SELECT COUNT(*) FROM email WHERE enviado <> 3"), "0");
    }
}

TEST_F(AutorizacaoTest, DuplicidadeNaReceitaEConsultadaENaoRejeita) {
    instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 5001);
    stack s;
    const auto primeira = srv::autorizacao(entrada(n), s);
    ASSERT_EQ(primeira.situacao, autorizado) << descrever(s);
    // Forgotten here, known there: the authority answers 204, and asked
    // for the key it gives the protocol it holds.
    exec(main_db(), "DELETE FROM documento_eletronico");
    // The same entry goes out again. With the row gone nothing stops it locally, so the duplicate
    // is found by the authority.
    const auto r = srv::autorizacao(entrada(n), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 100u) << r.motivo;
    EXPECT_EQ(r.situacao, autorizado);
    // The two defaults differ on purpose: if both protocols were missing, 0 against 1 would still
    // fail the comparison.
    EXPECT_EQ(r.protocolo.value_or(0), primeira.protocolo.value_or(1));
    EXPECT_EQ(situacao(n.get_chave_44_digitos()), autorizado);
    // The one query by key is what turns the 204 into the authorization the authority already
    // holds.
    EXPECT_EQ(requisicoes("NFeConsultaProtocolo4"), 1);

    // The same number under another key (another numeric code): 539.
    auto outra = nota(erfb::modelo::nfe, 5001);
    // The numeric code is part of the key, so this note has another key with the same number and
    // series, and the local check for a stored key does not catch it.
    outra.ide.codigo_numerico = 87654321;
    const auto r2 = srv::autorizacao(entrada(outra), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r2.codigo_status, 539u) << r2.motivo;
    EXPECT_EQ(r2.situacao, rejeitado);
    EXPECT_EQ(situacao(outra.get_chave_44_digitos()), rejeitado);
}

TEST_F(AutorizacaoTest, ChaveJaGravadaRespondeCodigo3SemEnviarNemGravar) {
    instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 5002);
    stack s;
    ASSERT_EQ(srv::autorizacao(entrada(n), s).situacao, autorizado) << descrever(s);
    const std::string chave = n.get_chave_44_digitos();
    // Kept to show below that the refused second call did not overwrite the XML that was
    // authorized.
    const QString envio = coluna_xml(chave, "xml_envio_autorizacao");
    // Forgets the first call's request, so the zero below speaks for the second call alone.
    sefaz().reset();

    auto segunda = entrada(n);
    segunda.envio_email = 1;
    const auto r = srv::autorizacao(segunda, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:3"}) << descrever(s);
    EXPECT_EQ(argumento(s, "chave"), chave);
    // The result stays empty even though the stored document is authorized; the caller learns of
    // the existing key from the error's argument.
    EXPECT_EQ(r.situacao, 0u);
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
    EXPECT_EQ(coluna_xml(chave, "xml_envio_autorizacao"), envio);
    EXPECT_EQ(situacao(chave), autorizado);
}

TEST_F(AutorizacaoTest, FsdaFicaPendenteSemEnviarComJobsDeContingencia) {
    instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 6001, estado::SP, erfb::tipo_emissao::contingencia_fs_da);
    auto e = entrada(n);
    e.imprimir = true;
    // Mode 2 asks for the e-mail without the DANFE, where mode 1 attaches it; the value is read
    // back from anexodanfe below.
    e.envio_email = 2;
    stack s;
    const auto r = srv::autorizacao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    const std::string chave = n.get_chave_44_digitos();
    EXPECT_EQ(r.situacao, pendente);
    // Nobody was asked, so there is no status, reason or response time, but the key is returned
    // because the document is stored.
    EXPECT_EQ(r.codigo_status, 0u);
    EXPECT_EQ(r.motivo, "");
    EXPECT_EQ(r.chave.value_or(""), chave);
    EXPECT_EQ(r.codigo_numerico.value_or(0u), amostras::codigo_numerico());
    EXPECT_FALSE(r.tempo_resposta);
    EXPECT_EQ(situacao(chave), pendente);
    // Type 5 is the FS-DA contingency, the same digit that tpEmis has in the XML.
    EXPECT_EQ(coluna(chave, "tipo_emissao"), "5");
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
    EXPECT_EQ(linha("SELECT CONCAT(tipo_documento, '|', prioridade) FROM impressao"), "3|10");  // kind 2
    EXPECT_EQ(linha("SELECT CONCAT(tipo_documento, '|', anexodanfe) FROM email"), "3|2");       // kind 2, no DANFE
}

// A job already stored for the key and kind (as a print request leaves it)
// is updated, not duplicated, and keeps its printer: an authorized document
// has the authorized kind, a Pendente (FS-DA) one the FS-DA kind.
TEST_F(AutorizacaoTest, ImpressaoJaGravadaEAtualizadaEGuardaAImpressora) {
    using TOVRA::App::Entidade::Impressao;
    // The job stored by hand below needs the id of this company.
    const auto empresa = instalar("SP");
    struct Caso {
        const char* caso;
        erfb::tipo_emissao tipo_emissao;
        Impressao::TipoDocumento tipo_job;
        unsigned situacao;
        const char* tipo_gravado;  // the column holds the kind + 1
    };
    const Caso casos[] = {
        {"autorizada", erfb::tipo_emissao::normal, Impressao::Autorizacao, autorizado, "1"},
        {"FS-DA pendente", erfb::tipo_emissao::contingencia_fs_da, Impressao::Fsda, pendente, "3"},
    };
    std::uint32_t numero = 6002;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const auto n = nota(erfb::modelo::nfe, numero++, estado::SP, c.tipo_emissao);
        const QString chave = QString::fromStdString(n.get_chave_44_digitos());
        Impressao antiga;
        antiga.setIdEmpresa(empresa.id());
        antiga.setChave(chave);
        // Marked as already sent, so the 0 expected at the end shows that the authorization put
        // the same job back in the queue.
        antiga.setEnviou(true);
        antiga.setTipoDocumento(c.tipo_job);
        antiga.setImpressora(QStringLiteral("BALCAO"));
        TOVRA::Sql::Error error;
        ASSERT_TRUE(Impressao::persistir(main_db(), antiga, error)) << describe(error);
        auto e = entrada(n);
        // No printer is named in the entry, so BALCAO can only come from the stored job.
        e.imprimir = true;
        stack s;
        ASSERT_EQ(srv::autorizacao(e, s).situacao, c.situacao) << descrever(s);
        // COUNT(*) proves there is a single row; with one row, each MAX is simply that row's
        // value. The authorized case reads 1|1|BALCAO|0.
        EXPECT_EQ(linha(QString("SELECT CONCAT(COUNT(*), '|', MAX(tipo_documento), '|', MAX(impressora), '|', "
                                "MAX(enviou)) FROM impressao WHERE chave = '%1'")
                            .arg(chave)),
                  QString("1|%1|BALCAO|0").arg(c.tipo_gravado));
    }
}

}  // namespace
}  // namespace tovra::test::servico

namespace tovra::test::servico {
namespace {

TEST_F(AutorizacaoTest, NFCeOfflineLevaOQrCodeDeContingencia) {
    instalar("SP");
    sefaz().set_csc(cnpj_empresa, id_token, csc);
    const auto n = nota(erfb::modelo::nfce, 2200, estado::SP, erfb::tipo_emissao::contingencia_offline_nfce);
    lumo::core::v0::result::stack s;
    const auto r = tovra::app::servico::autorizacao(entrada(n), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    // Unlike the FS-DA note, which stays pending, an offline NFC-e is sent in the same call and
    // ends authorized.
    EXPECT_EQ(r.situacao, 8u) << r.codigo_status << " " << r.motivo;
    ASSERT_TRUE(r.qrcode);
    // Offline: key|version|environment|day|total|digest|token|hash.
    // The day is dhEmi's, at its own offset.
    char dia[3];
    // The day takes two digits, with a leading zero: the 5th gives 05, and the third char holds
    // the terminator.
    std::snprintf(dia, sizeof dia, "%02u", unsigned(n.ide.data_emissao.get_date().get_day()));
    // The fourth field tells the two forms apart: the day here, the token's number in the online
    // form. The total, digest and hash that follow are not compared.
    EXPECT_NE(r.qrcode->find("?p=" + n.get_chave_44_digitos() + "|2|2|" + dia + "|"), std::string::npos)
        << r.qrcode.value();
}

}  // namespace
}  // namespace tovra::test::servico
