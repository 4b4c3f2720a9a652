// The configuration requests (5, 8, 9, 10, 11, 23, 24, 25, 70) against a
// running daemon: what each changes or reports, and its failure reply.

#include "daemonbrisel.h"

#include "support/pki.h"

namespace brisel_daemon {
namespace {

constexpr const char* kDesconhecido = "11444777000242";
const QString kNaoCadastrada = QString::fromUtf8("A empresa não está cadastrada no servidor");

class ConfiguracaoTest : public DaemonBriselTest {
protected:
    QString configuracao(const char* coluna) {
        return linha(QString("SELECT %1 FROM configuracao WHERE idempresa = 1").arg(coluna));
    }
};

TEST_F(ConfiguracaoTest, EmissionModeAndEnvironmentOutOfRangeAreKeptAndAnsweredZero) {
    struct Caso {
        const char* nome;
        std::uint32_t modo, ambiente;
        const char* modoGuardado;      // stored code: mode + 1
        const char* ambienteGuardado;  // 1 produção, 2 homologação
    } casos[] = {
        {"mode 3, produção", 3, 1, "4", "1"},
        {"mode 7 and environment 2 change nothing", 7, 2, "4", "1"},
        {"mode 0, homologação", 0, 0, "1", "2"},
    };
    for (const auto& c : casos) {
        auto m = resposta<msg::RespostaAlteracaoModoEmissao>(msg::RequisicaoAlteracaoModoEmissao{cnpj(kCnpj), c.modo});
        EXPECT_EQ(m.status, 0) << c.nome;
        EXPECT_EQ(m.mensagem, "") << c.nome;
        auto a = resposta<msg::RespostaMudancaAmbiente>(msg::RequisicaoMudancaAmbiente{cnpj(kCnpj), c.ambiente});
        EXPECT_EQ(a.status, 0) << c.nome;
        EXPECT_EQ(configuracao("modo_emissao"), c.modoGuardado) << c.nome;
        EXPECT_EQ(configuracao("ambiente"), c.ambienteGuardado) << c.nome;
    }
}

TEST_F(ConfiguracaoTest, GeneralSettingsRefuseALayoutVersionBeyondOne) {
    using R = msg::RespostaAlteraConfiguracaoGeral;
    auto r = resposta<R>(msg::RequisicaoAlteraConfiguracaoGeral{cnpj(kCnpj), 1, -3});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(configuracao("fuso_horario"), "-3");
    EXPECT_EQ(configuracao("versao_documento"), "2");

    // Refused before the service: nothing changes, not even the time zone.
    r = resposta<R>(msg::RequisicaoAlteraConfiguracaoGeral{cnpj(kCnpj), 2, 5});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.mensagem, "Algum(ns) dos argumentos informados não é valido");
    EXPECT_EQ(configuracao("fuso_horario"), "-3");

    r = resposta<R>(msg::RequisicaoAlteraConfiguracaoGeral{cnpj(kDesconhecido), 1, 0});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(QString::fromStdString(r.mensagem), kNaoCadastrada);

