// What the authorization leaves behind when the tax authority fails or
// pauses: the document in the situation last saved, the failure items, the
// standby windows, and the no-web-service rejection.
#include "autorizacao_apoio.h"

#include <fstream>

#include <lumo/erp/v0/erfb/nfe/webservices.h>

#include "amostras.h"
#include "app/gerenciadorstandby.h"
#include "app/servico/status.h"
#include "app/variaveisambiente.h"
#include "support/paths.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;

// Bit values as the result field and the situacao() helper give them. The column itself holds
// other codes: the refused-write test below has a trigger on NEW.situacao = 4 for Autorizado,
// which is 8 here, so these constants must not go into SQL conditions.
constexpr unsigned enviado = 2, recebido = 4, autorizado = 8, rejeitado = 16;

// Shortens the authority timeout to one second for each test, so the slow-answer case ends
// quickly. A typical test scripts the next answer of the fake authority, sends a note through the
// service, then compares three things: the items on the stack (newest first), the returned result
// and the row found by the 44-digit key.
class FalhasTest : public AutorizacaoTest {
protected:
    void SetUp() override {
        AutorizacaoTest::SetUp();
        ::setenv(tovra::app::TOVRA_TIMEOUT_RECEITA, "1000ms", 1);
        // Setting the variable changes just the process environment; this reload is what hands the
        // new value to the application. A failed load stops the setup here, before a test could
        // run with another timeout.
        ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    }
    void TearDown() override {
        ::unsetenv(tovra::app::TOVRA_TIMEOUT_RECEITA);
        // Reloads after the variable is gone, so the one-second timeout does not leak into later
        // tests of the same process. The base teardown comes last, in the reverse order of SetUp.
        tovra::app::load_variaveis_ambiente();
        AutorizacaoTest::TearDown();
    }
};

// Once the batch has left, a failed call tells nothing about whether the authority received it.
// Each failure must therefore leave the row as sent, keep the request XML and store no response.
// The stack holds two items: the application's on top and the client's own error below it.
TEST_F(FalhasTest, FalhaDeComunicacaoDeixaODocumentoEnviado) {
    instalar("SP");
    struct Caso {
        const char* caso;
        erfb::modelo modelo;
        const char* script;
        int codigo_cliente;  // servico_result_category
    };
    // The first case delays the answer 2500 ms against the 1000 ms timeout and gives code 3. A
    // dropped connection, an HTTP 500 and a SOAP Fault share code 2, and an answer that cannot be
    // parsed gives 5.
    const Caso casos[] = {
        {"tempo esgotado (NFC-e, 1 s)", erfb::modelo::nfce, R"({"atraso_ms": 2500})", 3},
        {"conexão derrubada", erfb::modelo::nfe, R"({"derrubar": true})", 2},
        {"HTTP 500", erfb::modelo::nfe, R"({"http_status": 500})", 2},
        {"SOAP Fault", erfb::modelo::nfe, R"({"soap_fault": true})", 2},
        {"resposta mal formada", erfb::modelo::nfe, R"({"malformado": true})", 5},
    };
    // Incremented before use, so the five cases send notes 7001 to 7005. A number of its own gives
    // each case its own key, and no case finds the row of the one before.
    std::uint32_t numero = 7000;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        sefaz().script("NFeAutorizacao4", c.script);
        const auto n = nota(c.modelo, ++numero);
        stack s;
        const auto r = srv::autorizacao(entrada(n), s);
        const auto obtidos = itens(s);
        ASSERT_EQ(obtidos.size(), 2u) << descrever(s);
        EXPECT_EQ(obtidos[0], "tovra-app-geral:1");
        EXPECT_EQ(argumento(s, "debug_message"), "Ocorreu um erro ao iniciar o processo de autorização na lumoerp");
        // Compares the code after the last colon and leaves the category name unchecked: an item
        // ending in ":3" passes for the timeout case. The item text is streamed so that a mismatch
        // shows the full name.
        EXPECT_EQ(obtidos[1].substr(obtidos[1].rfind(':') + 1), std::to_string(c.codigo_cliente)) << obtidos[1];
        // The result stays at zero although the row says Enviado: the caller learns of the failure
        // from the stack, and the stored situation has to be read from the database.
        EXPECT_EQ(r.situacao, 0u);
        const std::string chave = n.get_chave_44_digitos();
        EXPECT_EQ(situacao(chave), enviado);
        // The request XML must have been written before the call, since the call failed and it is
        // there all the same. The response column stays NULL, which the helper spells "<NULL>".
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao").startsWith("<NFe"));
        EXPECT_EQ(coluna_xml(chave, "xml_resposta_autorizacao"), "<NULL>");
    }
}

