// The eight Configuracao methods end to end: a real gRPC client, the
// daemon's gRPC server and services, a fresh database and the test PKI.
#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QProcess>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/grpc/dispatcher.h"
#include "app/grpc/server.h"
#include "cliente.h"
#include "support/database.h"
#include "support/pki.h"

namespace {

using TOVRA::App::Grpc::Server;
using TOVRA::Grpc::Data::Erro;
using namespace TOVRA::Grpc::Message;
namespace cliente = tovra::test::grpc;
using cliente::Stub;

// One armed call object per method: seven of NFe, eight of Configuracao.
constexpr std::size_t kArmados = 15;

std::map<std::string, std::string> argumentos(const Erro& erro) {
    return {erro.argumentos().begin(), erro.argumentos().end()};
}

// The not-after date of a certificate, read by openssl, in UTC.
QDate vencimento(const std::string& pem) {
    QProcess openssl;
    openssl.start("openssl", {"x509", "-enddate", "-noout", "-in", QString::fromStdString(pem)});
    openssl.waitForFinished();
    QString texto = QString::fromUtf8(openssl.readAllStandardOutput()).trimmed().section('=', 1).simplified();
    return QLocale::c().toDateTime(texto, "MMM d HH:mm:ss yyyy 'GMT'").date();
}

// Runs its function when the scope ends (or earlier, by hand: then the
// function must be safe to run twice).
struct AoSair {
    std::function<void()> f;
    ~AoSair() { f(); }
};

class Configuracao : public tovra::test::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        server_ = std::make_unique<Server>("127.0.0.1:0");
        ASSERT_TRUE(server_->start());
        stub_ = cliente::conectar(server_->port());
    }
    void TearDown() override { server_.reset(); }

    static const tovra::test::pki_company& empresa(const char* nome) { return tovra::test::test_pki().empresa(nome); }
    static std::uint64_t cnpj(const char* nome) { return std::stoull(empresa(nome).cnpj); }
    static std::string p12(const char* nome) {
        auto bytes = tovra::test::read_file_bytes(empresa(nome).p12);
        return {bytes.begin(), bytes.end()};
    }

    RequisicaoInstalacao instalacao(const char* nome) {
        RequisicaoInstalacao r;
        r.set_cnpj(cnpj(nome));
        r.set_razao_social("Empresa " + std::string(nome) + " Ltda");
        r.set_uf("SP");
        r.set_codigo_grupo(7);
        r.set_nome_grupo("Grupo sete");
        r.set_token_grupo("token-7");
        r.set_senha(empresa(nome).password);
        r.set_email("fiscal@example.com");
        r.set_certificado(p12(nome));
        r.set_fuso_horario(-3);
        return r;
    }

    void instalar(const char* nome) {
        auto r = cliente::chamar(&Stub::Instalar, *stub_, instalacao(nome));
        ASSERT_TRUE(r.status.ok());
        ASSERT_FALSE(r.tem_erro) << r.erro.DebugString();
    }

    QString coluna(const char* nome, const QString& coluna, const QString& tabela = "configuracao") {
        QString id = scalar(main_db(), QString("SELECT id FROM empresa WHERE cnpj = '%1'").arg(empresa(nome).cnpj.c_str()));
        if (tabela == "empresa") return scalar(main_db(), QString("SELECT %1 FROM empresa WHERE id = %2").arg(coluna, id));
        return scalar(main_db(), QString("SELECT %1 FROM %2 WHERE idempresa = %3").arg(coluna, tabela, id));
    }

    cliente::Resultado consultarVencimento(std::uint64_t cnpj, RespostaConsultarVencimentoCertificado* resposta) {
        RequisicaoConsultarVencimentoCertificado r;
        r.set_cnpj(cnpj);
        return cliente::chamar(&Stub::ConsultarVencimentoCertificado, *stub_, r, resposta);
    }

    // The dispatcher's count of call objects once it reaches n (the Finish
    // of a call completes on the server a little after its client returns).
    std::size_t esperarObjetos(std::size_t n) {
        using namespace std::chrono_literals;
        for (int i = 0; i < 4000 && server_->dispatcher()->callDataCount() != n; ++i) std::this_thread::sleep_for(5ms);
        return server_->dispatcher()->callDataCount();
    }

    std::unique_ptr<Server> server_;
    std::unique_ptr<Stub> stub_;
};

