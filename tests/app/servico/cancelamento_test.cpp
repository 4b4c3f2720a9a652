// The cancellation against the real database, the test PKI and the simulated
// tax authority, on documents authorized through the authorization road:
// normal and by substitution, the NFC-e deadline, what is refused before
// anything is sent, and what the authority's refusals and faults leave.
#include "autorizacao_apoio.h"

#include "amostras.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <lumo/core/v0/byte_array.h>

#include "app/canc/rules.h"
#include "app/servico/cancelar.h"
#include "app/servico/status.h"
#include "app/variaveisambiente.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;

// Numeric values of the stored situation. The tests compare them with what situacao() reads back
// from the row, and mudar_situacao writes two of them straight into the database.
constexpr unsigned autorizado = 8, cancelado = 64, denegado = 32;
// Long enough to pass the length check that refuses "curta" in RecusasAntesDeEnviar, so in the
// other tests a refusal never comes from this text.
constexpr const char* justificativa = "Cancelamento de teste por erro de digitacao";
// Name under which the simulator is both scripted and counted. ultimo_evento spells the same name
// out in its search text, so the two must change together.
constexpr const char* evento = "NFeRecepcaoEvento4";

// Fixture that gives each test the same start: no deadline rule in force, an SP authority and a
// company clock at UTC-3. Tests that need a deadline or another clock set it themselves.
class CancelamentoTest : public AutorizacaoTest {
protected:
    // The base set-up comes first because the rest builds on it. The offset of -3 is not
    // arbitrary: autorizada_ha and the offset check in the first test both assume it.
    void SetUp() override {
        AutorizacaoTest::SetUp();
        regras(R"([])");
        instalar("SP");
        exec(main_db(), "UPDATE configuracao SET fuso_horario = -3");
    }
    // The rules live in a single instance shared by the whole process, so a 30-minute deadline
    // loaded by one test would still bind the next one if it were not emptied here.
    void TearDown() override {
        regras(R"([])");
        AutorizacaoTest::TearDown();
    }

    // Makes the JSON the deadline rules in force (stamped now).
    static void regras(const char* json) {
        stack s;
        tovra::app::canc::rules::instance().load_from_bytes(lumo::core::v0::byte_array(std::string_view(json)), s);
        // ASSERT_TRUE leaves only this helper, not the calling test: after a bad rule text the
        // test is marked failed but goes on under whatever rules are loaded.
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
    }

    // Builds a request that is acceptable as it stands, with no substitute key, which makes it a
    // normal cancellation. Tests change one field of it, so that the outcome can be traced to that
    // field.
    static srv::cancelar_entrada pedido(const std::string& chave) {
        srv::cancelar_entrada e;
        e.chave = chave;
        e.justificativa = justificativa;
        e.cnpj = companies::cnpj_de(cnpj_empresa);
        return e;
    }

    // Moves the stored authorization time back, on the company's wall clock (UTC-3).
    void autorizada_ha(const std::string& chave, int minutos) {
        // The column holds local time, hence the 3 hours taken off UTC before the age. With 31
        // minutes at 15:00 UTC it stores 11:29, which is 31 minutes before 12:00 on the company's
        // clock. The result is right only while fuso_horario is -3.
        exec(main_db(), QString("UPDATE documento_eletronico SET data_autorizacao = UTC_TIMESTAMP() - INTERVAL 3 "
                                "HOUR - INTERVAL %1 MINUTE WHERE chave = '%2'")
                            .arg(minutos)
                            .arg(QString::fromStdString(chave)));
    }

    // The last event request the simulator received ("" when none).
    std::string ultimo_evento() {
        const std::string todas = sefaz().requests();
        // Works on the plain text of the request log, so the quoted name and the single space
        // after the colon must match what the simulator writes.
        const auto p = todas.rfind("\"servico\": \"NFeRecepcaoEvento4\"");
        if (p == std::string::npos) return "";
        // Searches backwards from the service name for the nearest "corpo", which relies on the
        // body being written before the service name in each entry. In the other order this would
        // return the body of an earlier request.
        const auto inicio = todas.rfind("\"corpo\"", p);
        return todas.substr(inicio, p - inicio);
    }
};

