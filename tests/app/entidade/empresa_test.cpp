// Schema version, groups, companies with their configuration, certificates.
#include "entidades.h"

#include "app/entidade/certificado.h"
#include "app/entidade/metainformacoes.h"

using namespace TOVRA::App::Entidade;
using tovra::test::cnpj_de;
using tovra::test::TabelaAusente;
using TOVRA::Sql::Error;

namespace {

class EmpresaTest : public tovra::test::EntidadeTest {};

TEST_F(EmpresaTest, MetaInformacoes) {
    Error error;
    auto meta = MetaInformacoes::carregar(main_db(), error);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->versaoBd(), 9u);

    exec(main_db(), "DELETE FROM meta_informacoes");
    EXPECT_FALSE(MetaInformacoes::carregar(main_db(), error));
    EXPECT_FALSE(error);

    exec(main_db(), "ALTER TABLE meta_informacoes MODIFY versao_bd VARCHAR(10)");
    exec(main_db(), "INSERT INTO meta_informacoes VALUES ('oito')");
    meta = MetaInformacoes::carregar(main_db(), error);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->versaoBd(), 0u);
    exec(main_db(), "DELETE FROM meta_informacoes");
    exec(main_db(), "ALTER TABLE meta_informacoes MODIFY versao_bd BIGINT UNSIGNED NOT NULL");

    TabelaAusente sem(main_db(), "meta_informacoes");
    EXPECT_FALSE(MetaInformacoes::carregar(main_db(), error));
    EXPECT_TRUE(error);
}

TEST_F(EmpresaTest, GrupoTokenCodigoEAtualizacao) {
    Error error;
    Grupo g(42, "Grupo 'A'");
    ASSERT_TRUE(Grupo::persistir(g, main_db(), error));
    EXPECT_NE(g.id(), 0u);
    EXPECT_EQ(scalar(main_db(), "SELECT token FROM grupo"), "<NULL>");
    auto lido = Grupo::carregarPorCodigo(main_db(), 42, error);
    ASSERT_TRUE(lido);
    EXPECT_EQ(lido->nome(), "Grupo 'A'");
    EXPECT_FALSE(lido->token());

    lido->setToken(QString());
    lido->setCodigo(43);
    ASSERT_TRUE(Grupo::persistir(lido.value(), main_db(), error));
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM grupo"), "1");
    auto mudado = Grupo::carregarPorCodigo(main_db(), 43, error);
    ASSERT_TRUE(mudado);
    ASSERT_TRUE(mudado->token());  // an empty text is a present, empty token
    EXPECT_TRUE(mudado->token()->isEmpty());

    EXPECT_FALSE(Grupo::carregarPorCodigo(main_db(), 42, error));
    EXPECT_FALSE(error);

    // The unique code closes the check-then-insert race of two installations.
    Grupo outro(43, "Outro");
    EXPECT_FALSE(Grupo::persistir(outro, main_db(), error));
    EXPECT_EQ(outro.id(), 0u);

    // An update of a row that is gone is a failure, not a success.
    exec(main_db(), "DELETE FROM grupo");
    EXPECT_FALSE(Grupo::persistir(mudado.value(), main_db(), error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::row_not_found);
}

TEST_F(EmpresaTest, NovaEmpresaGravaAsDuasTabelasComCodigos) {
    Empresa e = nova_empresa();
    e.setModoEmissao(tovra::app::modo_emissao::svc_rs);
    e.setAmbiente(tovra::app::ambiente::producao);
    e.setEmail(QString("fiscal@example.com"));
    Error error;
    ASSERT_TRUE(Empresa::persistir(e, main_db(), error));
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(modo_emissao, ',', versao_documento, ',', ambiente, ',', fuso_horario) "
                                "FROM configuracao"),
              "7,2,1,-3");
    EXPECT_TRUE(e.dataAlteracao().isValid());

    auto lida = Empresa::carregar(main_db(), e.cnpj(), error);
    ASSERT_TRUE(lida) << describe(error);
    EXPECT_EQ(lida->id(), e.id());
    EXPECT_EQ(lida->cnpj(), e.cnpj());
    EXPECT_EQ(lida->modoEmissao(), tovra::app::modo_emissao::svc_rs);
    EXPECT_EQ(lida->versaoDocumento(), tovra::app::versao_documento::v4_00);
    EXPECT_EQ(lida->ambiente(), tovra::app::ambiente::producao);
    EXPECT_EQ(lida->fusoHorario(), -3);
    EXPECT_EQ(lida->uf(), "SP");
    EXPECT_EQ(lida->email().value(), "fiscal@example.com");
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM configuracao"), "1");

    // Homologação is stored as 2; no e-mail as an empty text, which loads as none.
    lida->setAmbiente(tovra::app::ambiente::homologacao);
    lida->setEmail({});
    ASSERT_TRUE(Empresa::persistir(lida.value(), main_db(), error));
    EXPECT_EQ(scalar(main_db(), "SELECT ambiente FROM configuracao"), "2");
    EXPECT_EQ(scalar(main_db(), "SELECT email FROM empresa"), "");
    EXPECT_FALSE(Empresa::carregar(main_db(), e.cnpj(), error)->email());
    exec(main_db(), "UPDATE empresa SET email = NULL");
    EXPECT_FALSE(Empresa::carregar(main_db(), e.cnpj(), error)->email());
}