TEST_F(Configuracao, InstalarRegistersTheCompanyAndItsCertificate) {
    instalar("empresa1");
    EXPECT_EQ(coluna("empresa1", "razao_social", "empresa"), "Empresa empresa1 Ltda");
    EXPECT_EQ(coluna("empresa1", "uf", "empresa"), "SP");
    EXPECT_EQ(coluna("empresa1", "email", "empresa"), "fiscal@example.com");
    EXPECT_EQ(coluna("empresa1", "fuso_horario"), "-3");
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(codigo, ':', nome, ':', token) FROM grupo"), "7:Grupo sete:token-7");
    EXPECT_EQ(coluna("empresa1", "LENGTH(dados_pkcs12)", "certificado"),
              QString::number(tovra::test::read_file_bytes(empresa("empresa1").p12).size()));

    RespostaConsultarVencimentoCertificado resposta;
    auto r = consultarVencimento(cnpj("empresa1"), &resposta);
    ASSERT_TRUE(r.status.ok());
    EXPECT_FALSE(r.tem_erro) << r.erro.DebugString();
    ASSERT_TRUE(resposta.has_vencimento());
    QDate esperado = vencimento(empresa("empresa1").cert_pem);
    ASSERT_TRUE(esperado.isValid());
    EXPECT_EQ(resposta.vencimento().day(), esperado.day());
    EXPECT_EQ(resposta.vencimento().month(), esperado.month());
    EXPECT_EQ(resposta.vencimento().year(), esperado.year());
}

// The group's name ends at its first NUL byte; the company name keeps its.
TEST_F(Configuracao, InstalarCutsOnlyTheGroupNameAtANul) {
    auto r = instalacao("empresa1");
    r.set_nome_grupo(std::string("Grupo\0resto", 11));
    r.set_razao_social(std::string("Raz\xc3\xa3o\0X", 8));
    ASSERT_FALSE(cliente::chamar(&Stub::Instalar, *stub_, r).tem_erro);
    EXPECT_EQ(scalar(main_db(), "SELECT nome FROM grupo"), "Grupo");
    EXPECT_EQ(coluna("empresa1", "HEX(razao_social)", "empresa"), "52617AC3A36F0058");
}

TEST_F(Configuracao, InstalarTwiceIsRefusedInErro) {
    instalar("empresa1");
    auto r = cliente::chamar(&Stub::Instalar, *stub_, instalacao("empresa1"));
    ASSERT_TRUE(r.status.ok());
    ASSERT_TRUE(r.tem_erro);
    EXPECT_EQ(r.erro.codigo_geral(), 0);
    EXPECT_EQ(r.erro.mensagem(), "Erro desconhecido");
    EXPECT_EQ(argumentos(r.erro), (std::map<std::string, std::string>{
                                      {"cnpj", empresa("empresa1").cnpj},
                                      {"tovra_error_category", "tovra-app-servico-instalação"},
                                      {"tovra_error_code", "1"},
                                      {"tovra_error_message", "A empresa já está cadastrada"},
                                  }));
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM empresa"), "1");
}

