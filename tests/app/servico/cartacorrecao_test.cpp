// The correction letter against the real database, the test PKI and the
// simulated tax authority, on documents authorized through the
// authorization road: letters in sequence with their jobs and distribution
// XML, refusals that leave the last accepted letter whole, what is refused
// before anything is sent, faults of the exchange and of the writes, and
// letters racing each other or another service on one document.
#include "autorizacao_apoio.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "amostras.h"
#include "app/entidade/documentoeletronico.h"
#include "app/servico/cartacorrecao.h"
#include "app/servico/status.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;

// The service name the simulator is addressed by: answers are scripted under it and requests are
// counted per service, so the authorizations a test makes first do not enter the letter counts.
constexpr const char* evento = "NFeRecepcaoEvento4";
// The default text. The refusal test depends on it differing from the telephone text there, since
// on a duplicate it is the text that tells a repeated letter from a new one.
constexpr const char* texto_correcao = "Corrigir o endereco do destinatario para Rua Dois, 200";

// Each test starts from an installed company and authorizes its own documents. What a letter did
// is then read back from the database, the simulator's request count and the log records kept in
// memory.
class CartaCorrecaoTest : public AutorizacaoTest {
protected:
    void SetUp() override {
        // The base class prepares the environment first, because the installation and the
        // configuration row written below depend on it.
        AutorizacaoTest::SetUp();
        instalar("SP");
        // A non-zero time zone is a precondition of the service: with 0 it stops with item 9
        // before it looks at the document, as RecusasAntesDeEnviar checks.
        exec(main_db(), "UPDATE configuracao SET fuso_horario = -3");
    }

    // A request the service accepts for an authorized key. Tests change one field at a time from
    // here, so a refusal can be put down to that field. Printing is not asked for, so a test that
    // expects a print job sets imprimir itself.
    static srv::carta_correcao_entrada carta(const std::string& chave, std::uint8_t sequencia) {
        srv::carta_correcao_entrada e;
        e.cnpj = companies::cnpj_de(cnpj_empresa);
        e.chave = chave;
        e.sequencia = sequencia;
        e.correcao = texto_correcao;
        e.email = "cliente@example.com";
        return e;
    }

    // What a letter leaves on the document: its time and protocol columns and both XMLs.
    struct Registro {
        // A database NULL arrives here as the text "<NULL>", which is why an untouched document
        // compares equal to four such strings.
        QString data, protocolo, envio, resposta;
        // The four values are compared together, so a letter only partly replaced, such as a new
        // protocol beside the old XML, counts as a change.
        bool operator==(const Registro& o) const {
            return data == o.data && protocolo == o.protocolo && envio == o.envio && resposta == o.resposta;
        }
    };
    // The time and the protocol are read from the main database and the two XMLs from the XML
    // database. The service writes them separately, and one pair can change without the other.
    Registro registro(const std::string& chave) {
        return {coluna(chave, "data_autorizacao_carta_correcao"), coluna(chave, "protocolo_carta_correcao"),
                coluna_xml(chave, "xml_envio_cartacorrecao"), coluna_xml(chave, "xml_resposta_cartacorrecao")};
    }
    // The letter jobs of the key (kind 1, stored as 2).
    QString emails(const std::string& chave) {
        // The count comes back as text, so a key without letters gives "0", unlike impressao,
        // which gives "<no row>".
        return linha(QString("SELECT COUNT(*) FROM email WHERE tipo_documento = 2 AND chave = '%1'")
                         .arg(QString::fromStdString(chave)));
    }
    QString impressao(const std::string& chave) {
        // IFNULL is needed because CONCAT gives NULL as soon as one argument is NULL, which would
        // hide the whole row when no printer was named. A pending job with id 7 for Balcao reads
        // "7/0/Balcao/10". The id is included so that two readings can prove it is the same row.
        return linha(QString("SELECT CONCAT(id, '/', enviou, '/', IFNULL(impressora, '-'), '/', prioridade) FROM "
                             "impressao WHERE tipo_documento = 2 AND chave = '%1'")
                         .arg(QString::fromStdString(chave)));
    }
    // Builds the letter's distribution XML from what is stored, not from the service's answer, so
    // validating it also checks that both stored XMLs fit together.
    std::string distribuicao(const std::string& chave) {
        TOVRA::Sql::Error error;
        const auto xmls = TOVRA::App::Entidade::DocumentoEletronico::montarXmlDistribuicao(
            xml_db(), QString::fromStdString(chave), error);
        EXPECT_FALSE(error);
        return xmls.carta_correcao.to_string();
    }
};

