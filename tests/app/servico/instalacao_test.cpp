// The installation service: what a successful installation stores, and every
// failure row, each of which leaves nothing behind.
#include <thread>

#include "apoio.h"
#include "app/servico/instalacao.h"

namespace tovra::test::companies {
namespace {

using lumo::core::v0::result::stack;
using lumo::log::v0::level;
using tovra::app::servico::instalacao_entrada;

// The company most tests install. Its digits appear again in the expected log messages and rows,
// so changing it means changing those texts too.
const std::string cnpj1 = "11222333000181";

// Runs a statement now and its undoing when it goes out of scope.
class Alteracao {
public:
    // The undoing statement is kept as text and run by the destructor. It has to be a statement of
    // its own: MySQL and MariaDB commit changes to tables and triggers at once, so no rollback
    // would take them back. A failed change is reported and the test goes on.
    Alteracao(TOVRA::Sql::Database& db, const QString& fazer, QString desfazer) : db_(db), desfazer_(std::move(desfazer)) {
        TOVRA::Sql::Error error;
        db_.executeQuery(fazer, error);
        EXPECT_FALSE(error) << DatabaseTest::describe(error);
    }
    // Runs also when an ASSERT leaves the test early, so an altered schema does not reach the next
    // test. The error is received and not reported.
    ~Alteracao() {
        TOVRA::Sql::Error error;
        db_.executeQuery(desfazer_, error);
    }

private:
    // A reference, so the database must outlive this object.
    TOVRA::Sql::Database& db_;
    QString desfazer_;
};

// Tests start from an input that would install without fault, spoil one part of it and look at the
// stack, the error log and the row counts. The counts come as one string, so a row left behind in
// any of the four tables shows in a single comparison.
class InstalacaoTest : public CompaniesTest {
protected:
    // The name chooses the certificate and its password; the CNPJ stays cnpj1 whatever certificate
    // is taken. A test that wants the certificate's own company must set it.
    static instalacao_entrada entrada(const std::string& nome = "empresa1") {
        const auto& c = test_pki().empresa(nome);
        instalacao_entrada e;
        e.cnpj = cnpj_de(cnpj1);
        e.razao_social = "EMPRESA UM";
        e.uf = "SP";
        e.codigo_grupo = 10;
        e.nome_grupo = "Grupo Dez";
        e.token_grupo = "token-dez";
        e.fuso_horario = -3;
        e.senha_certificado = QString::fromStdString(c.password);
        e.email = "fiscal@empresa.test";
        e.certificado_pkcs12 = read_file_bytes(c.p12);
        return e;
    }
    // Gives each call a stack of its own, so items of one installation cannot appear in the next.
    // Being static, it needs no fixture object and can be called from several threads.
    static stack instalar(const instalacao_entrada& e) {
        stack s;
        tovra::app::servico::instalacao(e, s);
        return s;
    }
    // Rows of grupo, empresa, configuracao and certificado.
    QString linhas() {
        // The order is grupo, empresa, configuracao, certificado: "1,0,0,0" means a group and
        // nothing else.
        return linha("SELECT CONCAT_WS(',', (SELECT COUNT(*) FROM grupo), (SELECT COUNT(*) FROM empresa), "
                     "(SELECT COUNT(*) FROM configuracao), (SELECT COUNT(*) FROM certificado))");
    }
    std::vector<std::string> erros() { return textos("tovra.servico.instalacao", level::error); }
};

TEST_F(InstalacaoTest, GravaGrupoEmpresaConfiguracaoECertificado) {
    const auto e = entrada();
    const auto s = instalar(e);
    ASSERT_TRUE(s.has_succeeded()) << ::testing::PrintToString(itens(s));
    EXPECT_EQ(linhas(), "1,1,1,1");
    EXPECT_EQ(linha("SELECT CONCAT_WS('|', codigo, nome, token) FROM grupo"), "10|Grupo Dez|token-dez");
    EXPECT_EQ(linha("SELECT CONCAT_WS('|', cnpj, razao_social, uf, email) FROM empresa"),
              "11222333000181|EMPRESA UM|SP|fiscal@empresa.test");
    // The time zone comes from the input; the other three are not set there and are the codes a
    // new company starts with.
    EXPECT_EQ(linha("SELECT CONCAT_WS('|', ambiente, modo_emissao, versao_documento, fuso_horario) FROM configuracao"),
              "2|1|2|-3");
    // The counts alone would not show that the rows belong together. The join does: it finds one
    // company with its group and its certificate.
    EXPECT_EQ(linha("SELECT COUNT(*) FROM empresa JOIN grupo ON grupo.id = empresa.idgrupo "
                    "JOIN certificado ON certificado.idempresa = empresa.id"),
              "1");
    const auto p12 = e.certificado_pkcs12;
    // HEX gives capital letters and toHex small ones, hence toUpper. The comparison covers every
    // byte, so the file must be stored exactly as it came.
    EXPECT_EQ(linha("SELECT HEX(dados_pkcs12) FROM certificado"),
              QByteArray(reinterpret_cast<const char*>(p12.data()), static_cast<int>(p12.size())).toHex().toUpper());
    EXPECT_EQ(linha("SELECT senha FROM certificado"), e.senha_certificado);
    const auto r = registros("tovra.servico.instalacao");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].severity, level::information);
    EXPECT_EQ(r[0].text, "A empresa 11222333000181(EMPRESA UM) foi cadastrada");
    EXPECT_EQ(valor(r[0], "cnpj"), cnpj1);
}