// Each refusal of the installation service, as the client receives it;
// nothing is stored.
TEST_F(Configuracao, InstalarFailuresArriveMapped) {
    struct Caso {
        const char* descricao;
        const char* empresa;
        std::string uf, certificado, senha;
        int codigo_geral;
        const char* mensagem;
        std::map<std::string, std::string> argumentos;
    };
    const auto& pki = tovra::test::test_pki();
    auto lixo = tovra::test::read_file_bytes(pki.garbage_p12);
    const std::map<std::string, std::string> uf = {{"nome_argumento", "uf"},
                                                   {"descricao_argumento", "UF da empresa a ser cadastrada"}};
    auto de = [](const char* nome) { return std::map<std::string, std::string>{{"Empresa", empresa(nome).cnpj}}; };
    const Caso casos[] = {
        {"uf vazia", "empresa1", "", p12("empresa1"), empresa("empresa1").password, 13,
         "Algum(ns) dos argumentos informados não é valido", uf},
        {"uf que não existe", "empresa1", "XX", p12("empresa1"), empresa("empresa1").password, 13,
         "Algum(ns) dos argumentos informados não é valido", uf},
        {"senha errada", "empresa1", "SP", p12("empresa1"), pki.wrong_password, 8,
         "Não foi possível carregar o certificado", de("empresa1")},
        {"certificado vazio", "empresa1", "SP", "", empresa("empresa1").password, 8,
         "Não foi possível carregar o certificado", de("empresa1")},
        {"bytes que não são PKCS#12", "empresa1", "SP", std::string(lixo.begin(), lixo.end()), "x", 8,
         "Não foi possível carregar o certificado", de("empresa1")},
        {"certificado vencido", "expirado", "SP", p12("expirado"), empresa("expirado").password, 9,
         "O certificado está vencido", de("expirado")},
        {"certificado ainda não válido", "futuro", "SP", p12("futuro"), empresa("futuro").password, 9,
         "O certificado está vencido", de("futuro")},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.descricao);
        auto req = instalacao(c.empresa);
        req.set_uf(c.uf);
        req.set_certificado(c.certificado);
        req.set_senha(c.senha);
        auto r = cliente::chamar(&Stub::Instalar, *stub_, req);
        ASSERT_TRUE(r.status.ok());
        ASSERT_TRUE(r.tem_erro);
        EXPECT_EQ(r.erro.codigo_case(), Erro::kCodigoGeral);
        EXPECT_EQ(r.erro.codigo_geral(), c.codigo_geral) << r.erro.DebugString();
        EXPECT_EQ(r.erro.mensagem(), c.mensagem);
        EXPECT_EQ(argumentos(r.erro), c.argumentos);
        EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM empresa"), "0");
    }
}

// n copies of a character given in UTF-8.
std::string repetido(const std::string& caractere, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += caractere;
    return out;
}

// Texts as long as their columns (in characters, whatever their bytes) are
// stored whole; one character more is refused naming the field, before
// anything is written, instead of failing at the database.
TEST_F(Configuracao, TextsLongerThanTheirColumnsAreRefusedNamingTheField) {
    auto maximo = instalacao("empresa1");
    maximo.set_razao_social(repetido("\xf0\x9f\x98\x80", 255));  // four bytes each
    maximo.set_email(repetido("a", 255));
    maximo.set_nome_grupo(repetido("\xc3\xa7", 255));
    maximo.set_token_grupo(repetido("\xe2\x82\xac", 1024));
    auto r = cliente::chamar(&Stub::Instalar, *stub_, maximo);
    ASSERT_FALSE(r.tem_erro) << r.erro.DebugString();
    EXPECT_EQ(coluna("empresa1", "CONCAT(CHAR_LENGTH(razao_social), ':', CHAR_LENGTH(email))", "empresa"), "255:255");
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(CHAR_LENGTH(nome), ':', CHAR_LENGTH(token)) FROM grupo"), "255:1024");

    struct Caso {
        const char* campo;
        int maximo;
        std::function<cliente::Resultado(const std::string& texto)> chamar;
    };
    const auto instalar_com = [this](void (RequisicaoInstalacao::*set)(const std::string&)) {
        return [this, set](const std::string& texto) {
            auto req = instalacao("empresa2");
            req.set_codigo_grupo(8);
            (req.*set)(texto);
            return cliente::chamar(&Stub::Instalar, *stub_, req);
        };
    };
    const auto alterar_com = [this](void (RequisicaoAlterarInformacoesEmpresa::*set)(const std::string&)) {
        return [this, set](const std::string& texto) {
            RequisicaoAlterarInformacoesEmpresa req;
            req.set_cnpj(cnpj("empresa1"));
            (req.*set)(texto);
            return cliente::chamar(&Stub::AlterarInformacoesEmpresa, *stub_, req);
        };
    };
    const Caso casos[] = {
        {"razao_social", 255, instalar_com(&RequisicaoInstalacao::set_razao_social)},
        {"email", 255, instalar_com(&RequisicaoInstalacao::set_email)},
        {"nome_grupo", 255, instalar_com(&RequisicaoInstalacao::set_nome_grupo)},
        {"token_grupo", 1024, instalar_com(&RequisicaoInstalacao::set_token_grupo)},
        {"senha", 1024, instalar_com(&RequisicaoInstalacao::set_senha)},
        {"razao_social", 255, alterar_com(&RequisicaoAlterarInformacoesEmpresa::set_razao_social)},
        {"email", 255, alterar_com(&RequisicaoAlterarInformacoesEmpresa::set_email)},
        {"senha", 1024,
         [this](const std::string& texto) {
             RequisicaoAtualizarCertificado req;
             req.set_cnpj(cnpj("empresa1"));
             req.set_certificado(p12("empresa1"));
             req.set_senha(texto);
             return cliente::chamar(&Stub::AtualizarCertificado, *stub_, req);
         }},
    };
    const QString antes = scalar(main_db(), "SELECT MD5(GROUP_CONCAT(razao_social, email)) FROM empresa");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.campo);
        const auto resultado = c.chamar(repetido("\xc3\xa3", c.maximo + 1));
        ASSERT_TRUE(resultado.status.ok());
        ASSERT_TRUE(resultado.tem_erro);
        EXPECT_EQ(resultado.erro.codigo_geral(), 13) << resultado.erro.DebugString();
        EXPECT_EQ(argumentos(resultado.erro),
                  (std::map<std::string, std::string>{
                      {"nome_argumento", c.campo},
                      {"descricao_argumento", std::string(c.campo) + " tem " + std::to_string(c.maximo + 1) +
                                                  " caracteres; o máximo é " + std::to_string(c.maximo)}}));
    }
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM empresa"), "1");
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM grupo"), "1");
    EXPECT_EQ(scalar(main_db(), "SELECT MD5(GROUP_CONCAT(razao_social, email)) FROM empresa"), antes);
}

