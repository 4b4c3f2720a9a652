// Document discard against the real database, the test PKI and the
// simulated tax authority: what is deleted (both rows, or neither), what the
// authority's answer allows, the checks made before it is asked, and the
// key's lock shared with the authorization.
#include "autorizacao_apoio.h"

#include <chrono>
#include <future>

#include <lumo/erp/v0/erfb/chave_acesso.h>

#include "app/servico/descartardocumentoeletronico.h"
#include "app/servico/status.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;

// One bit for each situation, as situacao() returns it; 0 means that the key has no row. The
// column uses other numbers: armazenar() writes 5, which is read back as rejeitado, 16.
constexpr unsigned registrado = 1, enviado = 2, recebido = 4, autorizado = 8, rejeitado = 16, denegado = 32,
                   cancelado = 64, pendente = 128;
// Names the simulator's query service, both to script its next answer and to count the requests it
// got.
constexpr const char* consulta = "NFeConsultaProtocolo4";
constexpr const char* categoria = "tovra.servico.descartardocumentoeletronico";
// Refusal because of the document's situation, whether the stored one or the one the authority
// reports.
const std::vector<std::string> geral_7{"tovra-app-servico-geral:7"};
// The authority answered, but with a status that settles nothing about the document.
const std::vector<std::string> geral_13{"tovra-app-servico-geral:13"};

// Drives the service with notes in a chosen situation. Most are really authorized or rejected
// through the simulator, so both databases hold their rows; mudar_situacao() then changes the
// stored situation without telling the authority.
class DescarteTest : public AutorizacaoTest {
protected:
    void SetUp() override {
        AutorizacaoTest::SetUp();
        // The same state that chave_de() puts in its keys.
        instalar("SP");
    }

    // A note of empresa1 sent to the simulator; the answer the script gives
    // decides its stored situation (none: authorized).
    std::string enviada(erfb::modelo modelo, std::uint32_t numero, const char* script = nullptr) {
        // Has to be queued before the authorization runs, since that is the request it answers.
        if (script) sefaz().script("NFeAutorizacao4", script);
        const auto n = nota(modelo, numero);
        // The outcome isn't examined here. Callers check the stored situation, which is what a
        // discard depends on.
        stack s;
        srv::autorizacao(entrada(n), s);
        return n.get_chave_44_digitos();
    }
    // Rejected by the authority (539), which keeps nothing of it.
    std::string rejeitada(std::uint32_t numero, erfb::modelo modelo = erfb::modelo::nfe) {
        const std::string chave = enviada(modelo, numero, R"({"cstat_protocolo": 539})");
        // Confirms the starting point, so that a discard test doesn't go on unnoticed with a note
        // in some other situation.
        EXPECT_EQ(situacao(chave), rejeitado);
        return chave;
    }
    // A row written straight into the table, for keys no note can have.
    void armazenar(const std::string& chave) {
        // The SELECT supplies the company's id and inserts one row per registered company, so it
        // counts on there being exactly one. No XML row is written, which is why callers check
        // situacao() and not intacto().
        exec(main_db(), QString("INSERT INTO documento_eletronico (idempresa, modelo, serie, numero, "
                                "codigo_numerico_interno, tipo_emissao, situacao, chave) SELECT id, 55, 1, 1, 1, 1, "
                                "5, '%1' FROM empresa")
                            .arg(QString::fromStdString(chave)));
    }
    // Each call gets its own stack, so items of an earlier discard can't mix with those of the
    // next.
    static stack descartar(const std::string& chave) {
        srv::descartar_documento_eletronico_entrada e;
        e.chave = chave;
        stack s;
        srv::descartar_documento_eletronico(e, s);
        return s;
    }
    // Both rows of the key are still there.
    void intacto(const std::string& chave) {
        EXPECT_NE(situacao(chave), 0u);
        // The prefix proves that real XML is there: for a missing row coluna_xml() returns the
        // text "<no row>".
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao").startsWith("<NFe")) << chave;
    }
    // Looks in both databases, since a discard that removed just one of the rows would leave an
    // orphan.
    void apagado(const std::string& chave) {
        EXPECT_EQ(situacao(chave), 0u);
        EXPECT_EQ(coluna_xml(chave, "xml_envio_autorizacao"), "<no row>");
    }
    // These tests don't clear the log between calls, so the latest error is the one to compare.
    // With none logged it returns an empty text, and the comparison fails instead of reading past
    // an empty list.
    static std::string ultimo_erro() {
        const auto erros = textos(categoria, lumo::log::v0::level::error);
        return erros.empty() ? "" : erros.back();
    }
    // A key of the state with the given issuer digits, its check digit right.
    static std::string chave_de(const char* cnpj) {
        // from_data() computes the check digit but accepts a CNPJ whose own digits are wrong,
        // which is how a well-formed key with an invalid issuer can be built.
        lumo::erp::v0::erfb::chave_acesso chave;
        EXPECT_TRUE(chave.from_data(estado::SP, 24, 3, cnpj, erfb::modelo::nfe, 1, 9, erfb::tipo_emissao::normal, 1));
        return chave.to_string();
    }
    static std::string dv_errado(std::string chave) {
        // The check digit is the last character. Adding one, with 9 going round to 0, gives a
        // digit that is never the right one: a key ending in 4 ends in 5. The key must not be
        // empty.
        chave.back() = chave.back() == '9' ? '0' : char(chave.back() + 1);
        return chave;
    }
};