// Here the authorization takes two calls: the batch is accepted with a receipt, then
// NFeRetAutorizacao4 asks for its outcome. Just the second call is broken, so the document has
// gone one step past Enviado and must stop at Recebido. The debug message also differs from the
// one for a failed send.
TEST_F(FalhasTest, ConsultaDeReciboQueFalhaDeixaODocumentoRecebido) {
    instalar("BA");
    sefaz().script("NFeRetAutorizacao4", R"({"derrubar": true})");
    // The note's state is given as BA to match the company installed above; the tests that install
    // SP mostly leave this argument out.
    const auto n = nota(erfb::modelo::nfe, 7100, estado::BA);
    stack s;
    srv::autorizacao(entrada(n), s);
    const auto obtidos = itens(s);
    ASSERT_EQ(obtidos.size(), 2u) << descrever(s);
    EXPECT_EQ(obtidos[0], "tovra-app-geral:1");
    EXPECT_EQ(argumento(s, "debug_message"),
              "Não foi possível finalizar corretamente o processo de autorização da lumoerp");
    const std::string chave = n.get_chave_44_digitos();
    EXPECT_EQ(situacao(chave), recebido);
    // The receipt number has to be stored before the query runs, because it is what a later query
    // of the same batch needs.
    EXPECT_NE(coluna(chave, "numero_recibo"), "<NULL>");
}

TEST_F(FalhasTest, SemWebServiceORegistroFicaRejeitado) {
    instalar("SP");
    // A table that serves the query only.
    const std::string dir = make_temp_dir("tovra-servico-tabela");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reload below reads it. With a named stream still open, the table could be read
    // empty or cut short.
    std::ofstream(dir + "/sefaz-webservices.json")
        << R"({"regras": [{"servico": "NFeConsultaProtocolo4", "url": "https://127.0.0.1:1/ws/{servico}"}]})";
    // Copied into a string at once, because the pointer getenv returns may stop being valid when
    // setenv replaces the variable.
    const std::string antes = std::getenv("TOVRA_CONFIG_DIR") ? std::getenv("TOVRA_CONFIG_DIR") : "";
    ::setenv("TOVRA_CONFIG_DIR", dir.c_str(), 1);
    // The table is held in memory, so a new directory has no effect until it is reloaded. The same
    // call is repeated after the directory is put back.
    lumo::erp::v0::erfb::nfe::recarregar_tabela_webservices();

    const auto n = nota(erfb::modelo::nfe, 7200);
    stack s;
    const auto r = srv::autorizacao(entrada(n), s);

    ::setenv("TOVRA_CONFIG_DIR", antes.c_str(), 1);
    // The former table is restored before the first assertion. A failing ASSERT returns from the
    // test at once, and the tests that follow would otherwise run with a table that has no
    // authorization service.
    lumo::erp::v0::erfb::nfe::recarregar_tabela_webservices();

    ASSERT_TRUE(s.has_failed());
    EXPECT_EQ(itens(s).size(), 1u) << descrever(s);  // the client's item only
    EXPECT_EQ(r.situacao, 0u);
    const std::string chave = n.get_chave_44_digitos();
    // No address was found, so nothing left the machine and the row can be closed as rejected
    // instead of waiting as Enviado. The returned result still has situation zero; the reason is
    // found in the motivo column.
    EXPECT_EQ(situacao(chave), rejeitado);
    EXPECT_EQ(coluna(chave, "motivo"), "Não existe web server disponível para atender esta requisição.");
}