// Every method but Instalar, for a valid CNPJ without a company.
TEST_F(Configuracao, UnregisteredCompanyOnEveryMethod) {
    const std::string texto = empresa("empresa2").cnpj;
    for (int i = 1; i < 8; ++i) {
        SCOPED_TRACE(cliente::metodos[i].nome);
        auto r = cliente::chamar(*stub_, i, cnpj("empresa2"));
        ASSERT_TRUE(r.status.ok());
        ASSERT_TRUE(r.tem_erro);
        EXPECT_EQ(r.erro.codigo_case(), Erro::kCodigoGeral);
        EXPECT_EQ(r.erro.codigo_geral(), 1);
        EXPECT_EQ(r.erro.mensagem(), "A empresa não está cadastrada no servidor");
        EXPECT_EQ(r.erro.argumentos().at("cnpj"), texto);
    }
}

TEST_F(Configuracao, AlterarInformacoesEmpresa) {
    instalar("empresa1");
    RequisicaoAlterarInformacoesEmpresa r;
    r.set_cnpj(cnpj("empresa1"));
    r.set_email("");
    r.set_razao_social("Nova Razão");
    ASSERT_FALSE(cliente::chamar(&Stub::AlterarInformacoesEmpresa, *stub_, r).tem_erro);
    EXPECT_EQ(coluna("empresa1", "email", "empresa"), "");  // empty, not NULL
    EXPECT_EQ(coluna("empresa1", "razao_social", "empresa"), "Nova Razão");
    EXPECT_EQ(coluna("empresa1", "uf", "empresa"), "SP");

    r.set_uf("RJ");
    r.set_email("outro@example.com");
    ASSERT_FALSE(cliente::chamar(&Stub::AlterarInformacoesEmpresa, *stub_, r).tem_erro);
    EXPECT_EQ(coluna("empresa1", "uf", "empresa"), "RJ");
    EXPECT_EQ(coluna("empresa1", "email", "empresa"), "outro@example.com");
}