// The path that succeeds: the stored situation allows the discard, the authority doesn't know the
// key, and both rows go.
TEST_F(DescarteTest, RejeitadoOuRegistradoDesconhecidoDaReceitaSaiDosDoisBancos) {
    struct Caso {
        const char* caso;
        erfb::modelo modelo;
        unsigned situacao;
    };
    const Caso casos[] = {
        {"NF-e rejeitada", erfb::modelo::nfe, rejeitado},
        {"NFC-e rejeitada", erfb::modelo::nfce, rejeitado},
        {"NF-e registrada", erfb::modelo::nfe, registrado},
    };
    std::uint32_t numero = 10;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // A new number each turn gives each note its own key. The registered case also starts from
        // a rejection, so that the simulator has nothing under that key when it is asked.
        const std::string chave = rejeitada(++numero, c.modelo);
        if (c.situacao != rejeitado) mudar_situacao(chave, c.situacao);
        const int antes = requisicoes(consulta);
        const auto s = descartar(chave);
        EXPECT_TRUE(s.has_succedded()) << descrever(s);
        apagado(chave);
        // Even a note stored as rejected is checked with the authority, and exactly once.
        EXPECT_EQ(requisicoes(consulta), antes + 1);
        const auto info = textos(categoria, lumo::log::v0::level::information);
        // Stops the test here if there is no record, because back() on an empty list is undefined.
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info.back(), "Documento descartado com sucesso " + chave);
    }
}

TEST_F(DescarteTest, ChaveSemDocumentoEhRecusadaAntesDeQualquerVerificacao) {
    // Malformed texts and a well-formed key without a row all get the same answer, so the lookup
    // comes before any check of the key's format. An unusable text is reported as a missing
    // document, not as an invalid key.
    const std::string chaves[] = {"", "abc", chave_de("11222333000181"), std::string(1000, '9'), "' OR '1'='1"};
    for (const auto& chave : chaves) {
        // Keeps the trace short for the key of 1000 digits; the argument and the log text are
        // still compared in full.
        SCOPED_TRACE(chave.substr(0, 50));
        const auto s = descartar(chave);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:6"}) << descrever(s);
        EXPECT_EQ(argumento(s, "chave"), chave);
        EXPECT_EQ(ultimo_erro(), "Documento " + chave + " não existe");
    }
    EXPECT_EQ(requisicoes(consulta), 0);
}

// The rows exist here, so the lookup passes and the checks on the key itself are reached, all of
// them before the authority is asked.
TEST_F(DescarteTest, ChaveArmazenadaInvalidaOuDeOutraEmpresa) {
    struct Caso {
        const char* caso;
        std::string chave;
        std::vector<std::string> itens;
        const char* campo;  // servico geral 11's "campo"; null: none
    };
    // The cases go one check further each time: a text that isn't a key, a wrong check digit, a
    // key that parses but carries an invalid CNPJ, and a valid CNPJ without a registered company.
    // The converter's item comes along just in the first two, where parsing is what failed.
    const Caso casos[] = {
        {"não é chave", "123", {"tovra-app-servico-geral:11", "lumo-core-converter:2"}, "chave_acesso"},
        {"dígito verificador errado",
         dv_errado(chave_de("11222333000181")),
         {"tovra-app-servico-geral:11", "lumo-core-converter:2"},
         "chave_acesso"},
        {"CNPJ inválido na chave", chave_de("11222333000199"), {"tovra-app-servico-geral:11"}, "cnpj"},
        {"empresa sem cadastro", chave_de("11444777000161"), {"tovra-app-servico-geral:1"}, nullptr},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        armazenar(c.chave);
        const auto s = descartar(c.chave);
        EXPECT_EQ(itens(s), c.itens) << descrever(s);
        if (c.campo) {
            EXPECT_EQ(argumento(s, "campo"), c.campo);
        }
        // The row was stored as rejected, a situation that allows a discard, so it is the check of
        // the key that kept it.
        EXPECT_EQ(situacao(c.chave), rejeitado);
    }
    EXPECT_EQ(requisicoes(consulta), 0);
}