// Follows a successful cancellation from end to end: the answer given to the caller, the columns
// of the row, the event sent and the state of the e-mail job must all tell the same story.
TEST_F(CancelamentoTest, NFeENFCeCanceladasComProtocoloXmlsEDistribuicao) {
    struct Caso {
        const char* caso;
        erfb::modelo modelo;
        const char* script;  // for the event service; null: none
        std::uint32_t status;
    };
    // Status 155, an event registered after the deadline, has to be treated as a success exactly
    // like 135: same protocol, same stored XMLs, same final situation.
    const Caso casos[] = {
        {"NF-e, 135", erfb::modelo::nfe, nullptr, 135},
        {"NFC-e, 135", erfb::modelo::nfce, nullptr, 135},
        {"NF-e fora de prazo, 155", erfb::modelo::nfe, R"({"fora_prazo": true})", 155},
    };
    // Incremented before use, so the cases take numbers 101 to 103. Each document needs its own
    // number to get its own key.
    std::uint32_t numero = 100;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = autorizar(c.modelo, ++numero);
        // Marks the jobs as sent beforehand, so that a 0 read at the end of the case can only have
        // been put there by the cancellation.
        exec(main_db(), "UPDATE email SET enviado = 1");
        if (c.script) sefaz().script(evento, c.script);
        stack s;
        const auto r = srv::cancelar(pedido(chave), s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(r.codigo_status, c.status) << r.motivo;
        // The protocol and the date are optional and are dereferenced below, so their absence has
        // to stop the test here.
        ASSERT_TRUE(r.protocolo);
        ASSERT_TRUE(r.data);
        // The offset is in seconds: -3 hours is -10800, the company's clock.
        EXPECT_EQ(r.data->get_offset(), -3 * 3600);
        EXPECT_EQ(r.chave.value_or(""), chave);
        EXPECT_EQ(r.codigo_numerico_interno.value_or(0u), amostras::codigo_numerico());
        // rfind with position 0 can match only at the very start, so this is a "starts with" test.
        // The XML must begin directly with the element, with no declaration before it.
        EXPECT_EQ(r.xml_distribuicao.to_string().rfind("<procEventoNFe", 0), 0u) << r.xml_distribuicao.to_string();
        EXPECT_NE(r.xml_distribuicao.to_string().find("<retEvento"), std::string::npos);

        EXPECT_EQ(situacao(chave), cancelado);
        EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), QString::number(r.protocolo.value()));
        EXPECT_EQ(coluna(chave, "motivo").toStdString(), r.motivo);
        EXPECT_NE(coluna(chave, "data_cancelamento"), "<NULL>");
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_cancelamento").startsWith("<evento"));
        EXPECT_TRUE(coluna_xml(chave, "xml_resposta_cancelamento").startsWith("<retEvento"));
        // 110112 is the event type of a cancellation by substitution; a normal one is 110111.
        EXPECT_EQ(ultimo_evento().find("110112"), std::string::npos);
        // The NF-e's e-mail job is to be sent again (an NFC-e of the sample has no recipient).
        const QString email =
            linha(QString("SELECT enviado FROM email WHERE chave = '%1'").arg(QString::fromStdString(chave)));
        EXPECT_EQ(email, c.modelo == erfb::modelo::nfe ? "0" : "<no row>");
    }
    const auto sucesso = textos("tovra.servico.cancelar", lumo::log::v0::level::information);
    ASSERT_FALSE(sucesso.empty());
    EXPECT_EQ(sucesso.back().rfind("Cancelamento concluído com sucesso, nota ", 0), 0u) << sucesso.back();
}