// The enumerated settings: each value of its range is stored as its column
// code; a value outside it is refused naming the field, and nothing changes.
TEST_F(Configuracao, EnumeratedSettings) {
    instalar("empresa1");
    const std::uint64_t c = cnpj("empresa1");
    auto mudarAmbiente = [&](std::uint32_t v) {
        RequisicaoMudarAmbiente r;
        r.set_cnpj(c);
        r.set_ambiente(v);
        return cliente::chamar(&Stub::MudarAmbiente, *stub_, r);
    };
    auto modoEmissao = [&](std::uint32_t v) {
        RequisicaoAlterarModoEmissao r;
        r.set_cnpj(c);
        r.set_modo_emissao(v);
        return cliente::chamar(&Stub::AlterarModoEmissao, *stub_, r);
    };
    auto configuracoesGerais = [&](std::uint32_t v) {
        RequisicaoAlterarConfiguracoesGerais r;
        r.set_cnpj(c);
        r.set_versao_layout(v);
        r.set_fuso_horario(-4);
        return cliente::chamar(&Stub::AlterarConfiguracoesGerais, *stub_, r);
    };
    struct Caso {
        std::function<cliente::Resultado(std::uint32_t)> chamar;
        const char* campo;
        const char* coluna;
        std::uint32_t valor;
        const char* armazenado;  // nullptr: refused
    };
    const Caso casos[] = {
        {mudarAmbiente, "ambiente", "ambiente", 1, "1"},
        {mudarAmbiente, "ambiente", "ambiente", 0, "2"},
        {mudarAmbiente, "ambiente", "ambiente", 2, nullptr},
        {mudarAmbiente, "ambiente", "ambiente", 0xffffffffu, nullptr},
        {modoEmissao, "modo_emissao", "modo_emissao", 6, "7"},
        {modoEmissao, "modo_emissao", "modo_emissao", 0, "1"},
        {modoEmissao, "modo_emissao", "modo_emissao", 7, nullptr},
        {configuracoesGerais, "versao_layout", "versao_documento", 1, "2"},
        {configuracoesGerais, "versao_layout", "versao_documento", 2, nullptr},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(std::string(caso.campo) + " " + std::to_string(caso.valor));
        QString antes = coluna("empresa1", caso.coluna);
        auto r = caso.chamar(caso.valor);
        ASSERT_TRUE(r.status.ok());
        if (caso.armazenado) {
            EXPECT_FALSE(r.tem_erro) << r.erro.DebugString();
            EXPECT_EQ(coluna("empresa1", caso.coluna), caso.armazenado);
        } else {
            ASSERT_TRUE(r.tem_erro);
            EXPECT_EQ(r.erro.codigo_geral(), 13);
            EXPECT_EQ(r.erro.mensagem(), "Algum(ns) dos argumentos informados não é valido");
            EXPECT_EQ(argumentos(r.erro), (std::map<std::string, std::string>{{caso.campo, std::to_string(caso.valor)}}));
            EXPECT_EQ(coluna("empresa1", caso.coluna), antes);
        }
    }
    EXPECT_EQ(coluna("empresa1", "fuso_horario"), "-4");
}

// A standby for every tax-authority service, ended again by 0 minutes.
TEST_F(Configuracao, ConfigurarStandBy) {
    instalar("empresa1");
    for (auto [minutos, abertas] : {std::pair{30u, "7"}, std::pair{0u, "0"}}) {
        RequisicaoConfigurarStandBy r;
        r.set_cnpj(cnpj("empresa1"));
        r.set_minutos(minutos);
        auto resultado = cliente::chamar(&Stub::ConfigurarStandBy, *stub_, r);
        ASSERT_TRUE(resultado.status.ok());
        EXPECT_FALSE(resultado.tem_erro) << resultado.erro.DebugString();
        EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM standby WHERE data_fim > NOW()"), abertas) << minutos;
    }
}

TEST_F(Configuracao, AtualizarCertificadoReplacesWhatTheQuerySees) {
    instalar("empresa1");
    RequisicaoAtualizarCertificado r;
    r.set_cnpj(cnpj("empresa1"));
    r.set_certificado(p12("futuro"));
    r.set_senha(empresa("futuro").password);
    auto resultado = cliente::chamar(&Stub::AtualizarCertificado, *stub_, r);
    ASSERT_TRUE(resultado.status.ok());
    EXPECT_FALSE(resultado.tem_erro) << resultado.erro.DebugString();

    RespostaConsultarVencimentoCertificado resposta;
    EXPECT_FALSE(consultarVencimento(cnpj("empresa1"), &resposta).tem_erro);
    QDate esperado = vencimento(empresa("futuro").cert_pem);
    EXPECT_EQ(QDate(resposta.vencimento().year(), resposta.vencimento().month(), resposta.vencimento().day()),
              esperado);
}

TEST_F(Configuracao, AtualizarCertificadoRefusesWhatDoesNotOpen) {
    instalar("empresa1");
    QString antes = coluna("empresa1", "MD5(dados_pkcs12)", "certificado");
    for (const std::string& certificado : {std::string(), p12("empresa1")}) {
        RequisicaoAtualizarCertificado r;
        r.set_cnpj(cnpj("empresa1"));
        r.set_certificado(certificado);
        r.set_senha(tovra::test::test_pki().wrong_password);
        auto resultado = cliente::chamar(&Stub::AtualizarCertificado, *stub_, r);
        ASSERT_TRUE(resultado.status.ok());
        ASSERT_TRUE(resultado.tem_erro);
        EXPECT_EQ(resultado.erro.codigo_geral(), 8);
        EXPECT_EQ(resultado.erro.argumentos().at("Empresa"), empresa("empresa1").cnpj);
    }
    EXPECT_EQ(coluna("empresa1", "MD5(dados_pkcs12)", "certificado"), antes);
}