TEST_F(DescarteTest, SituacaoQueNaoPermiteDescarteNaoConsultaAReceita) {
    const std::string chave = enviada(erfb::modelo::nfe, 20);
    ASSERT_EQ(situacao(chave), autorizado);
    // All the situations except registrado and rejeitado, the two that can be discarded.
    const std::pair<unsigned, const char*> situacoes[] = {{autorizado, "Autorizado"}, {cancelado, "Cancelado"},
                                                          {denegado, "Denegado"},     {pendente, "Pendente"},
                                                          {enviado, "Enviado"},       {recebido, "Recebido"}};
    for (const auto& [flag, nome] : situacoes) {
        SCOPED_TRACE(nome);
        // The simulator still holds the note as authorized. The stored situation alone has to stop
        // the discard, as the count of zero queries confirms at the end.
        mudar_situacao(chave, flag);
        const auto s = descartar(chave);
        EXPECT_EQ(itens(s), geral_7) << descrever(s);
        EXPECT_EQ(argumento(s, "situação"), nome);
        EXPECT_EQ(ultimo_erro(), std::string("Para que seja possível descartar o documento, o mesmo precisa estar "
                                             "registrado ou rejeitado. Situação atual: ") +
                                     nome);
        intacto(chave);
    }
    EXPECT_EQ(requisicoes(consulta), 0);
}

// The stored situation allows the discard in every case, so the authority's answer decides.
// Statuses that show it holds the document give the situation refusal; outages and other
// rejections give the undecided one. Neither deletes anything.
TEST_F(DescarteTest, SoADesconhecidaDaReceitaEhApagada) {
    struct Caso {
        const char* script;  // for the query; null: the simulator's own answer
        std::vector<std::string> itens;
        std::string registro;  // the error record's ending
    };
    const std::string recusa =
        "A situação do documento não está de acordo com o que está registrado na receita. "
        "Situação atual: Registrado na receita (";
    // The "{0}" in one reason must come out unchanged: text from the authority is inserted into
    // the message, not treated as a format of its own.
    const Caso casos[] = {
        // The simulator holds the key as authorized, though it is stored here as rejected.
        {nullptr, geral_7, recusa + "100 - Autorizado o uso da NF-e)"},
        {R"({"cstat": 150, "xmotivo": "Autorizado fora de prazo"})", geral_7,
         recusa + "150 - Autorizado fora de prazo)"},
        {R"({"cstat": 101, "xmotivo": "Cancelamento homologado"})", geral_7, recusa + "101 - Cancelamento homologado)"},
        {R"({"cstat": 110, "xmotivo": "Uso Denegado"})", geral_7, recusa + "110 - Uso Denegado)"},
        {R"({"cstat": 301, "xmotivo": "Uso Denegado {0}"})", geral_7, recusa + "301 - Uso Denegado {0})"},
        {R"({"cstat": 302, "xmotivo": "Uso Denegado"})", geral_7, recusa + "302 - Uso Denegado)"},
        {R"({"cstat": 303, "xmotivo": "Uso Denegado"})", geral_7, recusa + "303 - Uso Denegado)"},
        {R"({"cstat": 999, "xmotivo": "Rejeicao: Erro nao catalogado"})", geral_13, ""},
        {R"({"cstat": 108, "xmotivo": "Servico Paralisado Momentaneamente"})", geral_13, ""},
        {R"({"cstat": 109, "xmotivo": "Servico Paralisado sem Previsao"})", geral_13, ""},
        {R"({"cstat": 656, "xmotivo": "Rejeicao: Consumo Indevido"})", geral_13, ""},
        {R"({"cstat": 562, "xmotivo": "Rejeicao: Codigo Numerico difere"})", geral_13, ""},
    };
    // Two notes are needed: the simulator answers 100 by itself for this one, while the scripted
    // answers are given for a rejected note that it doesn't hold.
    const std::string autorizada_na_receita = enviada(erfb::modelo::nfe, 30);
    mudar_situacao(autorizada_na_receita, rejeitado);
    const std::string chave = rejeitada(31);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.script ? c.script : "autorizada na receita");
        const std::string& alvo = c.script ? chave : autorizada_na_receita;
        if (c.script) sefaz().script(consulta, c.script);
        const auto s = descartar(alvo);
        EXPECT_EQ(itens(s), c.itens) << descrever(s);
        if (c.itens == geral_7) {
            // The argument carries the situation stored here, whereas the log record carries the
            // authority's status and reason.
            EXPECT_EQ(argumento(s, "situação"), "Rejeitado");
            EXPECT_EQ(ultimo_erro(), c.registro);
        } else {
            // Takes the status out of the script by position: in {"cstat": 999, the three digits
            // start at index 10. The case with a null script never gets here, as it expects
            // geral_7.
            EXPECT_EQ(argumento(s, "receita_codigo_status"), std::string(c.script).substr(10, 3));
        }
        intacto(alvo);
        // The stored situation isn't brought into line with the authority's answer, not even when
        // that answer says authorized.
        EXPECT_EQ(situacao(alvo), rejeitado);
    }
    // One query for each of the twelve cases: an undecided answer isn't asked again.
    EXPECT_EQ(requisicoes(consulta), int(std::size(casos)));
}

