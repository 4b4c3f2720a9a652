// The services that change a registered company: general settings, company
// information, emission mode, environment, and the layout version query.
#include "apoio.h"
#include "app/servico/alterarconfiguracoesgerais.h"
#include "app/servico/alterarinformacoesempresa.h"
#include "app/servico/alterarmodoemissao.h"
#include "app/servico/atualizarcertificado.h"
#include "app/servico/consultarvencimentocertificado.h"
#include "app/servico/mudarambiente.h"
#include "app/servico/obterversaolayout.h"

namespace tovra::test::companies {
namespace {

using lumo::core::v0::result::stack;
using lumo::log::v0::level;
namespace servico = tovra::app::servico;

// The expected texts below spell this number out, so a change here has to be made in each of them
// too.
const std::string cnpj1 = "11222333000181";

// Reads whole rows back as one string. The queries have no WHERE clause, so each test keeps a
// single company registered and its row is the one compared.
class ConfiguracaoTest : public CompaniesTest {
protected:
    // Right after cadastrar the row reads "1|2|0|2": emission mode 1, document version 2, time
    // zone 0, environment 2. The tests use that string to show that nothing was saved.
    QString configuracao() {
        return linha("SELECT CONCAT_WS('|', modo_emissao, versao_documento, fuso_horario, ambiente) FROM configuracao");
    }
    // CONCAT_WS skips NULL arguments, so a null email would vanish from the string. IFNULL turns
    // it into "nulo", which means that "EMPRESA DE TESTE|SP|" stands for an empty email, not a
    // null one.
    QString empresa() { return linha("SELECT CONCAT_WS('|', razao_social, uf, IFNULL(email, 'nulo')) FROM empresa"); }
};

// One service called the way the front-ends call it, on a CNPJ.
struct Servico {
    const char* nome;
    // Log category whose records are compared. The texts are matched as a complete list, so one
    // extra error record in it fails the test.
    const char* categoria;
    // Gives services with different inputs and results one signature. Since the result is dropped
    // here, the two queries check theirs inside the lambda.
    std::function<void(const tovra::core::cnpj&, stack&)> chamar;
    std::vector<std::string> nao_cadastrada;  // error texts, in order
    std::vector<std::string> sem_banco;       // error texts, in order
};

// Each entry pairs a service with the errors it logs for an unregistered company and for a
// database out of reach. Where two texts are listed, the specific cause comes first and the
// service's general failure second.
const std::vector<Servico>& servicos() {
    // Built on the first call and kept. The lambdas capture nothing, so they stay valid for as
    // long as the list does.
    static const std::vector<Servico> lista = {
        {"alterar_configuracoes_gerais", "tovra.servico.alterarconfiguracoesgerais",
         [](const tovra::core::cnpj& c, stack& s) { servico::alterar_configuracoes_gerais({c, 1, -3}, s); },
         {"Empresa 11222333000181 não possuí cadastro no servidor.", "Falha ao alterar configurações"},
         {"Falha ao carregar dados da empresa 11222333000181 no servidor.", "Falha ao alterar configurações"}},
        {"alterar_informacoes_empresa", "tovra.servico.alterarinformacoesempresa",
         [](const tovra::core::cnpj& c, stack& s) { servico::alterar_informacoes_empresa({c, "e@x.test", "NOVA", {}}, s); },
         {"Empresa 11222333000181 não possuí cadastro.", "Erro ao alterar informações da empresa 11222333000181"},
         {"Falha ao carregar informações da empresa 11222333000181",
          "Erro ao alterar informações da empresa 11222333000181"}},
        {"alterar_modo_emissao", "tovra.servico.alterarmodoemissao",
         [](const tovra::core::cnpj& c, stack& s) { servico::alterar_modo_emissao({c, 5}, s); },
         {"Empresa 11222333000181 não cadastrada no servidor", "Falha ao alterar o modo de emissão"},
         {"Falha ao obter dados da empresa 11222333000181 no servidor.", "Falha ao alterar o modo de emissão"}},
        {"mudar_ambiente", "tovra.servico.mudarambiente",
         [](const tovra::core::cnpj& c, stack& s) { servico::mudar_ambiente({c, 1}, s); },
         {"A empresa 11222333000181 não está cadastrada no servidor"},
         {"Erro ao carregar dados da empresa 11222333000181"}},
        {"obter_versao_layout", "tovra.servico.obterversaolayout",
         [](const tovra::core::cnpj& c, stack& s) { EXPECT_EQ(servico::obter_versao_layout({c}, s), 0); },
         {"A empresa 11222333000181 não está cadastrada no servidor"},
         {"Falha ao carregar empresa 11222333000181 do banco de dados"}},
        {"atualizar_certificado", "tovra.servico.atualizarcertificado",
         [](const tovra::core::cnpj& c, stack& s) {
             // A real PKCS#12 file with its matching password, so neither can be the reason for
             // the failure: the lookup of the company is.
             const auto& e1 = test_pki().empresa("empresa1");
             servico::atualizar_certificado({c, QString::fromStdString(e1.password), read_file_bytes(e1.p12)}, s);
         },
         {"A empresa 11222333000181 não possuí cadastro no servidor.", "Falha ao atualizar certificado."},
         {"Falha ao carregar dados da empresa 11222333000181 no servidor.", "Falha ao atualizar certificado."}},
        {"consultar_vencimento_certificado", "tovra.servico.consultarvencimentocertificado",
         [](const tovra::core::cnpj& c, stack& s) {
             // A failed query has to return an invalid date, both for the unregistered company and
             // without the database.
             EXPECT_FALSE(servico::consultar_vencimento_certificado({c}, s).isValid());
         },
         {"Empresa 11222333000181 não cadastrada no servidor."},
         {"Erro ao obter dados da empresa 11222333000181"}},
    };
    return lista;
}

// Runs every service twice on a CNPJ that has no row: once with the database up and once without
// it. The two outcomes must stay apart, because a lookup that failed doesn't prove that the
// company is absent.
TEST_F(ConfiguracaoTest, EmpresaNaoCadastradaEBancoForaDoAr) {
    // A different company is registered, so the table isn't empty and a service that ignored the
    // CNPJ would find, and perhaps change, this row.
    cadastrar("12345678000195");
    for (const auto& sv : servicos()) {
        SCOPED_TRACE(sv.nome);
        // Records pile up across calls, and the comparisons below expect those of one call alone.
        lumo::log::v0::clear_memory_records();
        stack s;
        sv.chamar(cnpj_de(cnpj1), s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:1"});
        EXPECT_EQ(argumento(s, "cnpj"), cnpj1);
        EXPECT_EQ(textos(sv.categoria, level::error), sv.nao_cadastrada);
        // Covers records of every level. The loop would pass on an empty list, but the comparison
        // above has already required at least one error.
        for (const auto& r : registros(sv.categoria)) EXPECT_EQ(valor(r, "cnpj"), cnpj1);

        // Without this second clearing, the "not registered" errors of the first call would be
        // counted with those of the second.
        lumo::log::v0::clear_memory_records();
        stack s2;
        sem_banco([&] { sv.chamar(cnpj_de(cnpj1), s2); });
        // The general database error takes the place of the "not registered" one, and no item of
        // the first kind may come with it.
        EXPECT_EQ(itens(s2), std::vector<std::string>{"tovra-app-geral:1"});
        EXPECT_EQ(textos(sv.categoria, level::error), sv.sem_banco);
        EXPECT_TRUE(textos(sv.categoria, level::information).empty());
    }
    // Seven services called twice each have left the other company's row as cadastrar wrote it.
    EXPECT_EQ(configuracao(), "1|2|0|2");
    EXPECT_EQ(empresa(), "EMPRESA DE TESTE|SP|");
}

// The company loads normally and the UPDATE is what fails, so these cases reach the step after the
// lookup. The caller gets the same item as for a failed load; the log text tells the two apart.
TEST_F(ConfiguracaoTest, FalhaAoSalvarDeixaOsValoresCarregados) {
    cadastrar(cnpj1);
    struct Caso {
        // Serves both as the trace label and as the log category to read.
        const char* nome;
        // Table whose UPDATE is made to fail. It has to be one the service writes: company
        // information goes to empresa, the other three services write configuracao.
        const char* tabela;
        std::function<void(stack&)> chamar;
        std::vector<std::string> logs;
    };
    const auto c = cnpj_de(cnpj1);
    const std::vector<Caso> casos = {
        {"tovra.servico.alterarconfiguracoesgerais", "configuracao",
         [&](stack& s) { servico::alterar_configuracoes_gerais({c, 1, -3}, s); },
         {"Erro ao persistir empresa 11222333000181", "Falha ao alterar configurações"}},
        {"tovra.servico.alterarinformacoesempresa", "empresa",
         [&](stack& s) { servico::alterar_informacoes_empresa({c, "e@x.test", "NOVA", QString("RJ")}, s); },
         {"Falha ao persistir a empresa 11222333000181 no servidor.",
          "Erro ao alterar informações da empresa 11222333000181"}},
        {"tovra.servico.alterarmodoemissao", "configuracao", [&](stack& s) { servico::alterar_modo_emissao({c, 5}, s); },
         {"Falha ao persistir empresa 11222333000181 no servidor", "Falha ao alterar o modo de emissão"}},
        {"tovra.servico.mudarambiente", "configuracao", [&](stack& s) { servico::mudar_ambiente({c, 1}, s); },
         {"Falha ao persistir empresa 11222333000181"}},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        lumo::log::v0::clear_memory_records();
        // Lives for one turn of the loop, so each case runs with a single table failing.
        FalhaNaTabela falha(main_db(), caso.tabela, "UPDATE");
        stack s;
        caso.chamar(s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
        EXPECT_EQ(textos(caso.nome, level::error), caso.logs);
        EXPECT_TRUE(textos(caso.nome, level::information).empty());
    }
    // Each request differed from the stored row, for instance time zone -3 against 0, or
    // environment 1 against 2, so a value saved in spite of the error would show up here.
    EXPECT_EQ(configuracao(), "1|2|0|2");
    EXPECT_EQ(empresa(), "EMPRESA DE TESTE|SP|");
}

// The request counts versions from 0 and the column from 1: 0 is 3.10 and is stored as 1, 1 is
// 4.00 and is stored as 2. A company may go up from 3.10 to 4.00 but not back.
TEST_F(ConfiguracaoTest, ConfiguracoesGeraisNuncaVoltamAVersao) {
    const std::string cat = "tovra.servico.alterarconfiguracoesgerais";
    const auto c = cnpj_de(cnpj1);
    cadastrar(cnpj1);
    struct Caso {
        const char* caso;
        int versao_gravada;  // column value
        std::int32_t pedida;
        const char* configuracao;
        std::vector<std::string> avisos;
        std::vector<std::string> informacoes;
    };
    // In the first case the column holds 2 and 0 is requested: the version stays at 2, yet the
    // time zone still becomes -3. A refused downgrade doesn't cancel the rest of the request.
    const std::vector<Caso> casos = {
        {"4.00 para 3.10 é recusada sem falha", 2, 0, "1|2|-3|2",
         {"Não é possível alterar a versão do layout de 4.00 para 3.10 da empresa 11222333000181"}, {}},
        {"mesma versão", 2, 1, "1|2|-3|2", {}, {}},
        {"3.10 para 4.00", 1, 1, "1|2|-3|2", {},
         {"A versão do layout da NFe da empresa 11222333000181 foi alterada de 3.10 para 4.00"}},
        {"3.10 mantida", 1, 0, "1|1|-3|2", {}, {}},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        // Puts the time zone back to 0 each turn, so that the -3 expected afterwards must come
        // from this call and not from the case before.
        exec(main_db(), QString("UPDATE configuracao SET versao_documento = %1, fuso_horario = 0").arg(caso.versao_gravada));
        lumo::log::v0::clear_memory_records();
        stack s;
        servico::alterar_configuracoes_gerais({c, caso.pedida, -3}, s);
        // Holds for the refused downgrade as well: it is reported as a warning in the log, and the
        // caller sees success.
        EXPECT_TRUE(s.has_succeeded()) << ::testing::PrintToString(itens(s));
        EXPECT_EQ(configuracao(), caso.configuracao);
        EXPECT_EQ(textos(cat, level::warning), caso.avisos);
        // An information record is expected just when the version really moves from 3.10 to 4.00.
        // Saving the time zone alone logs none.
        EXPECT_EQ(textos(cat, level::information), caso.informacoes);
        EXPECT_TRUE(textos(cat, level::error).empty());
    }
}

TEST_F(ConfiguracaoTest, VersaoForaDaFaixaEhRecusada) {
    cadastrar(cnpj1);
    // 2 and -1 are the nearest values outside the valid 0 and 1; 1000 is far outside.
    for (std::int32_t versao : {2, -1, 1000}) {
        SCOPED_TRACE(versao);
        lumo::log::v0::clear_memory_records();
        stack s;
        servico::alterar_configuracoes_gerais({cnpj_de(cnpj1), versao, -3}, s);
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:8"});
        EXPECT_EQ(argumento(s, "nome_argumento"), "versao_documento");
        EXPECT_EQ(textos("tovra.servico.alterarconfiguracoesgerais", level::error),
                  std::vector<std::string>{"Novo valor da versão está inválido."});
        // Unlike a downgrade, an unknown version rejects the whole request: the time zone stays 0
        // although -3 came with it.
        EXPECT_EQ(configuracao(), "1|2|0|2");
    }
}

// The cases build on one another over the same row, so their order matters: the third expects the
// "rj" that the second one stored.
TEST_F(ConfiguracaoTest, InformacoesDaEmpresa) {
    const auto c = cnpj_de(cnpj1);
    cadastrar(cnpj1);
    struct Caso {
        const char* caso;
        servico::alterar_informacoes_empresa_entrada entrada;
        const char* empresa;
    };
    // An absent UF keeps the stored one, while an empty name or email replaces what was there. The
    // UF is stored as typed: "rj" isn't turned into capitals.
    const std::vector<Caso> casos = {
        {"sem UF mantém a gravada", {c, "a@x.test", "NOVA RAZAO", {}}, "NOVA RAZAO|SP|a@x.test"},
        {"com UF", {c, "a@x.test", "NOVA RAZAO", QString("rj")}, "NOVA RAZAO|rj|a@x.test"},
        {"textos vazios são guardados vazios", {c, "", "", {}}, "|rj|"},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        lumo::log::v0::clear_memory_records();
        stack s;
        servico::alterar_informacoes_empresa(caso.entrada, s);
        EXPECT_TRUE(s.has_succeeded());
        EXPECT_EQ(empresa(), caso.empresa);
        EXPECT_EQ(textos("tovra.servico.alterarinformacoesempresa", level::information),
                  std::vector<std::string>{"Informações alteradas com sucesso."});
    }
    // A UF of three letters is refused before anything is saved, so the name and email sent with
    // it are lost too and the row keeps "|rj|".
    stack s;
    servico::alterar_informacoes_empresa({c, "b@x.test", "OUTRA", QString("Rio")}, s);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-geral:8"});
    EXPECT_EQ(argumento(s, "nome_argumento"), "uf");
    EXPECT_EQ(empresa(), "|rj|");
}

// Both lists run in order on one row, and the entries that keep the stored value depend on the one
// before. Valid modes are stored as mode plus one, so 5 gives 6, and the following 7 and -1 must
// both leave that 6 in place.
TEST_F(ConfiguracaoTest, ModoDeEmissaoEAmbiente) {
    const auto c = cnpj_de(cnpj1);
    cadastrar(cnpj1);
    // Requested mode -> stored column; values out of 0..6 keep the stored one.
    for (const auto& [modo, coluna] : std::vector<std::pair<int, const char*>>{
             {6, "7"}, {0, "1"}, {5, "6"}, {7, "6"}, {-1, "6"}, {3, "4"}}) {
        SCOPED_TRACE(modo);
        lumo::log::v0::clear_memory_records();
        stack s;
        servico::alterar_modo_emissao({c, modo}, s);
        // An out-of-range mode isn't an error: the call succeeds and logs the same success text,
        // so only the column shows that nothing changed.
        EXPECT_TRUE(s.has_succeeded());
        EXPECT_EQ(linha("SELECT modo_emissao FROM configuracao"), coluna);
        EXPECT_EQ(textos("tovra.servico.alterarmodoemissao", level::information),
                  std::vector<std::string>{"Modo de emissão alterado com sucesso"});
    }
    // 0 homologação (column 2), 1 produção (column 1); anything else keeps it.
    for (const auto& [ambiente, coluna] :
         std::vector<std::pair<int, const char*>>{{1, "1"}, {1, "1"}, {2, "1"}, {0, "2"}, {-1, "2"}}) {
        SCOPED_TRACE(ambiente);
        lumo::log::v0::clear_memory_records();
        stack s;
        // The repeated 1 checks that asking for the current environment succeeds as well. The 2
        // comes while the column holds 1, and the -1 while it holds 2, so each finds a different
        // value to keep.
        servico::mudar_ambiente({c, ambiente}, s);
        EXPECT_TRUE(s.has_succeeded());
        EXPECT_EQ(linha("SELECT ambiente FROM configuracao"), coluna);
        EXPECT_EQ(textos("tovra.servico.mudarambiente", level::information),
                  std::vector<std::string>{"Ambiente da empresa 11222333000181 alterado com sucesso"});
    }
}

// The opposite mapping to the settings service: column 2 is returned as 1, and column 1 as 0.
TEST_F(ConfiguracaoTest, VersaoDoLayout) {
    const auto c = cnpj_de(cnpj1);
    cadastrar(cnpj1);
    for (const auto& [coluna, versao] : std::vector<std::pair<int, int>>{{2, 1}, {1, 0}}) {
        // Written straight to the table because the settings service refuses to take a company
        // from 4.00 down to 3.10.
        exec(main_db(), QString("UPDATE configuracao SET versao_documento = %1").arg(coluna));
        lumo::log::v0::clear_memory_records();
        stack s;
        // 0 is a valid answer, 3.10, and is also what the query returns when it fails. The stack
        // check that follows is what tells the two apart.
        EXPECT_EQ(servico::obter_versao_layout({c}, s), versao);
        EXPECT_TRUE(s.has_succeeded());
        EXPECT_EQ(textos("tovra.servico.obterversaolayout", level::information),
                  std::vector<std::string>{"Serviço concluído com sucesso"});
    }
}

}  // namespace
}  // namespace tovra::test::companies