// The failures of the setting and certificate services that the other tests
// do not reach, each brought about on the real database, as the client
// receives them: code, message and the failure's own arguments. The cases
// run in order and their preparations add up.
TEST_F(Configuracao, ServiceFailuresArriveMapped) {
    instalar("empresa1");
    const std::uint64_t c = cnpj("empresa1");
    const std::map<std::string, std::string> semCertificado{{"Empresa", empresa("empresa1").cnpj}};
    auto informacoes = [&] {
        RequisicaoAlterarInformacoesEmpresa r;
        r.set_cnpj(c);
        r.set_razao_social("Outra");
        r.set_email("outro@example.com");
        r.set_uf("XX");
        return cliente::chamar(&Stub::AlterarInformacoesEmpresa, *stub_, r);
    };
    auto consultar = [&] {
        RespostaConsultarVencimentoCertificado resposta;
        auto r = consultarVencimento(c, &resposta);
        EXPECT_FALSE(resposta.has_vencimento());
        return r;
    };
    auto atualizar = [&] {
        RequisicaoAtualizarCertificado r;
        r.set_cnpj(c);
        r.set_certificado(p12("empresa1"));
        r.set_senha(empresa("empresa1").password);
        return cliente::chamar(&Stub::AtualizarCertificado, *stub_, r);
    };
    struct Caso {
        const char* descricao;
        const char* preparar;  // run on the main database before the call
        std::function<cliente::Resultado()> chamar;
        int codigo_geral;
        const char* mensagem;
        std::map<std::string, std::string> argumentos;  // every argument, but see `exatos`
        bool exatos;  // false: the library's own arguments may come too
    };
    const Caso casos[] = {
        {"uf que não existe", nullptr, informacoes, 13, "Algum(ns) dos argumentos informados não é valido",
         {{"nome_argumento", "uf"}, {"descricao_argumento", "UF da empresa"}}, true},
        // The query opens the stored container itself: the cryptography
        // library's failure has no code of its own and names its category.
        {"senha armazenada errada", "UPDATE certificado SET senha = 'outra senha'", consultar, 0, "Erro desconhecido",
         {{"tovra_error_category", "lumo-cryptography-certificate"}}, false},
        {"consulta sem certificado", "DELETE FROM certificado", consultar, 10, "O certificado não foi encontrado",
         semCertificado, true},
        {"atualização sem certificado", nullptr, atualizar, 10, "O certificado não foi encontrado", semCertificado,
         true},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.descricao);
        if (caso.preparar) exec(main_db(), caso.preparar);
        auto r = caso.chamar();
        ASSERT_TRUE(r.status.ok()) << r.status.error_message();
        ASSERT_TRUE(r.tem_erro);
        EXPECT_EQ(r.erro.codigo_case(), Erro::kCodigoGeral);
        EXPECT_EQ(r.erro.codigo_geral(), caso.codigo_geral) << r.erro.DebugString();
        EXPECT_EQ(r.erro.mensagem(), caso.mensagem);
        auto recebidos = argumentos(r.erro);
        if (caso.exatos) {
            EXPECT_EQ(recebidos, caso.argumentos);
        } else {
            for (const auto& [nome, valor] : caso.argumentos) EXPECT_EQ(recebidos[nome], valor) << nome;
            EXPECT_FALSE(recebidos["tovra_error_code"].empty());
            EXPECT_FALSE(recebidos["tovra_error_message"].empty());
        }
    }
    EXPECT_EQ(coluna("empresa1", "CONCAT(razao_social, ' ', uf)", "empresa"), "Empresa empresa1 Ltda SP");
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM certificado"), "0");
}