TEST_F(InstalacaoTest, GrupoExistenteFicaComoEstaEOsTextosVaziosSaoGuardados) {
    // The group already has code 10, but another name and no token. The installation asks for
    // "Grupo Dez" with "token-dez", and neither may overwrite what is there.
    exec(main_db(), "INSERT INTO grupo (codigo, nome, token) VALUES (10, 'Antigo', NULL)");
    auto e = entrada("empresa2");
    e.cnpj = cnpj_de(test_pki().empresa("empresa2").cnpj);
    e.email = "";
    e.razao_social = "";
    ASSERT_TRUE(instalar(e).has_succeeded());
    // CONCAT_WS skips NULL values, so without IFNULL a NULL token would give "10|Antigo" and look
    // like a missing column.
    EXPECT_EQ(linha("SELECT CONCAT_WS('|', codigo, nome, IFNULL(token, 'nulo')) FROM grupo"), "10|Antigo|nulo");
    // Two empty texts around the separator give "|". An email stored as NULL would give "nulo|",
    // so this tells an empty text from a missing one.
    EXPECT_EQ(linha("SELECT CONCAT_WS('|', IFNULL(email, 'nulo'), razao_social) FROM empresa"), "|");
    EXPECT_EQ(linhas(), "1,1,1,1");
}

TEST_F(InstalacaoTest, CertificadoDeOutroTitularEhAceito) {
    auto e = entrada("legado");  // issued to another CNPJ, made with the legacy algorithms
    EXPECT_TRUE(instalar(e).has_succeeded());
    EXPECT_EQ(linha("SELECT cnpj FROM empresa"), QString::fromStdString(cnpj1));
}

// One way to spoil a valid input and what must come of it. `ajustar` changes the input in place
// and may replace it as a whole, as the expired certificate does.
struct CasoDeFalha {
    const char* caso;
    std::function<void(instalacao_entrada&)> ajustar;
    std::vector<std::string> itens;  // newest first
    std::string log;                 // first error record
};

TEST_F(InstalacaoTest, ValidacoesNaoEscrevemNada) {
    const auto& pki = test_pki();
    auto lixo = [&](instalacao_entrada& e) { e.certificado_pkcs12 = read_file_bytes(pki.garbage_p12); };
    // The first case spoils the certificate as well, and still a single item appears, so the state
    // is checked before the certificate is opened. A certificate that cannot be loaded leaves two
    // items, the application's above the library's. One not valid yet is reported just like an
    // expired one, with the same text.
    const std::vector<CasoDeFalha> casos = {
        {"UF vazia, certificado nem aberto",
         [&](instalacao_entrada& e) { e.uf.clear(); lixo(e); },
         {"tovra-app-servico-geral:8"},
         "UF da empresa 11222333000181 a ser cadastrada não possuí valor"},
        {"UF que não existe",
         [&](instalacao_entrada& e) { e.uf = "XX"; },
         {"tovra-app-servico-geral:8"},
         "UF da empresa 11222333000181 a ser cadastrada não é válida"},
        {"senha errada",
         [&](instalacao_entrada& e) { e.senha_certificado = QString::fromStdString(pki.wrong_password); },
         {"tovra-app-authenticator:3", "lumo-cryptography-certificate:2"},
         "Erro ao carregar certificado da empresa 11222333000181"},
        {"bytes que não são PKCS#12", lixo,
         {"tovra-app-authenticator:3", "lumo-cryptography-certificate:1"},
         "Erro ao carregar certificado da empresa 11222333000181"},
        {"certificado vencido",
         [&](instalacao_entrada& e) { e = entrada("expirado"), e.cnpj = cnpj_de(cnpj1); },
         {"tovra-app-authenticator:2"},
         "O certificado da empresa 11222333000181 está vencido."},
        {"certificado ainda não válido",
         [&](instalacao_entrada& e) { e = entrada("futuro"), e.cnpj = cnpj_de(cnpj1); },
         {"tovra-app-authenticator:2"},
         "O certificado da empresa 11222333000181 está vencido."},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // Log records pile up in memory, and the check below compares the whole list of errors;
        // those of the previous case would make it fail.
        lumo::log::v0::clear_memory_records();
        auto e = entrada();
        c.ajustar(e);
        const auto s = instalar(e);
        EXPECT_EQ(itens(s), c.itens);
        EXPECT_EQ(erros(), std::vector<std::string>{c.log});
        EXPECT_EQ(linhas(), "0,0,0,0");
    }
    // The arguments of the refused state.
    auto e = entrada();
    e.uf.clear();
    const auto s = instalar(e);
    EXPECT_EQ(argumento(s, "nome_argumento"), "uf");
    EXPECT_EQ(argumento(s, "descricao_argumento"), "UF da empresa a ser cadastrada");
    e = entrada();
    e.senha_certificado = "errada";
    // The argument's name has a capital letter here, unlike "cnpj" in the refusal of a registered
    // company; names must match as written.
    EXPECT_EQ(argumento(instalar(e), "Empresa"), cnpj1);
}