// Status 108 is an answer, not a communication failure: the note is rejected, the result carries
// the 108, and a standby window is opened for the company. The second half shows what the window
// blocks, by sending one NFC-e and one NF-e while it is open.
TEST_F(FalhasTest, ServicoParalisadoPoeAEmpresaEmStandbySoParaNFCe) {
    const auto empresa = instalar("SP");
    sefaz().script("NFeAutorizacao4", R"({"cstat": 108, "xmotivo": "Servico Paralisado Momentaneamente"})");
    const auto primeira = nota(erfb::modelo::nfce, 7300);
    stack s;
    const auto r = srv::autorizacao(entrada(primeira), s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:13"}) << descrever(s);
    EXPECT_EQ(r.codigo_status, 108u);
    EXPECT_EQ(r.situacao, rejeitado);
    EXPECT_EQ(situacao(primeira.get_chave_44_digitos()), rejeitado);
    // Ten minutes for the authorization service (stored code 1).
    EXPECT_EQ(linha(QString("SELECT TIMESTAMPDIFF(SECOND, data_inicio, data_fim) FROM standby WHERE idempresa = %1 AND "
                            "servico = 1")
                        .arg(empresa.id())),
              "600");

    // The next NFC-e is refused before anything is sent; an NF-e still goes.
    sefaz().reset();
    // The reset above drops the scripted answer and also the request count. Without it the first
    // note's request would be counted and the check for zero below would fail.
    const auto nfce = nota(erfb::modelo::nfce, 7301);
    s.clear();
    srv::autorizacao(entrada(nfce), s);
    // The stack was cleared first because this check compares the whole list of items; one left
    // from the first note would make it fail. Item 4 is the refusal for standby, item 13 above the
    // answer that caused it.
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:4"}) << descrever(s);
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);

    // Sent while the same window is still open. Being authorized shows that the window was not
    // applied to this model, and that the authority is back to its normal answer after the reset.
    const auto nfe = nota(erfb::modelo::nfe, 7302);
    s.clear();
    EXPECT_EQ(srv::autorizacao(entrada(nfe), s).situacao, autorizado) << descrever(s);
}

// An NFC-e refused before the send (the company on standby, a state that is
// no state) is left as it was, new or stored: nothing was sent, so it must
// not look sent to a later resolution.
TEST_F(FalhasTest, RecusaAntesDoEnvioDeixaODocumentoComoEstava) {
    const auto empresa = instalar("SP");
    struct Caso {
        const char* caso;
        bool standby;       // else the company's UF is "XX"
        bool armazenado;    // a stored rejected NFC-e sent again, else a new one
        unsigned situacao;  // afterwards; 0 = no row
        const char* item;
    };
    // Two reasons for refusal, each tried with a new and with a stored note. The expected
    // situations show the order of the checks: with the company on standby a new note already has
    // a row (situation 1), while an invalid state is refused before a row exists (0). A stored
    // note keeps Rejeitado in both.
    const Caso casos[] = {
        {"standby, nova", true, false, 1, "tovra-app-servico-geral:4"},
        {"standby, reenviada", true, true, rejeitado, "tovra-app-servico-geral:4"},
        {"UF inválida, nova", false, false, 0, "tovra-app-servico-geral:14"},
        {"UF inválida, reenviada", false, true, rejeitado, "tovra-app-servico-geral:14"},
    };
    std::uint32_t numero = 7350;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // The cases share one company, so each starts by undoing what the last may have left: the
        // standby window, the "XX" state and the scripts with their counts. The UF goes back to SP
        // before the preparatory send, which needs a valid state.
        exec(main_db(), "DELETE FROM standby");
        exec(main_db(), "UPDATE empresa SET uf = 'SP'");
        sefaz().reset();
        const auto n = nota(erfb::modelo::nfce, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        stack s;
        if (c.armazenado) {
            // A stored rejected note is made by really sending it: the batch goes through and its
            // protocol carries status 539, which ends in Rejeitado.
            sefaz().script("NFeAutorizacao4", R"({"cstat_protocolo": 539})");
            ASSERT_EQ(srv::autorizacao(entrada(n), s).situacao, rejeitado) << descrever(s);
        }
        // Taken after the preparatory send, so the baseline is 1 for a stored note and 0 for a new
        // one. The final check then asks that the refused attempt add no request to it.
        const int enviadas = requisicoes("NFeAutorizacao4");
        if (c.standby) {
            // The window is opened by hand, with no failing answer from the authority, so the
            // request count is left alone.
            tovra::app::gerenciador_standby::instance().habilitar_standby(
                empresa, tovra::app::servico_receita::autorizacao, 600000, s);
            ASSERT_TRUE(s.has_succedded()) << descrever(s);
        } else {
            // Changes the row and not the local empresa object. The refusal that follows shows
            // that the service works from the stored state.
            exec(main_db(), "UPDATE empresa SET uf = 'XX'");
        }
        // A resend takes the key and the CNPJ, and the note's content comes from what was stored.
        // A new note is passed whole.
        if (c.armazenado)
            srv::reenviar_autorizacao({chave, companies::cnpj_de(cnpj_empresa)}, s);
        else
            srv::autorizacao(entrada(n), s);
        ASSERT_TRUE(s.has_failed());
        // Just the newest item is compared, as the refusal itself is what counts here.
        EXPECT_EQ(itens(s).front(), c.item) << descrever(s);
        EXPECT_EQ(situacao(chave), c.situacao);
        EXPECT_EQ(requisicoes("NFeAutorizacao4"), enviadas);
    }
}