// A write that the database refuses (a trigger raises an error) reaches the
// client as an internal error of its own, and the stored value stays.
TEST_F(Configuracao, RefusedWritesAreInternalErrors) {
    instalar("empresa1");
    const std::uint64_t c = cnpj("empresa1");
    auto com = [&](auto metodo, auto requisicao) {
        requisicao.set_cnpj(c);
        return [this, metodo, requisicao] { return cliente::chamar(metodo, *stub_, requisicao); };
    };
    RequisicaoAlterarInformacoesEmpresa informacoes;
    informacoes.set_razao_social("Outra");
    informacoes.set_email("outro@example.com");
    RequisicaoMudarAmbiente ambiente;
    ambiente.set_ambiente(1);
    RequisicaoAlterarModoEmissao modo;
    modo.set_modo_emissao(3);
    RequisicaoAlterarConfiguracoesGerais gerais;
    gerais.set_versao_layout(1);
    gerais.set_fuso_horario(-5);
    RequisicaoAtualizarCertificado certificado;
    certificado.set_certificado(p12("futuro"));
    certificado.set_senha(empresa("futuro").password);
    RequisicaoConfigurarStandBy standby;
    standby.set_minutos(30);

    const QString configuracao = "SELECT CONCAT(ambiente, ':', modo_emissao, ':', fuso_horario) FROM configuracao";
    struct Caso {
        const char* gatilho;  // the statement the trigger refuses
        std::function<cliente::Resultado()> chamar;
        QString estado;  // what must not change
    };
    const Caso casos[] = {
        {"BEFORE UPDATE ON empresa", com(&Stub::AlterarInformacoesEmpresa, informacoes),
         "SELECT CONCAT(razao_social, ' ', email) FROM empresa"},
        {"BEFORE UPDATE ON configuracao", com(&Stub::MudarAmbiente, ambiente), configuracao},
        {"BEFORE UPDATE ON configuracao", com(&Stub::AlterarModoEmissao, modo), configuracao},
        {"BEFORE UPDATE ON configuracao", com(&Stub::AlterarConfiguracoesGerais, gerais), configuracao},
        {"BEFORE UPDATE ON certificado", com(&Stub::AtualizarCertificado, certificado),
         "SELECT MD5(dados_pkcs12) FROM certificado"},
        {"BEFORE INSERT ON standby", com(&Stub::ConfigurarStandBy, standby), "SELECT COUNT(*) FROM standby"},
    };
    AoSair semGatilho{[&] { exec(main_db(), "DROP TRIGGER IF EXISTS recusa_do_teste"); }};
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.gatilho);
        exec(main_db(), QString("CREATE TRIGGER recusa_do_teste %1 FOR EACH ROW "
                                "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'recusado pelo teste'")
                            .arg(caso.gatilho));
        QString antes = scalar(main_db(), caso.estado);
        auto r = caso.chamar();
        semGatilho.f();
        ASSERT_TRUE(r.status.ok()) << r.status.error_message();
        ASSERT_TRUE(r.tem_erro);
        EXPECT_EQ(r.erro.codigo_geral(), 14) << r.erro.DebugString();
        EXPECT_EQ(r.erro.mensagem(), "Ocorreu um erro interno");
        ASSERT_EQ(r.erro.argumentos().size(), 1u);
        EXPECT_EQ(r.erro.argumentos().at("codigo_erro_interno").front(), '{');
        EXPECT_EQ(scalar(main_db(), caso.estado), antes);
    }
}

// Eight polling threads: while eight calls are held inside their service,
// further calls wait in the queue, and every call is answered in the end.
TEST_F(Configuracao, EightCallsAreHandledAtOnce) {
    using namespace std::chrono_literals;
    instalar("empresa1");
    ASSERT_EQ(esperarObjetos(kArmados), kArmados);
    exec(main_db(), "LOCK TABLES empresa WRITE");  // every company load waits here

    constexpr int kChamadas = 10;
    std::atomic<int> respondidas{0};
    std::vector<std::thread> chamadas;
    AoSair liberar{[&] {
        exec(main_db(), "UNLOCK TABLES");
        for (auto& t : chamadas)
            if (t.joinable()) t.join();
    }};
    for (int i = 0; i < kChamadas; ++i) {
        chamadas.emplace_back([&] {
            RespostaConsultarVencimentoCertificado resposta;
            auto r = consultarVencimento(cnpj("empresa1"), &resposta);
            if (r.status.ok() && !r.tem_erro && resposta.has_vencimento()) ++respondidas;
        });
    }
    // Eight in their service (out of the list, each with a replacement
    // armed) beside the armed objects; the other two are not taken.
    ASSERT_EQ(esperarObjetos(kArmados + 8), kArmados + 8);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server_->dispatcher()->callDataCount(), kArmados + 8);
    liberar.f();
    EXPECT_EQ(respondidas.load(), kChamadas);
    EXPECT_EQ(esperarObjetos(kArmados), kArmados);
}