// The steps depend on each other: the first cancellation turns nfce into the cancelled substitute
// used later, and substituta, which stays authorized throughout, becomes the document to cancel in
// the last part.
TEST_F(CancelamentoTest, PorSubstituicao) {
    const std::string nfce = autorizar(erfb::modelo::nfce, 200);
    const std::string substituta = autorizar(erfb::modelo::nfce, 201);
    const std::string outra = autorizar(erfb::modelo::nfce, 202);
    const std::string nfe = autorizar(erfb::modelo::nfe, 203);
    const std::string denegada = autorizar(erfb::modelo::nfce, 204);
    mudar_situacao(denegada, denegado);
    // A substitute missing from the database: a valid key of number 299.
    const std::string inexistente = nota(erfb::modelo::nfce, 299).get_chave_44_digitos();

    // An Autorizado substitute: event 110112 naming it.
    auto e = pedido(nfce);
    e.chave_substituta = substituta;
    // One stack serves all the calls of this test. The exact item lists expected further down hold
    // only because each call leaves its own entries and none from the call before.
    stack s;
    auto r = srv::cancelar(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 135u);
    EXPECT_NE(ultimo_evento().find("110112"), std::string::npos);
    EXPECT_NE(ultimo_evento().find(substituta), std::string::npos);
    EXPECT_EQ(situacao(nfce), cancelado);

    // A cancelled or denied substitute: a normal cancellation, under the deadline.
    regras(R"([{"notaTecnica": "DFE.NFCE.CANC", "uf": "BR", "dataInicial": "2019-01-01",
               "descricao": "HOMOLOGACAO.MINUTOS.30"}])");
    struct Caso {
        const char* caso;
        std::string chave;
        std::string substituta;
    };
    // The first case names nfce, cancelled a moment ago; the second names a denied NFC-e. Both
    // documents to cancel were authorized seconds earlier or are not an NFC-e, so the 30-minute
    // rule does not stop them.
    for (const Caso& c : {Caso{"substituta cancelada", outra, nfce}, Caso{"substituta denegada", nfe, denegada}}) {
        SCOPED_TRACE(c.caso);
        auto n = pedido(c.chave);
        n.chave_substituta = c.substituta;
        r = srv::cancelar(n, s);
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        // An unusable substitute is not an error: the request goes out as event 110111, as if no
        // substitute had been named.
        EXPECT_EQ(ultimo_evento().find("110112"), std::string::npos);
        EXPECT_NE(ultimo_evento().find("110111"), std::string::npos);
        EXPECT_EQ(situacao(c.chave), cancelado);
    }

    // Under the fallback the NFC-e deadline holds, and a refusal is not a substitution failure.
    const std::string velha = autorizar(erfb::modelo::nfce, 205);
    // One minute past the limit of 30. The list must hold the deadline item alone, without the
    // cancelamento 2 that tops a failure to find the substitute.
    autorizada_ha(velha, 31);
    auto v = pedido(velha);
    v.chave_substituta = nfce;
    srv::cancelar(v, s);
    EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-servico-cancelamento:1"}));

    // A missing substitute: its cause with cancelamento 2 on top; nothing sent.
    const int enviados = requisicoes(evento);
    auto m = pedido(substituta);
    m.chave_substituta = inexistente;
    r = srv::cancelar(m, s);
    EXPECT_EQ(itens(s),
              (std::vector<std::string>{"tovra-app-servico-cancelamento:2", "tovra-app-servico-geral:6"}));
    EXPECT_EQ(r.codigo_status, 0u);
    // A malformed key fails earlier than a missing document, while the key is being converted. The
    // list runs from the outermost item to the root cause, so the converter's item comes last.
    m.chave_substituta = std::string("123");
    srv::cancelar(m, s);
    EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-servico-cancelamento:2", "tovra-app-servico-geral:11",
                                                  "lumo-core-converter:2"}))
        << descrever(s);
    EXPECT_EQ(requisicoes(evento), enviados);
    // Being named as a substitute, and then failing to be cancelled twice, has left this document
    // as it was.
    EXPECT_EQ(situacao(substituta), autorizado);
}