// Three letters on one document: the document keeps only the newest, e-mail rows add up one per
// letter, and a single print row is reused.
TEST_F(CartaCorrecaoTest, CartasEmSequenciaGuardamAUltimaEEnfileiramTrabalhos) {
    const std::string chave = autorizar(erfb::modelo::nfe, 100);

    auto e = carta(chave, 1);
    e.imprimir = true;
    e.impressora = std::string("Balcao");
    stack s;
    const auto r1 = srv::carta_correcao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r1.codigo_status, 135u);
    EXPECT_EQ(r1.motivo, "Evento registrado e vinculado a NF-e");
    ASSERT_TRUE(r1.protocolo);
    const QString job = impressao(chave);
    // Only the end is compared, because the id in front is given by the database.
    EXPECT_TRUE(job.endsWith("/0/Balcao/10")) << job.toStdString();
    // Marks the job as printed. Without this, the comparison after letter 2 would hold even if the
    // service never set the row back to pending.
    exec(main_db(), "UPDATE impressao SET enviou = 1");

    // Letter 2 without a printer: the same print job, pending again, its printer kept.
    e = carta(chave, 2);
    e.imprimir = true;
    const auto r2 = srv::carta_correcao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r2.codigo_status, 135u);
    ASSERT_TRUE(r2.protocolo);
    // The two protocols must differ, or the later check of the stored protocol could not tell
    // letter 2 from letter 1.
    EXPECT_NE(r2.protocolo.value(), r1.protocolo.value());
    // Equality with the earlier text proves three things at once: the same id, enviou back at 0,
    // and Balcao kept although this request named no printer.
    EXPECT_EQ(impressao(chave), job);
    EXPECT_EQ(emails(chave), "2");
    // The highest id is the row of the letter just sent; the text joins recipient, sent flag,
    // DANFE attachment flag and priority.
    EXPECT_EQ(linha(QString("SELECT CONCAT(destinatario, '/', enviado, '/', anexodanfe, '/', prioridade) FROM email "
                            "WHERE tipo_documento = 2 ORDER BY id DESC LIMIT 1")),
              "cliente@example.com/0/1/10");

    // The document holds letter 2, and its distribution XML is a valid procEventoNFe.
    const Registro r = registro(chave);
    EXPECT_EQ(r.protocolo, QString::number(r2.protocolo.value()));
    EXPECT_NE(r.data, "<NULL>");
    // The prefix shows that the event element itself is stored, without an XML declaration or the
    // batch element around it.
    EXPECT_TRUE(r.envio.startsWith("<evento")) << r.envio.toStdString();
    EXPECT_TRUE(r.envio.contains("<nSeqEvento>2</nSeqEvento>"));
    EXPECT_TRUE(r.resposta.startsWith("<retEvento"));
    EXPECT_TRUE(r.resposta.contains(QString::number(r2.protocolo.value())));
    const std::string xml = distribuicao(chave);
    // The validator answers with an empty string when the XML fits the schema; any other text is
    // the reason it does not.
    EXPECT_EQ(amostras::validar(xml, "procCCeNFe_v1.00.xsd"), "") << xml;
    // The letter must leave the document's own situation alone.
    EXPECT_EQ(situacao(chave), 8u);

    const auto info = textos("tovra.servico.cartacorrecao", lumo::log::v0::level::information);
    // One information record per accepted letter, oldest first, so index 1 belongs to letter 2.
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[1], "Serviço finalizado com sucesso: " + chave + ": 135 - Evento registrado e vinculado a NF-e");

    // Without imprimir no print row is touched; an empty address still gets its e-mail row.
    exec(main_db(), "UPDATE impressao SET enviou = 1");
    // imprimir stays unset in this request, so the row marked as printed just above must still
    // read 1 afterwards.
    e = carta(chave, 3);
    e.email.clear();
    srv::carta_correcao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(linha("SELECT enviou FROM impressao WHERE tipo_documento = 2"), "1");
    EXPECT_EQ(linha("SELECT destinatario FROM email WHERE tipo_documento = 2 ORDER BY id DESC LIMIT 1"), "");
}