TEST_F(DescarteTest, ConsultaQueFalhaNaoApagaNada) {
    const std::string chave = rejeitada(40);
    // Failures of the exchange itself, with no status to read. None of them may be taken to mean
    // that the authority doesn't know the key.
    const char* scripts[] = {R"({"derrubar": true})", R"({"http_status": 500})", R"({"soap_fault": true})",
                             R"({"malformado": true})"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        sefaz().script(consulta, script);
        const auto s = descartar(chave);
        EXPECT_TRUE(s.has_failed());
        intacto(chave);
    }
    // An NFC-e company on standby for the query asks nothing.
    const std::string nfce = rejeitada(41, erfb::modelo::nfce);
    // Opens a standby window from yesterday to tomorrow, so that the current time falls inside it.
    exec(main_db(), QStringLiteral("INSERT INTO standby (idempresa, servico, data_inicio, data_fim) SELECT id, 3, "
                                   "NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY FROM empresa"));
    // Taken after the four failed queries above, which may have been counted as well.
    const int antes = requisicoes(consulta);
    const auto s = descartar(nfce);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:4"}) << descrever(s);
    EXPECT_EQ(requisicoes(consulta), antes);
    intacto(nfce);
}

// The two deletes commit together: a failure of either leaves both rows.
TEST_F(DescarteTest, FalhaAoApagarQualquerLinhaMantemAsDuas) {
    const std::string chave = rejeitada(50);
    // The XML delete fails first, then the main one. Whichever of them the service runs first, one
    // of the two turns has a delete that succeeded before the other failed and must be undone.
    for (const bool xml : {true, false}) {
        SCOPED_TRACE(xml ? "doce_xml" : "documento_eletronico");
        {
            // The inner block ends the forced failure before the rows are checked and before the
            // other table's turn.
            companies::FalhaNaTabela falha(xml ? xml_db() : main_db(), xml ? "doce_xml" : "documento_eletronico",
                                           "DELETE");
            const auto s = descartar(chave);
            EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"}) << descrever(s);
            EXPECT_EQ(ultimo_erro(), "Falha ao descartar documento " + chave + " no servidor");
        }
        intacto(chave);
    }
    // With no failure forced, the same document can still be discarded, so the two failed attempts
    // left nothing behind that blocks a new one.
    EXPECT_TRUE(descartar(chave).has_succedded());
    apagado(chave);
}

// A discard waits for the key's lock that the authorization's registration
// takes, and reads the document again once it has it.
TEST_F(DescarteTest, EsperaATravaDaChave) {
    const std::string chave = rejeitada(60);
    // Must be the exact name the service locks; with any other the discard wouldn't wait and the
    // test would fail.
    const QString nome = QString::fromStdString("tovra.registro." + chave);
    // A timeout of 0 takes the lock at once or gives up, and "1" means it was taken. MySQL ties
    // the lock to the session, so taking and releasing it both go through main_db().
    ASSERT_EQ(scalar(main_db(), QString("SELECT GET_LOCK('%1', 0)").arg(nome)), "1");
    // std::launch::async forces a separate thread. A deferred call would not start until get(),
    // and wait_for() would then report deferred instead of timeout.
    auto descarte = std::async(std::launch::async, [&] { return descartar(chave); });
    EXPECT_EQ(descarte.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // The lock is taken before the authority is asked, so a waiting discard has sent nothing.
    EXPECT_EQ(requisicoes(consulta), 0);
    // Meanwhile the document was sent again and authorized.
    mudar_situacao(chave, autorizado);
    exec(main_db(), QString("SELECT RELEASE_LOCK('%1')").arg(nome));
    const auto s = descarte.get();
    EXPECT_EQ(itens(s), geral_7) << descrever(s);
    // The note was rejected when the discard began. Seeing "Autorizado" proves that the situation
    // was read after the lock was obtained; an earlier reading would have let the discard go on to
    // the query.
    EXPECT_EQ(argumento(s, "situação"), "Autorizado");
    EXPECT_EQ(requisicoes(consulta), 0);
    intacto(chave);
}

}  // namespace
}  // namespace tovra::test::servico