TEST_F(CancelamentoTest, PrazoDaNFCe) {
    // Both environments have a rule, with different limits. The 29-minute case passes only if the
    // HOMOLOGACAO limit of 30 is chosen; the PRODUCAO limit of 1 minute would refuse it.
    regras(R"([{"notaTecnica": "DFE.NFCE.CANC", "uf": "BR", "dataInicial": "2019-01-01",
               "descricao": "HOMOLOGACAO.MINUTOS.30"},
              {"notaTecnica": "DFE.NFCE.CANC", "uf": "BR", "dataInicial": "2019-01-01",
               "descricao": "PRODUCAO.MINUTOS.1"}])");
    struct Caso {
        const char* caso;
        erfb::modelo modelo;
        int minutos;  // since the authorization, on the company's clock
        bool permitido;
    };
    // The NFC-e cases lie one minute on either side of the limit. The NF-e is 4320 minutes old and
    // still goes through, because the loaded rules concern the NFC-e only.
    const Caso casos[] = {
        {"NFC-e de 31 minutos", erfb::modelo::nfce, 31, false},
        {"NFC-e de 29 minutos", erfb::modelo::nfce, 29, true},
        {"NF-e de três dias", erfb::modelo::nfe, 3 * 24 * 60, true},
    };
    std::uint32_t numero = 300;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = autorizar(c.modelo, ++numero);
        autorizada_ha(chave, c.minutos);
        const int enviados = requisicoes(evento);
        stack s;
        const auto r = srv::cancelar(pedido(chave), s);
        if (c.permitido) {
            EXPECT_TRUE(s.has_succedded()) << descrever(s);
            EXPECT_EQ(situacao(chave), cancelado);
        } else {
            EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-servico-cancelamento:1"}));
            EXPECT_EQ(r.codigo_status, 0u);
            EXPECT_EQ(requisicoes(evento), enviados);
            EXPECT_EQ(situacao(chave), autorizado);
            // The deadline is checked before the request is stored. This differs from a
            // communication failure, which leaves the request in this column.
            EXPECT_EQ(coluna_xml(chave, "xml_envio_cancelamento"), "<NULL>");
            const auto erros = textos("tovra.servico.cancelar", lumo::log::v0::level::error);
            ASSERT_FALSE(erros.empty());
            // The 30 in the message is the limit of the rule in force, not the age of the note,
            // which is 31 minutes here.
            EXPECT_EQ(erros.back(), "Nota " + chave + " autorizada há mais de 30 minutos");
        }
    }
}

// The authority's time is stored on the company's clock, whatever offset
// the authority answers at: the deadline counts the real age.
TEST_F(CancelamentoTest, PrazoNoFusoDaEmpresa) {
    regras(R"([{"notaTecnica": "DFE.NFCE.CANC", "uf": "BR", "dataInicial": "2019-01-01",
               "descricao": "HOMOLOGACAO.MINUTOS.30"}])");
    struct Caso {
        int empresa;  // the company's fuso_horario, hours
        int receita;  // the authority's offset, minutes
        int minutos;  // since the authorization
        bool permitido;
    };
    // Ages of 25 and 35 minutes leave five minutes on each side of the limit. Take company -5,
    // authority -120: an authorization at 15:00 UTC is answered as 13:00 and must be stored as
    // 10:00. Stored as 13:00 it would lie three hours ahead of the company's clock, and the
    // 35-minute case would not be refused.
    const Caso casos[] = {
        {-3, -180, 25, true}, {-3, -180, 35, false}, {-2, -180, 25, true}, {-2, -180, 35, false},
        {-4, -180, 25, true}, {-4, -180, 35, false}, {-5, -120, 25, true}, {-5, -120, 35, false},
        {-3, 0, 25, true},    {-3, 0, 35, false},    {1, -180, 25, true},  {1, -180, 35, false},
    };
    std::uint32_t numero = 330;
    for (const auto& c : casos) {
        SCOPED_TRACE(::testing::Message()
                     << "empresa " << c.empresa << " h, receita " << c.receita << " min, " << c.minutos << " min");
        exec(main_db(), QString("UPDATE configuracao SET fuso_horario = %1").arg(c.empresa));
        // Both offsets must be set before the document is authorized, since the authorization is
        // what converts and stores the time under test.
        sefaz().set_fuso(c.receita);
        const std::string chave = autorizar(erfb::modelo::nfce, ++numero);
        // Shifts the stored value instead of calling autorizada_ha, which would overwrite it with
        // a time computed for UTC-3 and so hide a wrong conversion.
        exec(main_db(), QString("UPDATE documento_eletronico SET data_autorizacao = data_autorizacao - INTERVAL %1 "
                                "MINUTE WHERE chave = '%2'")
                            .arg(c.minutos)
                            .arg(QString::fromStdString(chave)));
        stack s;
        srv::cancelar(pedido(chave), s);
        if (c.permitido) {
            EXPECT_TRUE(s.has_succedded()) << descrever(s);
            EXPECT_EQ(situacao(chave), cancelado);
        } else {
            EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-servico-cancelamento:1"}));
            EXPECT_EQ(situacao(chave), autorizado);
        }
    }
}

