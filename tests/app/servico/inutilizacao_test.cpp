// Number voiding against the real database, the test PKI and the simulated
// tax authority: the homologated range and its rows, the ranges the
// authority voided before (rebuilt answers), refusals, the checks made
// before anything is sent, and failures of the exchange.
#include "autorizacao_apoio.h"

#include <thread>

#include "amostras.h"
#include "app/gerenciadorstandby.h"
#include "app/servico/inutilizacao.h"
#include "app/servico/status.h"
#include "app/variaveisambiente.h"

namespace tovra::test::servico {
namespace {

using lumo::core::v0::result::stack;
namespace srv = tovra::app::servico;
using tovra::app::modelo_nota;

// Adds to the authorization fixture a builder of valid ranges and readers for the two places where
// a voiding leaves traces: the inutilizacao row in the main database and the authority's answer in
// doce_inutilizacao_xml in the XML database. Each test calls instalar first, since the service
// refuses a company that is not registered. Requests that get past the local checks go to the
// simulator, whose answers a test may replace with a script.
class InutilizacaoTest : public AutorizacaoTest {
protected:
    // empresa1 in SP at UTC-3.
    TOVRA::App::Entidade::Empresa instalar(const QString& uf = QStringLiteral("SP")) {
        // The base method has the same name and is hidden by this one, so the qualified call is
        // what keeps this from calling itself.
        auto empresa = AutorizacaoTest::instalar(uf);
        exec(main_db(), QStringLiteral("UPDATE configuracao SET fuso_horario = -3"));
        // The object was built before the UPDATE, so it is changed by hand to agree with the
        // stored time zone.
        empresa.setFusoHorario(-3);
        return empresa;
    }
    srv::inutilizacao_entrada faixa(std::uint32_t inicial, std::uint32_t final_,
                                    modelo_nota modelo = modelo_nota::nfe, std::uint32_t ano = 2024) {
        // Everything here is acceptable to the service, so a test that wants a refusal changes one
        // field and knows which one caused it.
        srv::inutilizacao_entrada e;
        e.justificativa = "Numeracao pulada por falha do sistema emissor";
        e.ano = ano;
        e.serie = 1;
        e.modelo = modelo;
        e.numero_inicial = inicial;
        e.numero_final = final_;
        e.cnpj.set_cnpj(std::string(cnpj_empresa));
        return e;
    }
    int linhas_inutilizacao() { return linha("SELECT COUNT(*) FROM inutilizacao").toInt(); }
    QString xml_resposta(std::uint32_t inicial, std::uint32_t final_) {
        // The row is picked by its two bounds alone, without year, series or company, so a test
        // should not give the same bounds to two voidings it wants to tell apart.
        return scalar(xml_db(), QString("SELECT xml_resposta FROM doce_inutilizacao_xml WHERE numero_inicial = %1 "
                                        "AND numero_final = %2")
                                    .arg(inicial)
                                    .arg(final_));
    }
    // The simulator voids a range on its own, as another installation would have.
    std::uint64_t inutilizar_so_na_receita(std::uint32_t inicial, std::uint32_t final_) {
        stack s;
        const auto r = srv::inutilizacao(faixa(inicial, final_), s);
        // An EXPECT, because the ASSERT macros of gtest return without a value and this method
        // must return the protocol.
        EXPECT_TRUE(s.has_succedded()) << descrever(s);
        // Both rows have to go. With the main one left, the next call for the range would be
        // refused here and send nothing; with the XML one left, its stored 102 would stay and hide
        // the 563 that follows.
        exec(main_db(), QStringLiteral("DELETE FROM inutilizacao"));
        exec(xml_db(), QStringLiteral("DELETE FROM doce_inutilizacao_xml"));
        // Zero stands for a missing protocol, and the caller checks for it before comparing.
        return r.protocolo.value_or(0);
    }
};

TEST_F(InutilizacaoTest, FaixaHomologadaGuardaAsDuasLinhasEDistribuicaoValida) {
    instalar("SP");
    stack s;
    const auto r = srv::inutilizacao(faixa(10, 20), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 102u);
    EXPECT_EQ(r.motivo, "Inutilizacao de numero homologado");
    ASSERT_TRUE(r.protocolo);
    const std::string xml = r.xml_distribuicao.to_string();
    EXPECT_EQ(amostras::validar(xml, "procInutNFe_v4.00.xsd"), "") << xml;
    // A search that may only match at position 0 tests the prefix, so npos means the XML does not
    // open with a declaration.
    EXPECT_EQ(xml.rfind("<?xml", 0), std::string::npos);
    // The year went in as 2024 and is stored with two digits, 24.
    EXPECT_EQ(linha("SELECT CONCAT(ano, '/', serie, '/', numero_nota_inicial, '-', numero_nota_final) FROM inutilizacao"),
              "24/1/10-20");
    EXPECT_TRUE(xml_resposta(10, 20).contains("<cStat>102</cStat>"));
    // Exactly one information record per voiding, with company, range, model, series, status and
    // reason in that order; a change to the text breaks this line.
    const auto info = textos("tovra.servico.inutilizacao", lumo::log::v0::level::information);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], std::string(cnpj_empresa) + ", 10-20, 55, 1: 102 - Inutilizacao de numero homologado");