TEST_F(EmpresaTest, EmpresaAusenteOuSemConfiguracao) {
    Error error;
    EXPECT_FALSE(Empresa::carregar(main_db(), cnpj_de(999999990001ull), error));
    EXPECT_FALSE(error);
    Empresa e = nova_empresa();
    exec(main_db(), "DELETE FROM configuracao");
    EXPECT_FALSE(Empresa::carregar(main_db(), e.cnpj(), error));
    EXPECT_FALSE(error);
}

TEST_F(EmpresaTest, CodigoArmazenadoForaDaFaixaEhErroDaLinha) {
    Empresa e = nova_empresa();
    const char* casos[] = {"UPDATE configuracao SET modo_emissao = 9", "UPDATE configuracao SET modo_emissao = 0",
                           "UPDATE configuracao SET versao_documento = 3", "UPDATE configuracao SET ambiente = 0"};
    for (const char* sql : casos) {
        SCOPED_TRACE(sql);
        exec(main_db(), "UPDATE configuracao SET modo_emissao = 1, versao_documento = 1, ambiente = 1");
        exec(main_db(), sql);
        Error error;
        EXPECT_FALSE(Empresa::carregar(main_db(), e.cnpj(), error));
        EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::invalid_value);
    }
}

TEST_F(EmpresaTest, FalhaNoMeioDaTransacaoDesfazTudo) {
    Error error;
    Grupo g(1, "G");
    ASSERT_TRUE(Grupo::persistir(g, main_db(), error));
    Empresa e(g, cnpj_de(112223330001ull));
    e.setUf("SP");
    e.setModoEmissao(tovra::app::modo_emissao::normal);
    e.setVersaoDocumento(tovra::app::versao_documento::v3_10);
    e.setAmbiente(tovra::app::ambiente::homologacao);
    // The configuration INSERT fails after the company INSERT succeeded.
    {
        TabelaAusente sem(main_db(), "configuracao");
        EXPECT_FALSE(Empresa::persistir(e, main_db(), error));
        EXPECT_TRUE(error);
        EXPECT_EQ(e.id(), 0u);
    }
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM empresa"), "0");
    ASSERT_TRUE(Empresa::persistir(e, main_db(), error)) << describe(error);
    EXPECT_NE(e.id(), 0u);

    // A second company with the same CNPJ is refused by the unique key, and
    // the record keeps its ids.
    Empresa dup(g, e.cnpj());
    dup.setModoEmissao(tovra::app::modo_emissao::normal);
    EXPECT_FALSE(Empresa::persistir(dup, main_db(), error));
    EXPECT_EQ(dup.id(), 0u);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM empresa"), "1");
}