// The cancellation writes only the columns it changes: a correction letter
// accepted while the authority takes its time keeps its time and protocol.
TEST_F(CancelamentoTest, CartaDuranteATrocaNaoEDesfeita) {
    const std::string chave = autorizar(erfb::modelo::nfe, 800);
    // The delay holds the authority's answer back for 1.5 seconds, which leaves room to register
    // the correction letter while the cancellation is under way.
    sefaz().script(evento, R"({"atraso_ms": 1500})");
    // The lambda uses the test's locals by reference. That holds even if an assertion below ends
    // the test early, because the future returned by std::async waits for the thread when it is
    // destroyed.
    auto cancelamento = std::async(std::launch::async, [&] {
        stack s;
        srv::cancelar(pedido(chave), s);
        EXPECT_TRUE(s.has_succedded()) << descrever(s);
    });
    // Waits until the event request has reached the simulator, at most about 5 seconds (500 times
    // 10 ms). Correcting earlier could put the letter before the cancellation reads its document,
    // and nothing would be put to the test.
    for (int i = 0; i < 500 && requisicoes(evento) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    corrigir(chave);
    const QString protocolo_carta = coluna(chave, "protocolo_carta_correcao");
    const QString data_carta = coluna(chave, "data_autorizacao_carta_correcao");
    // Without a real protocol here, the comparison after the cancellation could succeed by
    // matching "<NULL>" with "<NULL>".
    ASSERT_NE(protocolo_carta, "<NULL>");
    // Joins the cancellation before the row is read again, and rethrows anything thrown in its
    // thread.
    cancelamento.get();
    EXPECT_EQ(situacao(chave), cancelado);
    EXPECT_EQ(coluna(chave, "protocolo_carta_correcao"), protocolo_carta);
    EXPECT_EQ(coluna(chave, "data_autorizacao_carta_correcao"), data_carta);
}

TEST_F(CancelamentoTest, RecusasAntesDeEnviar) {
    const std::string chave = autorizar(erfb::modelo::nfe, 400);
    const std::string ja_cancelada = autorizar(erfb::modelo::nfe, 401);
    mudar_situacao(ja_cancelada, cancelado);
    const std::string sem_protocolo = autorizar(erfb::modelo::nfe, 402);
    exec(main_db(), QString("UPDATE documento_eletronico SET protocolo_autorizacao = NULL WHERE chave = '%1'")
                        .arg(QString::fromStdString(sem_protocolo)));
    const std::string desconhecida = nota(erfb::modelo::nfe, 499).get_chave_44_digitos();

    struct Caso {
        const char* caso;
        srv::cancelar_entrada entrada;
        std::vector<std::string> itens;
    };
    // Starts from an acceptable request and applies one change, so that each case is refused for
    // that change. Cases whose fault lies in the key or in the stored row pass nada.
    auto com = [&](const std::string& k, auto&& mudar) {
        auto e = pedido(k);
        mudar(e);
        return e;
    };
    const auto nada = [](srv::cancelar_entrada&) {};
    const Caso casos[] = {
        {"chave inválida", com("3519", nada), {"tovra-app-servico-geral:11", "lumo-core-converter:2"}},
        {"empresa desconhecida",
         com(chave, [](srv::cancelar_entrada& e) { e.cnpj = companies::cnpj_de("11444777000161"); }),
         {"tovra-app-servico-geral:1"}},
        {"documento desconhecido", com(desconhecida, nada), {"tovra-app-servico-geral:6"}},
        {"documento já cancelado", com(ja_cancelada, nada), {"tovra-app-servico-geral:7"}},
        {"sem protocolo de autorização", com(sem_protocolo, nada), {"tovra-app-geral:1"}},
        {"justificativa curta",
         com(chave, [](srv::cancelar_entrada& e) { e.justificativa = "curta"; }),
         {"lumo-erp-sefaz-data:2"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        stack s;
        const auto r = srv::cancelar(c.entrada, s);
        ASSERT_TRUE(s.has_failed());
        EXPECT_EQ(itens(s).front(), c.itens.front()) << descrever(s);
        // With a single expected item only the outermost one is pinned, and the causes beneath it
        // are left open. With more than one, the whole chain must match.
        if (c.itens.size() > 1) {
            EXPECT_EQ(itens(s), c.itens) << descrever(s);
        }
        EXPECT_EQ(r.codigo_status, 0u);
        EXPECT_FALSE(r.protocolo);
        EXPECT_TRUE(r.xml_distribuicao.empty());
    }
    // Time zone 0.
    exec(main_db(), "UPDATE configuracao SET fuso_horario = 0");
    stack s;
    srv::cancelar(pedido(chave), s);
    EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-servico-geral:9"}));

    // Zero can be expected outright, since the authorizations above go through another service.
    // One check covers every refusal in this test.
    EXPECT_EQ(requisicoes(evento), 0);
    EXPECT_EQ(situacao(chave), autorizado);
    EXPECT_EQ(coluna_xml(chave, "xml_envio_cancelamento"), "<NULL>");
}

TEST_F(CancelamentoTest, RecusasDaReceitaGuardamARespostaEMantemAutorizado) {
    struct Caso {
        const char* caso;
        const char* script;
        std::uint32_t status;
        bool evento_respondido;  // the refusal is the event's, not the batch's
    };
    // cstat refuses the whole batch and cstat_evento refuses the event inside it. Only the second
    // brings a retEvento, and evento_respondido says which fields and columns must then be filled.
    const Caso casos[] = {
        {"lote recusado", R"({"cstat": 999, "xmotivo": "Rejeicao: lote"})", 999, false},
        {"evento 222", R"({"cstat_evento": 222, "xmotivo": "Rejeicao: protocolo difere"})", 222, true},
        // The query shows no cancellation: the duplicate stands.
        {"evento 573", R"({"cstat_evento": 573, "xmotivo": "Rejeicao: Duplicidade de Evento"})", 573, true},
    };
    std::uint32_t numero = 500;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = autorizar(erfb::modelo::nfe, ++numero);
        sefaz().script(evento, c.script);
        stack s;
        const auto r = srv::cancelar(pedido(chave), s);
        // Both kinds of refusal give the same item; the authority's own code travels in its
        // argument and in the answer.
        EXPECT_EQ(itens(s), (std::vector<std::string>{"tovra-app-servico-geral:13"}));
        EXPECT_EQ(argumento(s, "receita_codigo_status"), std::to_string(c.status));
        EXPECT_EQ(r.codigo_status, c.status);
        EXPECT_FALSE(r.motivo.empty());
        EXPECT_FALSE(r.protocolo);
        EXPECT_EQ(situacao(chave), autorizado);
        EXPECT_EQ(r.chave.has_value(), c.evento_respondido);
        EXPECT_EQ(r.data.has_value(), c.evento_respondido);
        EXPECT_EQ(r.codigo_numerico_interno.has_value(), c.evento_respondido);
        // A refused event still yields its distribution XML, so a non-empty XML does not mean that
        // the document was cancelled.
        EXPECT_EQ(!r.xml_distribuicao.empty(), c.evento_respondido);
        EXPECT_EQ(coluna_xml(chave, "xml_resposta_cancelamento").startsWith("<retEvento"), c.evento_respondido);
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_cancelamento").startsWith("<evento"));
    }
}

TEST_F(CancelamentoTest, RespostaPerdidaDepois573) {
    ::setenv(tovra::app::TOVRA_TIMEOUT_RECEITA, "1000ms", 1);
    // The environment is read only when this is called, so it has to follow both the setting and
    // the clearing of the variable. With a timeout of 1000 ms against a delay of 2500 ms, the
    // caller gives up before the authority answers.
    ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    const std::string chave = autorizar(erfb::modelo::nfce, 600);
    sefaz().script(evento, R"({"atraso_ms": 2500})");
    stack s;
    auto r = srv::cancelar(pedido(chave), s);
    ::unsetenv(tovra::app::TOVRA_TIMEOUT_RECEITA);
    // Restored before any further assertion, since one that ended the test early would leave the
    // short timeout to later tests. The second attempt below also needs the normal timeout.
    tovra::app::load_variaveis_ambiente();
    ASSERT_TRUE(s.has_failed());
    EXPECT_EQ(r.codigo_status, 0u);
    EXPECT_EQ(situacao(chave), autorizado);
    // The request is stored even though no answer came, both in the row and in a file, and the two
    // copies must be identical.
    const QString envio = coluna_xml(chave, "xml_envio_cancelamento");
    EXPECT_TRUE(envio.startsWith("<evento")) << envio.toStdString();
    QFile arquivo(QString::fromStdString(arquivo_xml("canc" + chave + ".xml")));
    ASSERT_TRUE(arquivo.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(arquivo.readAll()), envio);

    // The authority registered it all the same once its delay ended: a
    // second attempt is a duplicate, and the document takes the registered
    // cancellation from the authority's query.
    ASSERT_TRUE(sefaz().aguardar_evento(chave, "110111"));
    r = srv::cancelar(pedido(chave), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    // The caller gets the status of the registered event, not the 573 that the second attempt
    // received.
    EXPECT_EQ(r.codigo_status, 135u);
    EXPECT_EQ(r.motivo, "Evento registrado e vinculado a NF-e");
    EXPECT_EQ(r.chave.value_or(""), chave);
    EXPECT_TRUE(r.data);
    ASSERT_TRUE(r.protocolo);
    EXPECT_EQ(r.codigo_numerico_interno.value_or(0u), amostras::codigo_numerico());
    EXPECT_EQ(situacao(chave), cancelado);
    EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), QString::number(r.protocolo.value()));
    EXPECT_NE(coluna(chave, "data_cancelamento"), "<NULL>");
    // Both XMLs are the authority's: the first request, not the second.
    EXPECT_EQ(coluna_xml(chave, "xml_envio_cancelamento").section("<SignatureValue>", 1).section("<", 0, 0),
              envio.section("<SignatureValue>", 1).section("<", 0, 0));
    EXPECT_TRUE(coluna_xml(chave, "xml_resposta_cancelamento").contains(QString::number(r.protocolo.value())));
    EXPECT_EQ(amostras::validar(r.xml_distribuicao.to_string(), "procEventoNFe_v1.00.xsd"), "")
        << r.xml_distribuicao.to_string();
    // The authority is queried once, by the second attempt; the timeout of the first does not lead
    // to a query.
    EXPECT_EQ(requisicoes("NFeConsultaProtocolo4"), 1);
}

// The e-mail job is re-armed at the passage into Cancelado, decided by the
// stored row, not by the caller's copy: a settlement from a copy read
// while the document was still Autorizado, once another road has cancelled
// it and the print services have sent the cancellation's e-mail, writes the
// row and leaves the e-mail sent.
TEST_F(CancelamentoTest, EmailRearmadoSoNaPassagemParaCancelado) {
    const std::string chave = autorizar(erfb::modelo::nfe, 800);
    TOVRA::Sql::Error error;
    // This copy is read before the cancellation and never refreshed. It plays the caller whose
    // view of the document has gone stale.
    const auto copia = TOVRA::App::Entidade::DocumentoEletronico::carregar(main_db(), QString::fromStdString(chave),
                                                                           error);
    const auto empresa = TOVRA::App::Entidade::Empresa::carregar(main_db(), companies::cnpj_de(cnpj_empresa), error);
    ASSERT_TRUE(copia && empresa) << DatabaseTest::describe(error);
    const QString emails = companies::sql_emails(chave);
    exec(main_db(), "UPDATE email SET enviado = 1");
    stack s;
    ASSERT_EQ(srv::cancelar(pedido(chave), s).codigo_status, 135u) << descrever(s);
    EXPECT_EQ(linha(emails), "0");
    exec(main_db(), "UPDATE email SET enviado = 1");

    // Rebuilds the authority's answer from the stored XML, so that the second settlement carries
    // the very cancellation already in the row.
    const auto xml = lumo::xml::v0::document::load(
        lumo::core::v0::byte_array(coluna_xml(chave, "xml_resposta_cancelamento").toStdString()), s);
    const auto resposta = lumo::erp::v0::erfb::nfe::sefaz_data::resposta::cancelamento::from_xml(xml, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    // Guards the premise of the test: the copy must still say Autorizado although the row is
    // already Cancelado.
    ASSERT_EQ(copia->situacao(), tovra::app::situacao_documento::autorizado);
    EXPECT_TRUE(srv::registrar_cancelamento(copia.value(), empresa.value(), resposta, error))
        << DatabaseTest::describe(error);
    EXPECT_EQ(situacao(chave), cancelado);
    EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), QString::number(resposta.get_numero_protocolo().value()));
    // The row was already Cancelado, so this settlement is not a passage into it. A 0 here would
    // have the cancellation's e-mail sent twice.
    EXPECT_EQ(linha(emails), "1");
}