// A letter registered by the authority whose answer the document never
// stored (its columns, XMLs and jobs cleared here as a killed daemon leaves
// them): sent again, it meets the duplicate and the document takes the
// registered letter from the authority's query, with its jobs. The
// duplicate of a letter a later one replaced changes nothing.
TEST_F(CartaCorrecaoTest, CartaRegistradaSemRespostaGuardadaNoDuplicado) {
    const std::string chave = autorizar(erfb::modelo::nfe, 250);
    // This same request is sent three times: to register the letter, to recover it, and once more
    // after letter 2 has replaced it.
    auto e = carta(chave, 1);
    e.imprimir = true;
    stack s;
    // The protocol of this first answer is what the recovery further down has to give back.
    const auto registrada = srv::carta_correcao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    const Registro original = registro(chave);
    const QString onde = QString(" WHERE chave = '%1'").arg(QString::fromStdString(chave));
    // Clears the letter in both databases and deletes its jobs, while the simulator still holds it
    // as registered. That difference between the two sides is the state under test.
    exec(main_db(),
         "UPDATE documento_eletronico SET data_autorizacao_carta_correcao = NULL, "
         "protocolo_carta_correcao = NULL" +
             onde);
    exec(xml_db(), "UPDATE doce_xml SET xml_envio_cartacorrecao = NULL, xml_resposta_cartacorrecao = NULL" + onde);
    exec(main_db(), "DELETE FROM email" + onde);
    exec(main_db(), "DELETE FROM impressao" + onde);
    // Drops the records of the first sending, so that the warning list compared below holds only
    // what the recovery wrote.
    lumo::log::v0::clear_memory_records();

    // The authority answers this as a duplicate, yet the caller sees 135 and the first protocol:
    // the service turns the duplicate into the registered letter found by its query.
    const auto r = srv::carta_correcao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 135u);
    EXPECT_EQ(r.protocolo, registrada.protocolo);
    const Registro guardada = registro(chave);
    EXPECT_EQ(guardada.protocolo, original.protocolo);
    // The time must be that of the original registration, not the moment of the recovery.
    EXPECT_EQ(guardada.data, original.data);
    // The sent XML was cleared too, so finding the text here shows that it was restored along with
    // the answer.
    EXPECT_TRUE(guardada.envio.contains(texto_correcao)) << guardada.envio.toStdString();
    EXPECT_TRUE(guardada.resposta.contains(original.protocolo)) << guardada.resposta.toStdString();
    EXPECT_EQ(amostras::validar(distribuicao(chave), "procCCeNFe_v1.00.xsd"), "");
    EXPECT_EQ(emails(chave), "1");
    // The job was created anew without a printer, which impressao shows as "-".
    EXPECT_TRUE(impressao(chave).endsWith("/0/-/10")) << impressao(chave).toStdString();
    EXPECT_EQ(textos("tovra.servico.cartacorrecao", lumo::log::v0::level::warning),
              std::vector<std::string>{"A carta de correção 1 da nota " + chave +
                                       " já estava registrada na receita e foi guardada a partir da consulta"});

    srv::carta_correcao(carta(chave, 2), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    const Registro segunda = registro(chave);
    // Letter 1 is still registered, but the document now holds letter 2. The duplicate is
    // therefore reported as a refusal, 573, instead of putting the older letter back.
    srv::carta_correcao(e, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:13"});
    EXPECT_EQ(argumento(s, "receita_codigo_status"), "573");
    EXPECT_TRUE(registro(chave) == segunda) << registro(chave).protocolo.toStdString();
    // One row from the recovered letter 1 and one from letter 2; the refused duplicate adds none.
    EXPECT_EQ(emails(chave), "2");
}

// One accepted letter sets the baseline, then five refusals run against the same document. After
// each one the columns, XMLs and jobs must equal that baseline.
TEST_F(CartaCorrecaoTest, RecusaMantemAUltimaCartaAceitaESemTrabalhos) {
    const std::string chave = autorizar(erfb::modelo::nfe, 200);
    auto e = carta(chave, 1);
    e.imprimir = true;
    stack s;
    srv::carta_correcao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    // With the job marked as printed, a refusal that queued it again would show up as a 0.
    exec(main_db(), "UPDATE impressao SET enviou = 1");
    const Registro aceita = registro(chave);

    struct Caso {
        const char* caso;
        const char* script;  // for the event service; null: none
        std::uint8_t sequencia;
        const char* correcao;  // null: the accepted letter's
        std::uint32_t status;
        bool protocolo_zero;  // a refused batch reports protocolo 0
    };
    // The first case has no script: the simulator refuses it by its own rules, because sequence 1
    // is already registered. The others force a status, on the event (cstat_evento) or on the
    // whole batch (cstat).
    const Caso casos[] = {
        // The query shows letter 1 with the other text, which the document holds.
        {"sequência repetida com outro texto, 573", nullptr, 1, "Corrigir o telefone do destinatario para 11 5555-0000",
         573, false},
        // The query shows no letter 2.
        {"573 sem a carta na consulta", R"({"cstat_evento": 573, "xmotivo": "Rejeicao: Duplicidade de Evento"})", 2,
         nullptr, 573, false},
        {"evento recusado, 494", R"({"cstat_evento": 494, "xmotivo": "Rejeicao: Chave de Acesso inexistente"})", 1,
         nullptr, 494, false},
        {"lote recusado, 999", R"({"cstat": 999, "xmotivo": "Rejeicao: lote"})", 1, nullptr, 999, true},
        {"serviço paralisado, 108", R"({"cstat": 108, "xmotivo": "Servico Paralisado Momentaneamente"})", 1, nullptr,
         108, true},
    };
    // The stack is shared by all rounds. Comparing it with exactly one item therefore also
    // requires that a call does not leave the previous refusal in it.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        if (c.script) sefaz().script(evento, c.script);
        // Taken before the call, so that the check below can demand exactly one more event
        // request: a refusal is not sent again.
        const int enviados = requisicoes(evento);
        auto pedido = carta(chave, c.sequencia);
        if (c.correcao) pedido.correcao = c.correcao;
        const auto r = srv::carta_correcao(pedido, s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:13"});
        EXPECT_EQ(argumento(s, "receita_codigo_status"), std::to_string(c.status));
        // The reason reaches the caller twice, in the result and as an argument of the stack item,
        // and both must agree.
        EXPECT_EQ(argumento(s, "receita_motivo"), r.motivo);
        EXPECT_EQ(r.codigo_status, c.status);
        EXPECT_FALSE(r.motivo.empty());
        EXPECT_EQ(r.protocolo.has_value(), c.protocolo_zero);
        if (c.protocolo_zero) {
            // The fallback is 1, not 0, so that a missing protocol cannot pass for the reported
            // zero.
            EXPECT_EQ(r.protocolo.value_or(1), 0u);
        }
        EXPECT_EQ(requisicoes(evento), enviados + 1);
        EXPECT_TRUE(registro(chave) == aceita) << registro(chave).envio.toStdString();
        EXPECT_EQ(emails(chave), "1");
        EXPECT_EQ(linha("SELECT enviou FROM impressao WHERE tipo_documento = 2"), "1");
        // The records are not cleared in this test, so the single one is that of the accepted
        // letter: a refusal writes no success record.
        EXPECT_TRUE(textos("tovra.servico.cartacorrecao", lumo::log::v0::level::information).size() == 1u);
    }

    // The accepted letter asked again: the authority's duplicate, answered
    // as accepted from its query; the document and the jobs stay as they are.
    const auto r = srv::carta_correcao(e, s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 135u);
    EXPECT_EQ(QString::number(r.protocolo.value_or(0)), aceita.protocolo);
    EXPECT_TRUE(registro(chave) == aceita) << registro(chave).envio.toStdString();
    EXPECT_EQ(emails(chave), "1");
    // The request asks for printing, but the letter was already stored, so its printed job is not
    // queued a second time.
    EXPECT_EQ(linha("SELECT enviou FROM impressao WHERE tipo_documento = 2"), "1");

    // A first letter refused: nothing recorded at all.
    const std::string outra = autorizar(erfb::modelo::nfe, 201);
    sefaz().script(evento, R"({"cstat_evento": 494, "xmotivo": "Rejeicao: Chave de Acesso inexistente"})");
    srv::carta_correcao(carta(outra, 1), s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:13"});
    EXPECT_TRUE(registro(outra) == (Registro{"<NULL>", "<NULL>", "<NULL>", "<NULL>"}));
    EXPECT_EQ(emails(outra), "0");
}

// The authority's batch answer as the simulator's raw body: retEnvEvento 128
// holding the given retEvento elements.
std::string lote_bruto(const std::vector<std::string>& eventos) {
    // Status 128 says only that the batch was processed; the outcome of a letter is in the
    // retEvento elements. With an empty list the batch is accepted but answers no event.
    std::string corpo =
        "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
        "<nfeResultMsg><retEnvEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\">"
        "<idLote>1</idLote><tpAmb>2</tpAmb><verAplic>SIM</verAplic><cOrgao>35</cOrgao>"
        "<cStat>128</cStat><xMotivo>Lote de Evento Processado</xMotivo>";
    for (const auto& e : eventos) corpo += e;
    corpo += "</retEnvEvento></nfeResultMsg></soap:Body></soap:Envelope>";
    std::string json = "{\"corpo\": \"";
    // The XML travels inside a JSON string, so quotes and backslashes are escaped: versao="1.00"
    // becomes versao=\"1.00\". Line breaks and other control characters are not handled, so the
    // events passed in must not contain them.
    for (const char c : corpo) {
        if (c == '"' || c == '\\') json += '\\';
        json += c;
    }
    return json + "\"}";
}

// One retEvento of the key: its type, status and, when not empty, protocol.
std::string ret_evento(const std::string& chave, const char* tipo, int cstat, const std::string& protocolo) {
    // The sequence is fixed at 1, so these answers match only requests for letter 1. The reason is
    // derived from the status: 135 gives "Motivo 135".
    std::string e =
        "<retEvento versao=\"1.00\"><infEvento><tpAmb>2</tpAmb><verAplic>SIM</verAplic>"
        "<cOrgao>35</cOrgao><cStat>" +
        std::to_string(cstat) + "</cStat><xMotivo>Motivo " + std::to_string(cstat) + "</xMotivo><chNFe>" + chave +
        "</chNFe><tpEvento>" + tipo +
        "</tpEvento><nSeqEvento>1</nSeqEvento><dhRegEvento>2026-12-12T10:00:00-03:00</dhRegEvento>";
    // The element is left out rather than written empty, which is how an answer without a protocol
    // looks to the service.
    if (!protocolo.empty()) e += "<nProt>" + protocolo + "</nProt>";
    return e + "</infEvento></retEvento>";
}

// When a batch carries several answers, the service must take the letter answer with the highest
// protocol, whatever its position, and pass over other event types.
TEST_F(CartaCorrecaoTest, RespostaEscolhidaEntreAsDoLote) {
    const std::string chave = autorizar(erfb::modelo::nfe, 250);
    const auto carta_ = [&](const char* tipo, int cstat, const char* protocolo) {
        return ret_evento(chave, tipo, cstat, protocolo);
    };
    struct Caso {
        const char* caso;
        std::vector<std::string> eventos;
        std::uint32_t status;   // 0: no letter answer in the batch
        const char* protocolo;  // the chosen answer's ("" none)
        const char* critico;    // a critical record, or null
    };
    // In the first case the highest protocol is in the middle, so taking the first or the last
    // answer would fail. In the third, the cancellation has the highest protocol, 135260000000900,
    // and would win if the event type were not checked.
    const Caso casos[] = {
        {"o maior protocolo",
         {carta_("110110", 135, "135260000000100"), carta_("110110", 135, "135260000000300"),
          carta_("110110", 135, "135260000000200")},
         135,
         "135260000000300",
         nullptr},
        {"uma sem protocolo cede a seguinte",
         {carta_("110110", 573, ""), carta_("110110", 135, "135260000000400")},
         135,
         "135260000000400",
         nullptr},
        {"cancelamento ignorado",
         {carta_("110111", 135, "135260000000900"), carta_("110110", 135, "135260000000500")},
         135,
         "135260000000500",
         "Tipo de resposta difere do esperado(cancelamento)"},
        {"nenhuma carta", {}, 0, "", nullptr},
    };
    // The rounds share one document. The expected protocols rise from one to the next (...300,
    // ...400, ...500), so the stored column has to change in each round and an old value cannot
    // satisfy the check.
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        lumo::log::v0::clear_memory_records();
        sefaz().script(evento, lote_bruto(c.eventos));
        stack s;
        const auto r = srv::carta_correcao(carta(chave, 1), s);
        // A batch without a letter answer is a failure of the exchange, not a refusal: there is a
        // general item and no status. The checks on stored values do not apply to it.
        if (c.status == 0) {
            EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"}) << descrever(s);
            EXPECT_EQ(r.codigo_status, 0u);
            continue;
        }
        ASSERT_TRUE(s.has_succedded()) << descrever(s);
        EXPECT_EQ(r.codigo_status, c.status);
        EXPECT_EQ(std::to_string(r.protocolo.value_or(0)), c.protocolo);
        // The chosen answer must be the stored one too, not only the one returned to the caller.
        EXPECT_EQ(coluna(chave, "protocolo_carta_correcao").toStdString(), c.protocolo);
        const auto criticos = textos("tovra.servico.cartacorrecao", lumo::log::v0::level::critical);
        if (c.critico) {
            EXPECT_EQ(criticos, std::vector<std::string>{c.critico});
        } else {
            EXPECT_TRUE(criticos.empty());
        }
    }
}

// Each request here must fail before the event service is reached; the request count at the end
// covers all of them together.
TEST_F(CartaCorrecaoTest, RecusasAntesDeEnviar) {
    const std::string chave = autorizar(erfb::modelo::nfe, 300);
    // The note is built but never authorized, which gives a well-formed key that the database does
    // not know.
    const std::string desconhecida = nota(erfb::modelo::nfe, 399).get_chave_44_digitos();
    // A stored document whose key the converter refuses (wrong check digit).
    std::string torta = autorizar(erfb::modelo::nfe, 301);
    const std::string valida = torta;
    // Replaces the check digit by a different one: 7 becomes 0, and 0 becomes 1. As a key has a
    // single valid check digit, the result is always wrong.
    torta.back() = torta.back() == '0' ? '1' : '0';
    // The row has to carry the wrong key as well, otherwise the request would stop at "document
    // unknown" before the key is converted.
    exec(main_db(), QString("UPDATE documento_eletronico SET chave = '%1' WHERE chave = '%2'")
                        .arg(QString::fromStdString(torta), QString::fromStdString(valida)));

    struct Caso {
        const char* caso;
        srv::carta_correcao_entrada entrada;
        std::vector<std::string> itens;  // newest first; only the first when one
    };
    // Builds the valid request for a key and applies one change to it, so that each case below
    // shows only what makes it fail.
    auto com = [&](const std::string& k, auto&& mudar) {
        auto e = carta(k, 1);
        mudar(e);
        return e;
    };
    const auto nada = [](srv::carta_correcao_entrada&) {};
    // The values lie outside the accepted ranges: sequences 0 and 21, and texts of 5 and 1001
    // characters. The malformed key "3519" gets item 6, like an unknown one, because the lookup
    // comes before the conversion.
    const Caso casos[] = {
        {"empresa desconhecida",
         com(chave, [](srv::carta_correcao_entrada& e) { e.cnpj = companies::cnpj_de("11444777000161"); }),
         {"tovra-app-servico-geral:1"}},
        {"documento desconhecido", com(desconhecida, nada), {"tovra-app-servico-geral:6"}},
        {"chave malformada e desconhecida", com("3519", nada), {"tovra-app-servico-geral:6"}},
        {"chave armazenada inválida", com(torta, nada), {"tovra-app-servico-geral:11", "lumo-core-converter:2"}},
        {"sequência 0", com(chave, [](srv::carta_correcao_entrada& e) { e.sequencia = 0; }), {"lumo-erp-sefaz-data"}},
        {"sequência 21", com(chave, [](srv::carta_correcao_entrada& e) { e.sequencia = 21; }), {"lumo-erp-sefaz-data"}},
        {"texto curto",
         com(chave, [](srv::carta_correcao_entrada& e) { e.correcao = "curto"; }),
         {"lumo-erp-sefaz-data"}},
        {"texto longo",
         com(chave, [](srv::carta_correcao_entrada& e) { e.correcao = std::string(1001, 'a'); }),
         {"lumo-erp-sefaz-data"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        stack s;
        const auto r = srv::carta_correcao(c.entrada, s);
        ASSERT_TRUE(s.has_failed());
        // A prefix comparison: rfind with position 0 matches only at the start. This lets the
        // sefaz-data cases name the module without fixing the item number.
        EXPECT_EQ(itens(s).front().rfind(c.itens.front(), 0), 0u) << descrever(s);
        if (c.itens.size() > 1) {
            EXPECT_EQ(itens(s), c.itens) << descrever(s);
        }
        // The result stays at its defaults, so a caller can tell these failures from a refusal,
        // which carries the authority's status.
        EXPECT_EQ(r.codigo_status, 0u);
        EXPECT_TRUE(r.motivo.empty());
        EXPECT_FALSE(r.protocolo);
    }
    // Time zone 0, refused before the document is read.
    exec(main_db(), "UPDATE configuracao SET fuso_horario = 0");
    stack s;
    // The unknown key is deliberate: item 9 instead of 6 proves that the time zone is checked
    // before the document is looked up.
    srv::carta_correcao(carta(desconhecida, 1), s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:9"});

    EXPECT_EQ(requisicoes(evento), 0);
    EXPECT_EQ(coluna_xml(chave, "xml_envio_cartacorrecao"), "<NULL>");
    EXPECT_EQ(emails(chave), "0");
}

TEST_F(CartaCorrecaoTest, FalhasDeComunicacaoNaoGuardamNada) {
    // A dropped connection, an HTTP error, a SOAP fault and an unreadable answer: four ways in
    // which no usable status comes back.
    const char* scripts[] = {R"({"derrubar": true})", R"({"http_status": 500})", R"({"soap_fault": true})",
                             R"({"malformado": true})"};
    const std::string chave = autorizar(erfb::modelo::nfe, 400);
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        sefaz().script(evento, script);
        auto e = carta(chave, 1);
        e.imprimir = true;
        stack s;
        const auto r = srv::carta_correcao(e, s);
        EXPECT_TRUE(s.has_failed());
        // This is what separates a failed exchange from a refusal: the stack must not claim that
        // the authority answered.
        EXPECT_FALSE(srv::status::receita_respondeu(s));
        EXPECT_EQ(r.codigo_status, 0u);
        EXPECT_TRUE(registro(chave) == (Registro{"<NULL>", "<NULL>", "<NULL>", "<NULL>"}));
        EXPECT_EQ(emails(chave), "0");
        EXPECT_EQ(impressao(chave), "<no row>");
    }
}

// The letter and its jobs are stored together or not at all: an e-mail
// that cannot be written leaves neither the letter nor its print job (the
// XMLs, written before, stay). The letter asked again is stored with both.
TEST_F(CartaCorrecaoTest, FalhaAoGravarOEmailNaoGuardaACartaSemEle) {
    const std::string chave = autorizar(erfb::modelo::nfe, 500);
    auto e = carta(chave, 1);
    e.imprimir = true;
    stack s;
    srv::carta_correcao_entrada copia = e;
    {
        // The fault on the email table lasts as long as this object, so the block has to end
        // before the letter is asked again.
        companies::FalhaNaTabela falha(main_db(), "email");
        const auto r = srv::carta_correcao(copia, s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
        EXPECT_EQ(r.codigo_status, 0u);
        EXPECT_FALSE(r.protocolo);
    }
    // The print job and the letter's columns are in the main database with the e-mail, and are
    // undone with it. The answer XML checked next survives, as it was stored in the other database
    // beforehand.
    EXPECT_EQ(coluna(chave, "protocolo_carta_correcao"), "<NULL>");
    EXPECT_TRUE(coluna_xml(chave, "xml_resposta_cartacorrecao").startsWith("<retEvento"));
    EXPECT_EQ(impressao(chave), "<no row>");
    EXPECT_EQ(emails(chave), "0");

    s.clear();
    // The authority registered this letter in the first call, so the second meets the duplicate.
    // The columns are still NULL, so the letter is stored now, with both jobs.
    const auto r = srv::carta_correcao(e, s);
    EXPECT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 135u);
    EXPECT_NE(coluna(chave, "protocolo_carta_correcao"), "<NULL>");
    EXPECT_NE(impressao(chave), "<no row>");
    EXPECT_EQ(emails(chave), "1");
}

TEST_F(CartaCorrecaoTest, OutroServicoDuranteATrocaNaoEDesfeito) {
    // The letter records only its own columns: a cancellation stored while
    // the authority takes its time stays.
    const std::string chave = autorizar(erfb::modelo::nfe, 600);
    // The delay opens a window: the authority answers after 1500 ms and the test writes at about
    // 500 ms, while the letter is waiting. The service has read the document by then and must not
    // write back what it read.
    sefaz().script(evento, R"({"atraso_ms": 1500})");
    auto pendente = std::async(std::launch::async, [&] {
        stack s;
        srv::carta_correcao(carta(chave, 1), s);
        return s.has_succedded();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 7, protocolo_cancelamento = '999' WHERE "
                            "chave = '%1'")
                        .arg(QString::fromStdString(chave)));
    // Waits for the letter to be stored; checking earlier would not show whether it overwrites the
    // cancellation.
    ASSERT_TRUE(pendente.get());
    // The helper does not return the raw column: the 7 written above reads as 64.
    EXPECT_EQ(situacao(chave), 64u);
    EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), "999");
    EXPECT_NE(coluna(chave, "protocolo_carta_correcao"), "<NULL>");
}

TEST_F(CartaCorrecaoTest, CartasSimultaneasDeUmaChaveGuardamAUltimaRegistrada) {
    const std::string chave = autorizar(erfb::modelo::nfe, 700);
    // The third argument makes the delay apply to three requests, one for each letter, so that the
    // exchanges overlap.
    sefaz().script(evento, R"({"atraso_ms": 800})", 3);
    std::vector<std::future<srv::resultado_carta_correcao>> cartas;
    for (std::uint8_t sequencia : {1, 2, 3}) {
        // The sequence is captured by value because the loop variable changes while the threads
        // run. Each thread has its own stack.
        cartas.push_back(std::async(std::launch::async, [&, sequencia] {
            stack s;
            auto r = srv::carta_correcao(carta(chave, sequencia), s);
            EXPECT_TRUE(s.has_succedded()) << descrever(s);
            return r;
        }));
    }
    std::uint64_t maior = 0;
    // get waits for the letter, so after the loop all three have finished and maior is the last
    // registration, whatever order the answers were stored in.
    for (auto& f : cartas) maior = std::max(maior, f.get().protocolo.value_or(0));
    // Protocols grow with registration: the stored letter is the last one registered, whole.
    const Registro r = registro(chave);
    EXPECT_EQ(r.protocolo, QString::number(maior));
    EXPECT_TRUE(r.resposta.contains(QString::number(maior)));
    const auto inicio = r.resposta.indexOf("<nSeqEvento>");
    ASSERT_GE(inicio, 0);
    // The piece compared has 26 characters: the opening tag has 12, the digit 1 and the closing
    // tag 13. It shows that the sent XML and the answer belong to the same letter; a two-digit
    // sequence would need a longer piece.
    EXPECT_TRUE(r.envio.contains(r.resposta.mid(inicio, 26))) << r.envio.toStdString();
    // Each registered letter leaves its e-mail row, including those the document no longer shows.
    EXPECT_EQ(emails(chave), "3");
}

}  // namespace
}  // namespace tovra::test::servico