// Only the calls of a company of layout 4.00 count towards the state's
// series; the fifth failure in a row puts the state on standby.
TEST_F(FalhasTest, QuintaFalhaDeNFCeNoEstadoAbreOStandby) {
    struct Caso {
        tovra::app::versao_documento versao;
        bool standby;
    };
    // The same five failures are run for both layouts. With 4.00 the sixth note is refused and the
    // authority has seen 5 requests; with 3.10 it goes through and the count is 6.
    const Caso casos[] = {{tovra::app::versao_documento::v4_00, true}, {tovra::app::versao_documento::v3_10, false}};
    std::uint32_t numero = 7400;
    for (const auto& c : casos) {
        SCOPED_TRACE(static_cast<int>(c.versao));
        // The company is installed anew for each layout, which needs the old one gone. Rows that
        // point to a company, such as those of certificado, are deleted before empresa itself.
        exec(main_db(), "DELETE FROM standby");
        exec(main_db(), "DELETE FROM certificado");
        exec(main_db(), "DELETE FROM configuracao");
        exec(main_db(), "DELETE FROM empresa");
        auto empresa = instalar("SP");
        empresa.setVersaoDocumento(c.versao);
        TOVRA::Sql::Error error;
        // The layout was changed on the object in memory; it has to be saved here, because the
        // service reads the company from the database.
        ASSERT_TRUE(TOVRA::App::Entidade::Empresa::persistir(empresa, main_db(), error)) << describe(error);
        sefaz().reset();
        // The last argument makes the failure answer five requests. The sixth would get the normal
        // answer, so if it fails, it was the standby that stopped it and not another HTTP 500.
        sefaz().script("NFeAutorizacao4", R"({"http_status": 500})", 5);
        for (int i = 0; i < 5; ++i) {
            stack s;
            // Each turn uses a new number and a new stack, so the failures belong to different
            // notes: 7401 to 7405 in the first case, with 7406 as the one sent after them.
            srv::autorizacao(entrada(nota(erfb::modelo::nfce, ++numero)), s);
            ASSERT_EQ(itens(s).front(), "tovra-app-geral:1") << i << descrever(s);
        }
        stack s;
        srv::autorizacao(entrada(nota(erfb::modelo::nfce, ++numero)), s);
        if (c.standby) {
            EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:4"}) << descrever(s);
            EXPECT_EQ(requisicoes("NFeAutorizacao4"), 5);
        } else {
            EXPECT_TRUE(s.has_succedded()) << descrever(s);
            EXPECT_EQ(requisicoes("NFeAutorizacao4"), 6);
        }
    }
}

}  // namespace
}  // namespace tovra::test::servico