TEST_F(EmpresaTest, AtualizacaoNaoMudaCnpjNemGrupo) {
    Empresa e = nova_empresa();
    Error error;
    Grupo outro(99, "Outro");
    ASSERT_TRUE(Grupo::persistir(outro, main_db(), error));
    auto lida = Empresa::carregar(main_db(), e.cnpj(), error);
    Empresa copia = lida.value();
    copia.setRazaoSocial("Nova Razão");
    ASSERT_TRUE(Empresa::persistir(copia, main_db(), error));
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(cnpj, '|', idgrupo, '|', razao_social) FROM empresa"),
              QString::fromStdString(e.cnpj().to_string()) + "|" + QString::number(e.idGrupo()) + "|Nova Razão");
}

TEST_F(EmpresaTest, CarregarInformacoesComTextosPerigosos) {
    Empresa a = nova_empresa(112223330001ull);
    Empresa b = nova_empresa(445556660001ull);
    exec(main_db(), "UPDATE empresa SET email = NULL WHERE id = " + QString::number(b.id()));
    Error error;
    const QString ca = QString::fromStdString(a.cnpj().to_string());
    const QString cb = QString::fromStdString(b.cnpj().to_string());
    auto infos = Empresa::carregarInformacoes(main_db(), {ca, "x' OR '1'='1", "\\'", cb, ca}, error);
    ASSERT_FALSE(error) << describe(error);
    ASSERT_EQ(infos.size(), 2u);
    for (const auto& info : infos) {
        EXPECT_TRUE(info.cnpj == a.cnpj() || info.cnpj == b.cnpj());
        EXPECT_EQ(info.razaoSocial, "Empresa Teste");
        EXPECT_FALSE(info.uf);
    }
    EXPECT_TRUE(Empresa::carregarInformacoes(main_db(), {}, error).empty());
    EXPECT_TRUE(Empresa::carregarInformacoes(main_db(), {"' OR 1=1 -- "}, error).empty());
}

TEST_F(EmpresaTest, Certificado) {
    Empresa e = nova_empresa();
    Error error;
    EXPECT_FALSE(Certificado::carregar(main_db(), e, error));
    EXPECT_FALSE(error);

    Certificado c(e);
    c.setSenha("sénha,\"'\\");
    std::string bytes("\x30\x82\x00\xff", 4);
    c.setDadosPkcs12(lumo::core::v0::byte_array(std::string_view(bytes)));
    ASSERT_TRUE(Certificado::persistir(c, main_db(), error));
    EXPECT_NE(c.id(), 0u);
    auto lido = Certificado::carregar(main_db(), e, error);
    ASSERT_TRUE(lido);
    EXPECT_EQ(lido->senha(), "sénha,\"'\\");
    EXPECT_EQ(lido->dadosPkcs12().to_string(), bytes);
    EXPECT_EQ(lido->idEmpresa(), e.id());

    lido->setSenha("nova");
    ASSERT_TRUE(Certificado::persistir(lido.value(), main_db(), error));
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM certificado"), "1");
    EXPECT_EQ(scalar(main_db(), "SELECT senha FROM certificado"), "nova");

    // One certificate per company.
    Certificado segundo(e);
    EXPECT_FALSE(Certificado::persistir(segundo, main_db(), error));
    EXPECT_EQ(segundo.id(), 0u);

    exec(main_db(), "UPDATE certificado SET dados_pkcs12 = NULL");
    EXPECT_TRUE(Certificado::carregar(main_db(), e, error)->dadosPkcs12().empty());

    exec(main_db(), "DELETE FROM certificado");
    EXPECT_FALSE(Certificado::atualizar(main_db(), lido.value(), error));
    EXPECT_EQ(error.condition(), TOVRA::Sql::Errc::row_not_found);
}

}  // namespace