// The e-mail job cannot be written (a trigger refuses it): the cancellation
// stands, stored and answered, the job stays as it was, and the log says so.
TEST_F(CancelamentoTest, EmailQueNaoPodeSerGravadoNaoDesfazOCancelamento) {
    const std::string chave = autorizar(erfb::modelo::nfe, 810);
    // Must come before the trigger is in place, which would refuse this update too.
    exec(main_db(), "UPDATE email SET enviado = 1");
    stack s;
    srv::resultado_cancelar r;
    {
        // The refusal lasts as long as this object, hence the inner block; r is declared outside
        // so that it can be examined afterwards.
        companies::FalhaNaTabela falha(main_db(), "email", "UPDATE");
        r = srv::cancelar(pedido(chave), s);
    }
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 135u);
    EXPECT_EQ(situacao(chave), cancelado);
    ASSERT_TRUE(r.protocolo);
    EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), QString::number(r.protocolo.value()));
    EXPECT_EQ(linha(companies::sql_emails(chave)), "1");
    const auto avisos = textos("tovra.servico.cancelar", lumo::log::v0::level::warning);
    // Looks through all the warnings and not just the last, so other warnings logged around it do
    // not matter.
    EXPECT_NE(std::find(avisos.begin(), avisos.end(),
                        "O e-mail da nota " + chave + " não voltou a ser pendente após o cancelamento"),
              avisos.end());
}