namespace tovra::test::servico {
namespace {

// The authority answers with an authorization, but for the key of another note. Taking it would
// mark the document authorized with a protocol that is not its own, so the row stays Enviado, the
// response is not stored, and the foreign key goes to the log.
TEST_F(FalhasTest, ProtocoloDeOutraChaveNaoTocaODocumento) {
    instalar("SP");
    // Note 7501 is built for its key alone and is not sent. The note sent below is 7500, so the
    // two keys differ.
    const std::string outra = nota(erfb::modelo::nfe, 7501).get_chave_44_digitos();
    // A complete and well-formed answer: the batch is processed (104) and the protocol authorizes
    // (100). The key is the one thing wrong with it, so the refusal cannot come from the parsing
    // or from a status.
    const std::string corpo =
        R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>)"
        R"(<nfeResultMsg xmlns="http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4">)"
        R"(<retEnviNFe xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><tpAmb>2</tpAmb>)"
        R"(<verAplic>T</verAplic><cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF>)"
        R"(<dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><protNFe versao="4.00"><infProt><tpAmb>2</tpAmb>)"
        R"(<verAplic>T</verAplic><chNFe>)" +
        outra +
        R"(</chNFe><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto><nProt>135260000000001</nProt>)"
        R"(<cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe></retEnviNFe>)"
        R"(</nfeResultMsg></soap:Body></soap:Envelope>)";
    std::string json = "{\"corpo\": \"";
    // The XML becomes a JSON string, so each double quote gets a backslash: versao="4.00" turns
    // into versao=\"4.00\". Quotes are the one character escaped; a backslash or a line break
    // added to the text above would need the same treatment.
    for (char c : corpo) json += c == '"' ? std::string("\\\"") : std::string(1, c);
    json += "\"}";
    sefaz().script("NFeAutorizacao4", json);

    const auto n = nota(erfb::modelo::nfe, 7500);
    stack s;
    const auto r = srv::autorizacao(entrada(n), s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-autorizacao:6"}) << descrever(s);
    EXPECT_EQ(r.situacao, 0u);
    const std::string chave = n.get_chave_44_digitos();
    EXPECT_EQ(situacao(chave), enviado);
    EXPECT_EQ(coluna_xml(chave, "xml_resposta_autorizacao"), "<NULL>");
    const auto erros = registros("tovra.servico.autorizacao");
    bool registrado = false;
    // Looks through all records of the category, since others may come before or after; one exact
    // match is enough.
    for (const auto& e : erros)
        registrado |= e.text == "A receita respondeu um protocolo para uma chave diferente: " + outra + ".";
    EXPECT_TRUE(registrado);
}

TEST_F(FalhasTest, ModoSvcEnviaAoServidorDeContingencia) {
    auto empresa = instalar("SP");
    // The emission mode is part of the company, so it is changed and saved before the send; the
    // note itself is built as in the other tests.
    empresa.setModoEmissao(tovra::app::modo_emissao::svc_an);
    TOVRA::Sql::Error error;
    ASSERT_TRUE(TOVRA::App::Entidade::Empresa::persistir(empresa, main_db(), error)) << describe(error);
    const std::string dir = make_temp_dir("tovra-servico-svc");
    // Both rules lead to the same fake server and differ in the path: /svcan/ for the svc-an
    // server and /ws/ for the rule that names none. That makes the path of the received request
    // the proof of which rule was used.
    std::ofstream(dir + "/sefaz-webservices.json")
        << R"({"regras": [{"servidor": "svc-an", "url": "https://127.0.0.1:)" << sefaz().port()
        << R"(/svcan/{servico}"}, {"url": "https://127.0.0.1:)" << sefaz().port() << R"(/ws/{servico}"}]})";
    const std::string antes = std::getenv("TOVRA_CONFIG_DIR");
    ::setenv("TOVRA_CONFIG_DIR", dir.c_str(), 1);
    lumo::erp::v0::erfb::nfe::recarregar_tabela_webservices();
    stack s;
    const auto r = srv::autorizacao(entrada(nota(erfb::modelo::nfe, 7600)), s);
    ::setenv("TOVRA_CONFIG_DIR", antes.c_str(), 1);
    lumo::erp::v0::erfb::nfe::recarregar_tabela_webservices();
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.situacao, autorizado);
    // An authorized note is no proof by itself, because the /ws/ rule leads to the same server.
    // The recorded path is what shows the contingency server was chosen.
    EXPECT_NE(sefaz().requests().find("\"caminho\": \"/svcan/NFeAutorizacao4\""), std::string::npos);
}

}  // namespace
}  // namespace tovra::test::servico