// A client that gives up while its call is inside the service: the answer
// cannot be delivered (its Finish completes not ok), and the call object
// is freed all the same.
TEST_F(Configuracao, ACallAbandonedInItsServiceIsFreed) {
    using namespace std::chrono_literals;
    instalar("empresa1");
    ASSERT_EQ(esperarObjetos(kArmados), kArmados);
    exec(main_db(), "LOCK TABLES empresa WRITE");

    grpc::ClientContext contexto;
    cliente::prazo(contexto);
    grpc::Status status;
    std::thread chamada([&] {
        RequisicaoConsultarVencimentoCertificado requisicao;
        requisicao.set_cnpj(cnpj("empresa1"));
        RespostaConsultarVencimentoCertificado resposta;
        status = stub_->ConsultarVencimentoCertificado(&contexto, requisicao, &resposta);
    });
    AoSair liberar{[&] {
        exec(main_db(), "UNLOCK TABLES");
        if (chamada.joinable()) chamada.join();
    }};
    ASSERT_EQ(esperarObjetos(kArmados + 1), kArmados + 1);  // in its service
    contexto.TryCancel();
    chamada.join();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(server_->dispatcher()->callDataCount(), kArmados + 1);
    liberar.f();
    EXPECT_EQ(esperarObjetos(kArmados), kArmados);
    EXPECT_TRUE(cliente::chamar(*stub_, 7, cnpj("empresa1")).status.ok());
}

// A database failure inside a service reaches the client as an internal
// error that names its log record and nothing else.
TEST_F(Configuracao, DatabaseFailureIsAnInternalError) {
    instalar("empresa1");
    RespostaConsultarVencimentoCertificado resposta;
    const auto r = [&] {
        tovra::test::TabelaAusente sem(main_db(), "certificado");
        return consultarVencimento(cnpj("empresa1"), &resposta);
    }();
    ASSERT_TRUE(r.status.ok());
    ASSERT_TRUE(r.tem_erro);
    EXPECT_FALSE(resposta.has_vencimento());
    EXPECT_EQ(r.erro.codigo_geral(), 14);
    EXPECT_EQ(r.erro.mensagem(), "Ocorreu um erro interno");
    ASSERT_EQ(r.erro.argumentos().size(), 1u);
    const std::string& codigo = r.erro.argumentos().at("codigo_erro_interno");
    EXPECT_EQ(codigo.size(), 38u);
    EXPECT_EQ(codigo.front(), '{');
}

// A call whose service is still working when the server stops is answered
// before stop() returns; calls after that are refused by gRPC.
TEST_F(Configuracao, StopWaitsForTheCallInProgress) {
    using namespace std::chrono_literals;
    instalar("empresa1");
    ASSERT_EQ(esperarObjetos(kArmados), kArmados);  // the installation's object is gone
    exec(main_db(), "LOCK TABLES empresa WRITE");  // the service's company load waits here

    cliente::Resultado resultado;
    RespostaConsultarVencimentoCertificado resposta;
    std::thread chamada([&] { resultado = consultarVencimento(cnpj("empresa1"), &resposta); });
    AoSair liberar{[&] {
        exec(main_db(), "UNLOCK TABLES");
        if (chamada.joinable()) chamada.join();
    }};
    // In progress: taken out of the list, with a replacement armed.
    ASSERT_EQ(esperarObjetos(kArmados + 1), kArmados + 1);

    std::atomic<bool> parado{false};
    std::thread parada([&] {
        server_->stop();
        parado = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(parado.load());
    liberar.f();
    parada.join();

    ASSERT_TRUE(resultado.status.ok()) << resultado.status.error_message();
    EXPECT_FALSE(resultado.tem_erro) << resultado.erro.DebugString();
    EXPECT_TRUE(resposta.has_vencimento());
    EXPECT_EQ(server_->dispatcher()->callDataCount(), 0u);
    EXPECT_FALSE(cliente::chamar(*stub_, 7, cnpj("empresa1")).status.ok());
}

}  // namespace