TEST_F(CancelamentoTest, FalhasDeComunicacaoNaoMudamODocumento) {
    // Four ways to get no usable answer, each at a different level: the connection, the HTTP
    // status, the SOAP envelope and the content itself.
    const char* scripts[] = {R"({"derrubar": true})", R"({"http_status": 500})", R"({"soap_fault": true})",
                             R"({"malformado": true})"};
    std::uint32_t numero = 700;
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        const std::string chave = autorizar(erfb::modelo::nfe, ++numero);
        sefaz().script(evento, script);
        stack s;
        const auto r = srv::cancelar(pedido(chave), s);
        EXPECT_TRUE(s.has_failed());
        EXPECT_EQ(r.codigo_status, 0u);
        EXPECT_EQ(situacao(chave), autorizado);
        EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), "<NULL>");
        // A stored request with no stored answer is the mark of an exchange whose outcome is
        // unknown, as opposed to a refusal by the authority, which is answered with a status.
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_cancelamento").startsWith("<evento"));
        EXPECT_EQ(coluna_xml(chave, "xml_resposta_cancelamento"), "<NULL>");
        EXPECT_TRUE(QFile::exists(QString::fromStdString(arquivo_xml("canc" + chave + ".xml"))));
    }
}

}  // namespace
}  // namespace tovra::test::servico