    auto v = resposta<msg::RespostaObterVersaoLayoutConcluido>(msg::RequisicaoObterVersaoLayout{cnpj(kCnpj)});
    EXPECT_EQ(v.versaoLayout, 1u);
    auto f = resposta<msg::RespostaObterVersaoLayout>(msg::RequisicaoObterVersaoLayout{cnpj(kDesconhecido)});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(QString::fromStdString(f.mensagem), kNaoCadastrada);
}

TEST_F(ConfiguracaoTest, CompanyInformationKeepsTheStateWhenNoneIsGiven) {
    using R = msg::RespostaAlteraInformacoesEmpresa;
    msg::RequisicaoAlteraInformacoesEmpresa q;
    q.informacoes = {cnpj(kCnpj), QString::fromUtf8("Padaria São João"), QString(), {}};
    EXPECT_EQ(resposta<R>(q).status, 0);
    EXPECT_EQ(linha("SELECT uf FROM empresa WHERE id = 1"), "SP");
    EXPECT_EQ(linha("SELECT email FROM empresa WHERE id = 1"), "");
    EXPECT_EQ(linha("SELECT razao_social FROM empresa WHERE id = 1"), QString::fromUtf8("Padaria São João"));
    q.informacoes.uf = QString("RJ");
    EXPECT_EQ(resposta<R>(q).status, 0);
    EXPECT_EQ(linha("SELECT uf FROM empresa WHERE id = 1"), "RJ");
    q.informacoes.cnpj = cnpj(kDesconhecido);
    auto f = resposta<R>(q);
    EXPECT_EQ(f.status, 3);
    EXPECT_EQ(QString::fromStdString(f.mensagem), kNaoCadastrada);
}

TEST_F(ConfiguracaoTest, StandbyOpensAWindowPerService) {
    using R = msg::RespostaConfiguracaoStandBy;
    EXPECT_EQ(resposta<R>(msg::RequisicaoConfiguracaoStandBy{cnpj(kCnpj), 30}).status, 0);
    EXPECT_EQ(linha("SELECT COUNT(*) FROM standby WHERE idempresa = 1"), "7");
    auto f = resposta<R>(msg::RequisicaoConfiguracaoStandBy{cnpj(kDesconhecido), 30});
    EXPECT_EQ(f.status, 3);
    EXPECT_EQ(QString::fromStdString(f.mensagem), kNaoCadastrada);
}

TEST_F(ConfiguracaoTest, InstallationCertificateAndItsExpiry) {
    const auto& pki = tovra::test::test_pki();
    const auto& e2 = pki.empresa("empresa2");
    const auto p12 = tovra::test::read_file_bytes(e2.p12);
    msg::RequisicaoIniciarNovaInstalacao q;
    q.cnpj = cnpj(e2.cnpj.c_str());
    q.razaoSocial = "Mercado";
    q.uf = "MG";
    q.fusoHorario = -3;
    q.senha = QString::fromStdString(e2.password);
    q.dadosPkcs12 = {p12.begin(), p12.end()};
    q.codigoGrupo = 9;
    q.nomeGrupo = "Grupo 9";
    q.tokenGrupo = "t";

    using Inst = msg::RespostaIniciarNovaInstalacao;
    auto r = resposta<Inst>(q);
    EXPECT_EQ(r.status, 0) << r.mensagem.toStdString();
    EXPECT_TRUE(r.mensagem.isEmpty());
    EXPECT_EQ(linha(QString("SELECT COALESCE(email, 'null') FROM empresa WHERE cnpj = '%1'").arg(e2.cnpj.c_str())),
              "");
    r = resposta<Inst>(q);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.mensagem, QString::fromUtf8("A empresa já está cadastrada"));
    q.cnpj = cnpj(pki.empresa("legado").cnpj.c_str());
    q.uf = "";
    r = resposta<Inst>(q);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.mensagem, QString::fromUtf8("Algum(ns) dos argumentos informados não é valido"));

    // Its certificate's expiry; the same container again with a wrong password.
    using Venc = msg::RespostaConsultaVencimentoCertificadoConcluido;
    auto v = resposta<Venc>(msg::RequisicaoConsultaVencimentoCertificado{cnpj(e2.cnpj.c_str())});
    EXPECT_TRUE(v.dataVencimento.isValid());
    EXPECT_GT(v.dataVencimento, QDate::currentDate());
    auto fv = resposta<msg::RespostaConsultaVencimentoCertificado>(
        msg::RequisicaoConsultaVencimentoCertificado{cnpj(kDesconhecido)});
    EXPECT_EQ(fv.status, 2);
    EXPECT_EQ(fv.mensagem, kNaoCadastrada);

    using Cert = msg::RespostaAtualizaCertificado;
    msg::RequisicaoAtualizaCertificado c{cnpj(e2.cnpj.c_str()), 0, QString::fromStdString(pki.wrong_password),
                                         q.dadosPkcs12};
    auto rc = resposta<Cert>(c);
    EXPECT_EQ(rc.status, 5);
    EXPECT_FALSE(rc.mensagem.empty());
    c.senha = QString::fromStdString(e2.password);
    EXPECT_EQ(resposta<Cert>(c).status, 0);
    c.cnpj = cnpj(kDesconhecido);
    EXPECT_EQ(resposta<Cert>(c).status, 5);
}

}  // namespace
}  // namespace brisel_daemon