namespace tovra::test::servico {
namespace {

// A write that the database refuses leaves what was saved before it: the
// XML before its row, the row in its last situation.
TEST_F(FalhasTest, BancoQueRecusaUmaEscritaDeixaOQueJaFoiGravado) {
    instalar("SP");
    struct Caso {
        const char* caso;
        const char* tabela;
        const char* evento;
        const char* condicao;
        unsigned situacao;    // of the row afterwards; 0 = no row
        bool resposta;        // xml_resposta_autorizacao stored
        int enviadas;         // batches the authority received
    };
    // The first case refuses the insert, so there is no row and nothing is sent. The second lets
    // the document go out and come back, then refuses the update to Autorizado: one batch was
    // received and the response is stored, but the row stays Enviado.
    const Caso casos[] = {
        {"inserção do documento", "documento_eletronico", "INSERT", "TRUE", 0, false, 0},
        {"situação Autorizado (código 4)", "documento_eletronico", "UPDATE", "NEW.situacao = 4", enviado, true, 1},
    };
    std::uint32_t numero = 7700;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        sefaz().reset();
        const auto n = nota(erfb::modelo::nfe, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        stack s;
        tovra::app::servico::resultado_autorizacao r;
        {
            // The fault lasts as long as this object. The inner block ends it before the checks
            // read the database, which is why the result is declared outside.
            companies::FalhaNaTabela falha(main_db(), c.tabela, c.evento, c.condicao);
            r = srv::autorizacao(entrada(n), s);
        }
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"}) << descrever(s);
        EXPECT_EQ(r.situacao, 0u);
        EXPECT_EQ(situacao(chave), c.situacao);
        // Holds in the first case too, where the document has no row, so the request XML is stored
        // apart from the row and ahead of it.
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao").startsWith("<NFe"));
        // Both sides are booleans: whether a response is stored, and whether the case expects one.
        // It must be there in the second case, although the update after it failed.
        EXPECT_EQ(coluna_xml(chave, "xml_resposta_autorizacao") != "<NULL>", c.resposta);
        EXPECT_EQ(requisicoes("NFeAutorizacao4"), c.enviadas);
    }
}

// A pending note (128) that meets a paused service must stay pending. Were it marked Rejeitado, as
// the NFC-e with status 108 is, it would lose its place among the notes still to be sent.
TEST_F(FalhasTest, PendenteReenviadoGuardaOPendenteEnquantoOServicoEstaParado) {
    instalar("SP");
    // The FS-DA contingency emission type is what makes the first authorization end in 128 instead
    // of Autorizado.
    const auto n = nota(erfb::modelo::nfe, 7800, estado::SP, erfb::tipo_emissao::contingencia_fs_da);
    const std::string chave = n.get_chave_44_digitos();
    stack s;
    ASSERT_EQ(srv::autorizacao(entrada(n), s).situacao, 128u) << descrever(s);

    // The script serves one request. The first resend gets status 109, and the second, with
    // nothing scripted, gets the normal answer and is authorized.
    sefaz().script("NFeAutorizacao4", R"({"cstat": 109, "xmotivo": "Servico Paralisado sem Previsao"})");
    const auto parado = srv::reenviar_autorizacao({chave, companies::cnpj_de(cnpj_empresa)}, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:13"}) << descrever(s);
    EXPECT_EQ(parado.situacao, 128u);
    EXPECT_EQ(situacao(chave), 128u);

    s.clear();
    const auto r = srv::reenviar_autorizacao({chave, companies::cnpj_de(cnpj_empresa)}, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.situacao, autorizado);
    EXPECT_EQ(situacao(chave), autorizado);
}

}  // namespace
}  // namespace tovra::test::servico

namespace tovra::test::servico {
namespace {

namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;

// The document of the key stored as the send leaves it: Enviado.
TOVRA::App::Entidade::DocumentoEletronico gravar_enviado(TOVRA::Sql::Database& db,
                                                         const TOVRA::App::Entidade::Empresa& empresa,
                                                         const std::string& chave, std::uint32_t numero,
                                                         std::uint32_t codigo_numerico) {
    // The record is built by hand because the tests below call the response step directly, with no
    // send before it to create the row.
    TOVRA::App::Entidade::DocumentoEletronico registro(empresa, QString::fromStdString(chave),
                                                       tovra::app::modelo_nota::nfe, 1, numero, codigo_numerico, 0);
    registro.setSituacao(tovra::app::situacao_documento::enviado);
    TOVRA::Sql::Error error;
    // EXPECT is used because the ASSERT macros of GoogleTest can stand only in functions that
    // return void. A failed save is reported here, and the caller goes on with the record.
    EXPECT_TRUE(registro.persistir(db, error)) << DatabaseTest::describe(error);
    return registro;
}

// The authority's answer to a batch of the key: one protNFe whose infProt
// ends with `fim` (after dhRecbto: nProt, cStat, xMotivo).
sefaz::resposta::lote_autorizacao resposta_de_lote(const std::string& chave, const std::string& fim, stack& s) {
    // The batch status is fixed at 104, so the outcome depends on `fim` alone. With an nProt and
    // cStat 100 the note is authorized; with cStat 204 and no nProt it is refused as a duplicate.
    const std::string texto =
        R"(<retEnviNFe xmlns="http://www.portalfiscal.inf.br/nfe" versao="4.00"><tpAmb>2</tpAmb><verAplic>T</verAplic>)"
        R"(<cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>2026-12-12T10:00:00-03:00</dhRecbto>)"
        R"(<protNFe versao="4.00"><infProt><tpAmb>2</tpAmb><verAplic>T</verAplic><chNFe>)" +
        chave + R"(</chNFe><dhRecbto>2026-12-12T10:00:01-03:00</dhRecbto>)" + fim +
        R"(</infProt></protNFe></retEnviNFe>)";
    // Errors of parsing and of reading the answer go to the caller's stack, so callers check it
    // before they go on; otherwise a mistake in `fim` would look like a failure of the step under
    // test.
    return sefaz::resposta::lote_autorizacao::from_xml(
        lumo::xml::v0::document::load(lumo::core::v0::byte_array(texto), s), s);
}

// The distribution XML cannot be built (here: the request handed to the step
// carries no signature). The authority authorized the document, so it stays
// authorized with its protocol and response XML, and the filled result goes
// back without the distribution XML, with the failure on the stack.
TEST_F(FalhasTest, DistribuicaoQueNaoSeMontaMantemODocumentoAutorizado) {
    const auto empresa = instalar("SP");
    const auto n = nota(erfb::modelo::nfe, 7900);
    stack s;
    const auto requisicao = sefaz::requisicao::documento_fiscal::from_nota_fiscal(
        n, lumo::erp::v0::erfb::nfe::versao::v4_00, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    const std::string chave = n.get_chave_44_digitos();
    // The numeric code is given to the record here, and the same 12345678 is expected back in the
    // result.
    auto registro = gravar_enviado(main_db(), empresa, chave, 7900, 12345678);
    const auto resposta = resposta_de_lote(
        chave, "<nProt>135260000000077</nProt><cStat>100</cStat><xMotivo>Autorizado o uso da NF-e</xMotivo>", s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);

    const auto r = srv::processar_retorno_autorizacao(registro, empresa, requisicao, resposta, 1, s);
    // The stack has failed and the result is filled all the same: a caller that looks at the stack
    // alone would take an authorized note for a failed one.
    ASSERT_TRUE(s.has_failed());
    EXPECT_EQ(itens(s).front(), "tovra-app-geral:1") << descrever(s);
    EXPECT_EQ(argumento(s, "debug_message"), "Não foi possível montar a distribuição");
    EXPECT_EQ(r.situacao, autorizado);
    EXPECT_EQ(r.chave.value_or(""), chave);
    // The number has 15 digits and exceeds 4294967295, the largest 32-bit value, so the field must
    // be wider than that.
    EXPECT_EQ(r.protocolo.value_or(0u), 135260000000077u);
    EXPECT_TRUE(r.data_recebimento);
    EXPECT_EQ(r.codigo_numerico.value_or(0u), 12345678u);
    EXPECT_TRUE(r.xml_distribuicao.empty());
    EXPECT_EQ(situacao(chave), autorizado);
    EXPECT_EQ(coluna(chave, "protocolo_autorizacao"), "135260000000077");
    // Just the protNFe element is kept, not the retEnviNFe that came around it.
    EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
}

// The authority refuses the send as a duplicate (204) and holds another
// note under the key (another natOp), but the digest of the note sent
// cannot be computed (here a relative namespace URI that libxml2 does not
// canonicalise; in the daemon, a digest OpenSSL refuses). Nothing tells the
// two notes apart: the authority is not asked, no protocol is recorded, and
// the document stays sent, for a resolution.
TEST_F(FalhasTest, DuplicidadeSemODigestDaNotaNaoGravaOProtocoloDeOutra) {
    const auto empresa = instalar("SP");
    const auto guardada = nota(erfb::modelo::nfe, 7950);
    stack s;
    // Authorized first so that the fake authority holds this note under the key. If the step did
    // ask about the key, there would be a protocol to find and record by mistake.
    ASSERT_EQ(srv::autorizacao(entrada(guardada), s).situacao, autorizado) << descrever(s);
    const std::string chave = guardada.get_chave_44_digitos();
    // Removes the row of the first send, because the record saved below uses the same key.
    exec(main_db(), "DELETE FROM documento_eletronico");

    auto enviada = guardada;
    // The operation's nature is not part of the access key, so the two notes differ in content and
    // share the key.
    enviada.ide.natureza_operacao = "REMESSA PARA CONSERTO";
    const auto documento = sefaz::requisicao::documento_fiscal::from_nota_fiscal(
        enviada, lumo::erp::v0::erfb::nfe::versao::v4_00, s);
    std::string texto = amostras::texto(documento.get_xml());
    const std::string raiz = "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"";
    // rfind with position 0 tests whether the text starts with the root tag. The insertion below
    // counts on it: at any other place the new attribute would land in the middle of the XML.
    ASSERT_EQ(texto.rfind(raiz, 0), 0u) << texto;
    // Goes right behind the default namespace, giving <NFe xmlns="..." xmlns:r="relativo". The
    // prefix is not used anywhere; declaring it is enough to stop the canonicalisation, and the
    // document can still be parsed and loaded.
    texto.insert(raiz.size(), " xmlns:r=\"relativo\"");
    const auto requisicao = sefaz::requisicao::documento_fiscal::from_xml(
        lumo::xml::v0::document::load(lumo::core::v0::byte_array(texto), s), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    auto registro = gravar_enviado(main_db(), empresa, chave, 7950, guardada.ide.codigo_numerico);
    const auto resposta = resposta_de_lote(chave, "<cStat>204</cStat><xMotivo>Rejeicao: Duplicidade de NF-e</xMotivo>",
                                           s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);

    // The baseline for the check that no query follows, whatever was asked before this point.
    const int consultas = requisicoes("NFeConsultaProtocolo4");
    srv::processar_retorno_autorizacao(registro, empresa, requisicao, resposta, 2, s);
    ASSERT_TRUE(s.has_failed());
    EXPECT_EQ(itens(s).front(), "tovra-app-geral:1") << descrever(s);
    EXPECT_EQ(argumento(s, "debug_message"), "Não foi possível calcular o DigestValue do documento");
    EXPECT_EQ(requisicoes("NFeConsultaProtocolo4"), consultas);
    EXPECT_EQ(situacao(chave), enviado);
    EXPECT_EQ(coluna(chave, "protocolo_autorizacao"), "<NULL>");
}

}  // namespace
}  // namespace tovra::test::servico