    // The same range again is refused here, nothing sent.
    stack de_novo;
    // The year is 24 this time, where the first call had 2024. Both forms must come to the same
    // stored year, or the local lookup would miss the row and the range would be sent again.
    const auto r2 = srv::inutilizacao(faixa(10, 20, modelo_nota::nfe, 24), de_novo);
    EXPECT_EQ(itens(de_novo), std::vector<std::string>{"tovra-app-servico-inutilizacao:2"});
    EXPECT_EQ(r2.codigo_status, 0u);
    // Still 1 after two calls: the count comes from the simulator, so it proves that the second
    // call stopped before the exchange.
    EXPECT_EQ(requisicoes("NFeInutilizacao4"), 1);
}

TEST_F(InutilizacaoTest, FaixaJaInutilizadaNaReceitaViraHomologadaComOPrimeiroProtocolo) {
    instalar("SP");
    // From here on the range is known to the authority only, and the local lookup finds nothing to
    // refuse.
    const std::uint64_t primeiro = inutilizar_so_na_receita(30, 40);
    ASSERT_NE(primeiro, 0u);
    stack s;
    const auto r = srv::inutilizacao(faixa(30, 40), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 102u);
    // The protocol has to be that of the first voiding, not a new one, since the authority voided
    // the range only then.
    EXPECT_EQ(r.protocolo.value_or(0), primeiro);
    const std::string xml = r.xml_distribuicao.to_string();
    EXPECT_EQ(amostras::validar(xml, "procInutNFe_v4.00.xsd"), "") << xml;
    // The XML is rebuilt from a refusal, so the state code of SP has to be filled in for the
    // result to pass as a homologated answer.
    EXPECT_NE(xml.find("<cUF>35</cUF>"), std::string::npos) << xml;
    // The answer as received stays in the XML row.
    EXPECT_TRUE(xml_resposta(30, 40).contains("<cStat>563</cStat>"));
    // The helper emptied the table, so this one row was written by the call above.
    EXPECT_EQ(linhas_inutilizacao(), 1);
}

TEST_F(InutilizacaoTest, RespostaArmazenadaHomologadaNaoESobrescrita) {
    instalar("SP");
    // A homologated voiding whose row could not be stored...
    {
        // The fault lasts until the end of the block, so the authority voids the range and its
        // answer is stored, but the main row is not. The second call below runs with the table
        // working again.
        companies::FalhaNaTabela falha(main_db(), "inutilizacao");
        stack s;
        srv::inutilizacao(faixa(50, 60), s);
        // The client gets an internal error although the authority did void the range; only a new
        // attempt can bring the two sides together.
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
    }
    EXPECT_EQ(linhas_inutilizacao(), 0);
    // ...heals at the next attempt, and the stored 102 stays.
    stack s;
    const auto r = srv::inutilizacao(faixa(50, 60), s);
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 102u);
    EXPECT_EQ(linhas_inutilizacao(), 1);
    // The contrast with the test before: there no answer was stored and the 563 was kept, while
    // here a 102 is already in the row and a later answer must not replace it.
    EXPECT_TRUE(xml_resposta(50, 60).contains("<cStat>102</cStat>")) << xml_resposta(50, 60).toStdString();
}