TEST_F(InstalacaoTest, EmpresaJaCadastradaEhRecusadaAntesDeTudo) {
    ASSERT_TRUE(instalar(entrada()).has_succeeded());
    lumo::log::v0::clear_memory_records();
    auto e = entrada();
    // The state and the certificate are both bad, yet the one item expected is the refusal of a
    // registered company. That is how the test shows this check comes before the others.
    e.uf.clear();
    e.certificado_pkcs12 = read_file_bytes(test_pki().garbage_p12);
    const auto s = instalar(e);
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-servico-instalação:1"});
    EXPECT_EQ(argumento(s, "cnpj"), cnpj1);
    EXPECT_EQ(erros(), std::vector<std::string>{"Empresa 11222333000181 já possuí cadastro no servidor."});
    EXPECT_EQ(linhas(), "1,1,1,1");
}

TEST_F(InstalacaoTest, FalhaAoCarregarEmpresa) {
    stack s;
    // The database is out of reach only while the lambda runs, so the stack is declared outside
    // and the rows are counted once it is back.
    sem_banco([&] { s = instalar(entrada()); });
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
    EXPECT_EQ(erros(), std::vector<std::string>{"Falha ao carregar empresa 11222333000181 no servidor."});
    EXPECT_EQ(linhas(), "0,0,0,0");
}

TEST_F(InstalacaoTest, FalhaAoCarregarGrupo) {
    {
        // Without the column the group cannot be read, while the lookup of the company before it
        // still works. The undoing puts the column back in its former position with its former
        // type.
        Alteracao sem_token(main_db(), "ALTER TABLE grupo DROP COLUMN token",
                            "ALTER TABLE grupo ADD COLUMN token VARCHAR(1024) NULL AFTER nome");
        const auto s = instalar(entrada());
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
        EXPECT_EQ(erros(), std::vector<std::string>{"Falha ao carregar dados do grupo 10"});
        EXPECT_EQ(linhas(), "0,0,0,0");
    }
    // Outside the block the column exists again. Success here shows that the failed attempt left
    // nothing in the way and that the schema was restored.
    EXPECT_TRUE(instalar(entrada()).has_succeeded());
}