TEST_F(InutilizacaoTest, RecusasDaReceita) {
    instalar("SP");
    struct Caso {
        const char* caso;
        const char* script;  // empty: the simulator's own answer
        std::uint32_t status;
    };
    // A used number of the range: the simulator answers 241 without nProt.
    const auto n = nota(erfb::modelo::nfe, 75);
    stack autorizada;
    srv::autorizacao(entrada(n), autorizada);
    ASSERT_TRUE(autorizada.has_succedded()) << descrever(autorizada);
    // Without its local row the number is used only in the authority's eyes, so the refusal has to
    // come from there and not from a check made here.
    exec(main_db(), QStringLiteral("DELETE FROM documento_eletronico"));
    // The 563 case has no protocol, unlike the one that the service turns into a 102: with no
    // first protocol to report, it must stay a refusal like the others.
    const Caso casos[] = {
        {"241 sem protocolo", "", 241},
        {"rejeição", R"({"cstat": 252, "xmotivo": "Rejeicao: Ambiente informado diverge"})", 252},
        {"563 sem protocolo", R"({"cstat": 563, "xmotivo": "Rejeicao: Ja existe pedido"})", 563},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // Without a script the simulator answers from its own state, where number 75 is in use.
        if (*c.script) sefaz().script("NFeInutilizacao4", c.script);
        stack s;
        const auto r = srv::inutilizacao(faixa(70, 80), s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:13"}) << descrever(s);
        EXPECT_EQ(argumento(s, "receita_codigo_status"), std::to_string(c.status));
        EXPECT_EQ(r.codigo_status, c.status);
        EXPECT_FALSE(r.motivo.empty());
        EXPECT_FALSE(r.protocolo);
        EXPECT_TRUE(r.xml_distribuicao.empty());
        // The three cases share one range, so each refusal must be the answer found after its own
        // call, in place of the one before it.
        EXPECT_TRUE(xml_resposta(70, 80).contains(QString("<cStat>%1</cStat>").arg(c.status)));
    }
    // A refusal leaves its answer in the XML database but never a row here, which would block a
    // later attempt at the range.
    EXPECT_EQ(linhas_inutilizacao(), 0);
}

TEST_F(InutilizacaoTest, VerificacoesAntesDoEnvio) {
    auto empresa = instalar("SP");
    struct Caso {
        const char* caso;
        srv::inutilizacao_entrada entrada;
        std::vector<std::string> itens;
    };
    // The years 1999, 100 and 2100 must all stop at the year check, while 24 and 2024 pass it in
    // the first test.
    auto ano = [&](std::uint32_t a) { return faixa(1, 2, modelo_nota::nfe, a); };
    auto invertida = faixa(9, 3);
    auto serie = faixa(1, 2);
    serie.serie = 1000;
    auto curta = faixa(1, 2);
    curta.justificativa = "curta";
    auto desconhecida = faixa(1, 2);
    // A well-formed number that no company was registered with, so the lookup of the company is
    // what fails.
    desconhecida.cnpj.set_cnpj(std::string("11444777000161"));
    const Caso casos[] = {
        {"ano 1999", ano(1999), {"tovra-app-servico-inutilizacao:1"}},
        {"ano 100", ano(100), {"tovra-app-servico-inutilizacao:1"}},
        {"ano 2100", ano(2100), {"tovra-app-servico-inutilizacao:1"}},
        {"empresa sem cadastro", desconhecida, {"tovra-app-servico-geral:1"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        stack s;
        srv::inutilizacao(c.entrada, s);
        EXPECT_EQ(itens(s), c.itens) << descrever(s);
    }
    // What the request builder refuses ends below the app geral item.
    for (const auto& e : {invertida, serie, curta}) {
        stack s;
        srv::inutilizacao(e, s);
        // The newest item comes first, so the service's own error is at index 0 and at least one
        // item from the builder must lie below it to tell the cause.
        ASSERT_GE(itens(s).size(), 2u) << descrever(s);
        EXPECT_EQ(itens(s)[0], "tovra-app-geral:1");
        EXPECT_EQ(argumento(s, "debug_message"), "Falha ao criar a requisição");
    }
    // A stored document whose number is a bound of the range.
    const auto n = nota(erfb::modelo::nfe, 90);
    stack autorizada;
    srv::autorizacao(entrada(n), autorizada);
    // Number 90 is the first of one range and the last of the other, so both bounds are checked.
    for (auto f : {faixa(90, 95), faixa(85, 90)}) {
        stack s;
        srv::inutilizacao(f, s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:3"});
        EXPECT_EQ(argumento(s, "chave"), "chave indisponível");
    }
    // An NFC-e company in standby for voiding is refused; NF-e goes on.
    stack st;
    // The standby is set for the voiding service of this company; the two calls below differ in
    // the model alone, which shows that the model decides whether it is obeyed.
    tovra::app::gerenciador_standby::instance().habilitar_standby(empresa, tovra::app::servico_receita::inutilizacao,
                                                                  60000, st);
    ASSERT_TRUE(st.has_succedded());
    stack nfce;
    srv::inutilizacao(faixa(1, 2, modelo_nota::nfce), nfce);
    EXPECT_EQ(itens(nfce), std::vector<std::string>{"tovra-app-servico-geral:4"});
    stack nfe;
    srv::inutilizacao(faixa(1, 2), nfe);
    EXPECT_TRUE(nfe.has_succedded()) << descrever(nfe);
    // Only the NF-e request and the authorization reached the authority.
    EXPECT_EQ(requisicoes("NFeInutilizacao4"), 1);
}

TEST_F(InutilizacaoTest, FalhasDaTrocaNaoGuardamNada) {
    instalar("SP");
    ::setenv(tovra::app::TOVRA_TIMEOUT_RECEITA, "1000ms", 1);
    // The variable takes effect only when the settings are loaded again. The limit of 1000 ms is
    // below the scripted delay of 2500 ms, so the first case must time out.
    ASSERT_TRUE(tovra::app::load_variaveis_ambiente());
    struct Caso {
        const char* caso;
        const char* script;
    };
    const Caso casos[] = {
        {"tempo esgotado", R"({"atraso_ms": 2500})"},
        {"conexão derrubada", R"({"derrubar": true})"},
        {"HTTP 500", R"({"http_status": 500})"},
        {"SOAP Fault", R"({"soap_fault": true})"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        sefaz().script("NFeInutilizacao4", c.script);
        stack s;
        const auto r = srv::inutilizacao(faixa(100, 110, modelo_nota::nfce), s);
        ASSERT_TRUE(s.has_failed());
        // Only the prefix is compared, because each kind of failure may bring its own item; what
        // matters is that the newest one comes from the library.
        EXPECT_EQ(itens(s)[0].rfind("lumo-erp", 0), 0u) << descrever(s);
        EXPECT_EQ(r.codigo_status, 0u);
    }
    ::unsetenv(tovra::app::TOVRA_TIMEOUT_RECEITA);
    // Loads the settings again without the variable, so the short limit does not reach the tests
    // that run later in this process.
    tovra::app::load_variaveis_ambiente();
    EXPECT_EQ(linhas_inutilizacao(), 0);
    // Unlike a refusal, a failed exchange has no answer to keep, so the XML table stays empty as
    // well.
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_inutilizacao_xml"), "0");
}

// Makes the read-back of a voiding row fail once the row is committed: the
// table is reached through a view whose rows cannot be read once the
// session inserted one. Undone on destruction.
class ReleituraDaInutilizacaoFalha {
public:
    explicit ReleituraDaInutilizacaoFalha(TOVRA::Sql::Database& db) : db_(db) {
        // The order matters: the table gives up its name before the view takes it, and the
        // function exists before the view that calls it. Until a row is inserted the session
        // variable is NULL, the function returns 1 and the view shows every row, so the checks
        // before the insert work. The insert passes through the view to the table and fires the
        // trigger; from then on a read in that session raises the error.
        for (const char* sql : {
                 "RENAME TABLE inutilizacao TO tovra_teste_inutilizacao",
                 "CREATE FUNCTION tovra_teste_leitura() RETURNS INT NOT DETERMINISTIC BEGIN IF "
                 "@tovra_teste_inserida IS NOT NULL THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                 "'falha de teste'; END IF; RETURN 1; END",
                 "CREATE VIEW inutilizacao AS SELECT * FROM tovra_teste_inutilizacao WHERE tovra_teste_leitura() = 1",
                 "CREATE TRIGGER tovra_teste_inserida AFTER INSERT ON tovra_teste_inutilizacao FOR EACH ROW SET "
                 "@tovra_teste_inserida = NEW.id",
             }) {
            TOVRA::Sql::Error error;
            db_.executeQuery(QString::fromUtf8(sql), error);
            EXPECT_FALSE(error) << DatabaseTest::describe(error);
        }
    }
    // The view goes first because it holds the name that the table takes back at the end. IF
    // EXISTS lets the first three statements pass even when the setup stopped halfway. The session
    // variable stays set, but with the function gone nothing reads it.
    ~ReleituraDaInutilizacaoFalha() {
        for (const char* sql :
             {"DROP VIEW IF EXISTS inutilizacao", "DROP TRIGGER IF EXISTS tovra_teste_inserida",
              "DROP FUNCTION IF EXISTS tovra_teste_leitura", "RENAME TABLE tovra_teste_inutilizacao TO inutilizacao"}) {
            TOVRA::Sql::Error error;
            db_.executeQuery(QString::fromUtf8(sql), error);
            EXPECT_FALSE(error) << DatabaseTest::describe(error);
        }
    }

private:
    // Borrowed, so the database must outlive this object.
    TOVRA::Sql::Database& db_;
};

// A stored voiding row is a voiding done, even when its time cannot be read
// back: the client gets the protocol and the XML (a retry would only hear
// that the range is already voided).
TEST_F(InutilizacaoTest, LinhaGravadaSemReleituraDaDataEConcluida) {
    instalar("SP");
    stack s;
    srv::resultado_inutilizacao r;
    {
        // Destroyed at the end of the block, before the rows are counted: through the view, a
        // count in the session that inserted would fail.
        ReleituraDaInutilizacaoFalha falha(main_db());
        r = srv::inutilizacao(faixa(140, 150), s);
    }
    ASSERT_TRUE(s.has_succedded()) << descrever(s);
    EXPECT_EQ(r.codigo_status, 102u);
    EXPECT_TRUE(r.protocolo);
    EXPECT_FALSE(r.xml_distribuicao.empty());
    EXPECT_EQ(linhas_inutilizacao(), 1);
    // The proof that the read-back did fail. Without this warning the test would pass just as well
    // with the fault not working.
    EXPECT_FALSE(textos("tovra.entidade.inutilizacao", lumo::log::v0::level::warning).empty());
}

TEST_F(InutilizacaoTest, DuasAoMesmoTempoGuardamUmaLinha) {
    instalar("SP");
    // The delay widens the time in which both calls can pass the local check before either has
    // stored a row.
    sefaz().script("NFeInutilizacao4", R"({"atraso_ms": 300})");
    stack a, b;
    std::thread t1([&] { srv::inutilizacao(faixa(120, 130), a); });
    std::thread t2([&] { srv::inutilizacao(faixa(120, 130), b); });
    // Both threads write to stacks of this function, so they must end before anything is read.
    t1.join();
    t2.join();
    EXPECT_EQ(linhas_inutilizacao(), 1);
    // How the slower call ends is left open, because it depends on timing: it may be refused here
    // or get an answer from the authority. One success and a single row are what must hold.
    EXPECT_TRUE(a.has_succedded() || b.has_succedded()) << descrever(a) << descrever(b);
}

}  // namespace
}  // namespace tovra::test::servico