// A failed write at each step leaves no row of this installation behind, and
// the same installation succeeds once the fault is gone.
TEST_F(InstalacaoTest, FalhaAoGravarNaoDeixaMeiaInstalacao) {
    // Each case names the table whose write fails. The company's case breaks configuracao and
    // expects the message about the company, as both are saved in one step. The last case repeats
    // the certificate failure with a group that was there before.
    const std::vector<std::tuple<const char*, const char*, bool, std::string>> casos = {
        {"grupo", "grupo", false, "Erro ao persistir grupo Grupo Dez no servidor"},
        {"empresa", "configuracao", false, "Erro ao persistir empresa 11222333000181 no servidor."},
        {"certificado", "certificado", false, "Erro ao persistir o certificado da empresa 11222333000181 no servidor."},
        {"certificado com grupo existente", "certificado", true,
         "Erro ao persistir o certificado da empresa 11222333000181 no servidor."},
    };
    for (const auto& [caso, tabela, grupo_existe, log] : casos) {
        SCOPED_TRACE(caso);
        std::string why;
        // The loop stays inside one test, so the fixture does not clean up between cases; each
        // ends with a full installation that has to go.
        ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
        lumo::log::v0::clear_memory_records();
        if (grupo_existe) exec(main_db(), "INSERT INTO grupo (codigo, nome) VALUES (10, 'Existente')");
        {
            FalhaNaTabela falha(main_db(), tabela);
            const auto s = instalar(entrada());
            EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
            EXPECT_EQ(erros(), std::vector<std::string>{log});
            // A group created by the failed installation must vanish, but one that existed before
            // must stay: "1,0,0,0" against "0,0,0,0".
            EXPECT_EQ(linhas(), grupo_existe ? "1,0,0,0" : "0,0,0,0");
        }
        EXPECT_TRUE(instalar(entrada()).has_succeeded());
        EXPECT_EQ(linhas(), "1,1,1,1");
    }
}

// The group, the company and the certificate are committed together: when
// the certificate cannot be stored nothing of the installation was ever
// committed, so nothing depends on removing it afterwards (here any DELETE
// on empresa fails, as it would after the process died mid-way).
TEST_F(InstalacaoTest, FalhaNoCertificadoNaoDependeDeApagarOQueFoiGravado) {
    // Declared outside the block, so the trigger is still there for the successful installation at
    // the end, and deletes on empresa stay forbidden through the whole test.
    Alteracao sem_apagar(main_db(),
                         "CREATE TRIGGER tovra_teste_sem_apagar BEFORE DELETE ON empresa FOR EACH ROW "
                         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'sem apagar'",
                         "DROP TRIGGER IF EXISTS tovra_teste_sem_apagar");
    {
        FalhaNaTabela falha(main_db(), "certificado");
        const auto s = instalar(entrada());
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
        EXPECT_EQ(erros(),
                  std::vector<std::string>{"Erro ao persistir o certificado da empresa 11222333000181 no servidor."});
        EXPECT_EQ(linhas(), "0,0,0,0");
    }
    EXPECT_TRUE(instalar(entrada()).has_succeeded());
    EXPECT_EQ(linhas(), "1,1,1,1");
}

// Installations that race: one CNPJ installed by several threads ends with
// one company, the others refused as already registered; several companies
// of one new group end in that one group.
TEST_F(InstalacaoTest, InstalacoesSimultaneas) {
    // A race may pass by luck, so it is run three times, each from empty tables.
    for (int rodada = 0; rodada < 3; ++rodada) {
        std::string why;
        ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
        // Sized before the threads start: each writes to its own element, and the vector does not
        // grow and move them meanwhile.
        std::vector<stack> pilhas(6);
        std::vector<std::thread> threads;
        for (auto& p : pilhas) threads.emplace_back([&p] { p = instalar(entrada()); });
        // All threads are joined before a stack is read, so the results need no lock.
        for (auto& t : threads) t.join();
        int sucessos = 0;
        for (const auto& p : pilhas) {
            if (p.has_succeeded())
                ++sucessos;
            else
                EXPECT_EQ(itens(p), std::vector<std::string>{"tovra-app-servico-instalação:1"});
        }
        // One of the six succeeds and the other five must show item 1. A database error from two
        // inserts that collide would not do as a refusal.
        EXPECT_EQ(sucessos, 1);
        EXPECT_EQ(linhas(), "1,1,1,1");
    }

    std::string why;
    ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
    // Six different CNPJs with the same group code 10, on empty tables: the threads compete to
    // create the group, and none may fail because another got there first.
    const std::vector<std::string> cnpjs = {"11222333000181", "11222333000262", "11222333000343",
                                            "11222333000424", "99887766000105", "00425201100003"};
    std::vector<stack> pilhas(cnpjs.size());
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop changes it while the threads run; by
    // reference, two of them could install the same company.
    for (std::size_t i = 0; i < cnpjs.size(); ++i)
        threads.emplace_back([&, i] {
            auto e = entrada();
            e.cnpj = cnpj_de(cnpjs[i]);
            pilhas[i] = instalar(e);
        });
    for (auto& t : threads) t.join();
    for (const auto& p : pilhas) EXPECT_TRUE(p.has_succeeded()) << ::testing::PrintToString(itens(p));
    // One group, and six each of companies, configurations and certificates: the threads that lost
    // the race for the group used the one already created.
    EXPECT_EQ(linhas(), "1,6,6,6");
}

}  // namespace
}  // namespace tovra::test::companies
