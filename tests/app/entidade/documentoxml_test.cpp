// The doce_xml store: generic writes and reads, pair readers, the combined
// save of an imported document, declaration stripping and element extraction.
#include "entidades.h"

#include "app/entidade/documentoeletronico.h"
#include "app/entidade/registro.h"
#include "app/xml.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace TOVRA::App::Entidade;
using tovra::app::modelo_nota;
using tovra::app::situacao_documento;
using tovra::test::TabelaAusente;
using TOVRA::Sql::Error;

namespace {

std::vector<std::uint8_t> b(const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); }

class DocumentoXmlTest : public tovra::test::EntidadeTest {
protected:
    void SetUp() override {
        EntidadeTest::SetUp();
        if (HasFatalFailure()) return;
        empresa_.emplace(nova_empresa());
    }
    DocumentoEletronico doc(const QString& chave = "K1", situacao_documento s = situacao_documento::autorizado) {
        DocumentoEletronico d(empresa_.value(), chave, modelo_nota::nfe, 1, 1, 1);
        d.setSituacao(s);
        d.setDataEmissao(QDateTime(QDate(2024, 3, 1), QTime(10, 0)));
        return d;
    }

private:
    lumo::core::v0::optional<Empresa> empresa_;
};

TEST_F(DocumentoXmlTest, SalvarXmlCriaALinhaSoComAsColunasDadas) {
    Error error;
    auto envio = b("<NFe/>"), resposta = b("<protNFe/>");
    const ColunaXml colunas[] = {{"xml_envio_autorizacao", &envio, nullptr, false},
                                 {"xml_resposta_autorizacao", &resposta, nullptr, false},
                                 {nullptr, nullptr, nullptr, false}};
    ASSERT_TRUE(DocumentoEletronico::salvarXml(xml_db(), doc(), colunas, error)) << describe(error);
    EXPECT_EQ(scalar(xml_db(), "SELECT CONCAT_WS('|', chave, xml_envio_autorizacao, xml_resposta_autorizacao, "
                               "IFNULL(xml_envio_cancelamento, 'null')) FROM doce_xml"),
              "K1|<NFe/>|<protNFe/>|null");

    std::vector<std::uint8_t> e2, r2;
    ASSERT_TRUE(DocumentoEletronico::carregarXmlAutorizacao(xml_db(), "K1", e2, r2, error));
    EXPECT_EQ(e2, envio);
    EXPECT_EQ(r2, resposta);
    // The cancellation pair of an existing row with NULL columns: true, empty bytes.
    EXPECT_TRUE(DocumentoEletronico::carregarXmlCancelamento(xml_db(), "K1", e2, r2, error));
    EXPECT_TRUE(e2.empty());
    EXPECT_FALSE(DocumentoEletronico::carregarXmlCancelamento(xml_db(), "nao existe", e2, r2, error));
    EXPECT_FALSE(error);
}

TEST_F(DocumentoXmlTest, SobrescreverDecideSobreValoresGuardados) {
    Error error;
    auto primeiro = b("primeiro"), segundo = b("segundo");
    const ColunaXml grava[] = {{"xml_envio_cartacorrecao", &primeiro, nullptr, false},
                               {"xml_resposta_cartacorrecao", &primeiro, nullptr, false},
                               {nullptr, nullptr, nullptr, false}};
    ASSERT_TRUE(DocumentoEletronico::salvarXml(xml_db(), doc(), grava, error));

    // Without sobrescrever a stored value stays; with it, it is replaced;
    // a null valor with sobrescrever writes NULL.
    const ColunaXml troca[] = {{"xml_envio_cartacorrecao", &segundo, nullptr, false},
                               {"xml_resposta_cartacorrecao", &segundo, nullptr, true},
                               {"xml_envio_autorizacao", &segundo, nullptr, false},
                               {nullptr, nullptr, nullptr, false}};
    ASSERT_TRUE(DocumentoEletronico::salvarXml(xml_db(), doc(), troca, error)) << describe(error);
    EXPECT_EQ(scalar(xml_db(), "SELECT CONCAT_WS('|', xml_envio_cartacorrecao, xml_resposta_cartacorrecao, "
                               "xml_envio_autorizacao) FROM doce_xml"),
              "primeiro|segundo|segundo");
    const ColunaXml anula[] = {{"xml_resposta_cartacorrecao", nullptr, nullptr, true}, {nullptr, nullptr, nullptr, false}};
    ASSERT_TRUE(DocumentoEletronico::salvarXml(xml_db(), doc(), anula, error));
    EXPECT_EQ(scalar(xml_db(), "SELECT xml_resposta_cartacorrecao FROM doce_xml"), "<NULL>");
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "1");
}

TEST_F(DocumentoXmlTest, ColunaDesconhecidaNuncaChegaAoSql) {
    Error error;
    auto v = b("x");
    const ColunaXml ruim[] = {{"xml_envio_autorizacao) VALUES ('x'); DROP TABLE doce_xml; --", &v, nullptr, true},
                              {nullptr, nullptr, nullptr, false}};
    EXPECT_FALSE(DocumentoEletronico::salvarXml(xml_db(), doc(), ruim, error));
    EXPECT_TRUE(error);
    lumo::core::v0::optional<std::vector<std::uint8_t>> destino;
    const ColunaXml leitura[] = {{"chave FROM doce_xml; --", nullptr, &destino, false}, {nullptr, nullptr, nullptr, false}};
    EXPECT_FALSE(DocumentoEletronico::carregarXml(xml_db(), doc(), leitura, error));
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "0");
}

TEST_F(DocumentoXmlTest, CarregarXmlPreencheSoOQueTemConteudo) {
    exec(xml_db(), "INSERT INTO doce_xml (chave, xml_envio_autorizacao, xml_resposta_autorizacao) VALUES ('K1', 'abc', '')");
    Error error;
    lumo::core::v0::optional<std::vector<std::uint8_t>> envio, resposta, cancel(b("antes"));
    const ColunaXml colunas[] = {{"xml_envio_autorizacao", nullptr, &envio, false},
                                 {"xml_resposta_autorizacao", nullptr, &resposta, false},
                                 {"xml_envio_cancelamento", nullptr, &cancel, false},
                                 {nullptr, nullptr, nullptr, false}};
    ASSERT_TRUE(DocumentoEletronico::carregarXml(xml_db(), doc(), colunas, error));
    EXPECT_EQ(envio.value(), b("abc"));
    EXPECT_FALSE(resposta);
    EXPECT_EQ(cancel.value(), b("antes"));

    lumo::core::v0::optional<std::vector<std::uint8_t>> nada;
    const ColunaXml outra[] = {{"xml_envio_autorizacao", nullptr, &nada, false}, {nullptr, nullptr, nullptr, false}};
    EXPECT_TRUE(DocumentoEletronico::carregarXml(xml_db(), doc("sem linha"), outra, error));
    EXPECT_FALSE(nada);
}

TEST_F(DocumentoXmlTest, PersistirComXmlGuardaAsFormasArmazenadas) {
    Error error;
    auto d = doc("K1", situacao_documento::autorizado);
    QByteArray envio("<?xml version=\"1.0\" encoding=\"UTF-8\"?><NFe><infNFe/></NFe>\n");
    QByteArray resposta("<nfeProc><NFe/><protNFe versao=\"4.00\"><infProt><nProt>1</nProt></infProt></protNFe></nfeProc>");
    QByteArray envioCanc("<evento/>"), respostaCanc("<retEvento/>");
    ASSERT_TRUE(DocumentoEletronico::persistirComXml(main_db(), d, xml_db(), envio, resposta, envioCanc, respostaCanc, error))
        << describe(error);
    EXPECT_NE(d.id(), 0u);
    EXPECT_EQ(envio, "<NFe><infNFe/></NFe>");
    EXPECT_EQ(resposta, "<protNFe versao=\"4.00\"><infProt><nProt>1</nProt></infProt></protNFe>");
    EXPECT_EQ(envioCanc, "<evento/>");  // untouched: the document is not cancelled
    EXPECT_EQ(scalar(xml_db(), "SELECT CONCAT_WS('|', xml_envio_autorizacao, xml_resposta_autorizacao, "
                               "IFNULL(xml_envio_cancelamento, 'null')) FROM doce_xml"),
              "<NFe><infNFe/></NFe>|" + QString(resposta) + "|null");

    // Stored again as cancelled: the cancellation pair joins the same row.
    d.setSituacao(situacao_documento::cancelado);
    QByteArray e2("<NFe/>"), r2("<protNFe/>"), ec("<?xml version=\"1.0\"?><envEvento/>\r\n"),
        rc("<retEnvEvento><retEvento Id=\"1\"/><retEvento Id=\"2\"/></retEnvEvento>");
    ASSERT_TRUE(DocumentoEletronico::persistirComXml(main_db(), d, xml_db(), e2, r2, ec, rc, error)) << describe(error);
    EXPECT_EQ(ec, "<envEvento/>");
    EXPECT_EQ(rc, "<retEvento Id=\"1\"/><retEvento Id=\"2\"/>");
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "1");
    EXPECT_EQ(scalar(xml_db(), "SELECT xml_envio_cancelamento FROM doce_xml"), "<envEvento/>");
    EXPECT_EQ(scalar(main_db(), "SELECT situacao FROM documento_eletronico"), "7");
}

TEST_F(DocumentoXmlTest, DocumentoArmazenadoSemLinhaDeXmlGanhaALinha) {
    Error error;
    auto d = doc();
    ASSERT_TRUE(d.persistir(main_db(), error));
    QByteArray e("<NFe/>"), r("<protNFe/>"), ec, rc;
    ASSERT_TRUE(DocumentoEletronico::persistirComXml(main_db(), d, xml_db(), e, r, ec, rc, error));
    EXPECT_EQ(scalar(xml_db(), "SELECT xml_envio_autorizacao FROM doce_xml WHERE chave = 'K1'"), "<NFe/>");
}

TEST_F(DocumentoXmlTest, XmlAntesDaLinha) {
    // A document row that cannot be written leaves its XML stored, never a
    // row without its XML.
    Error error;
    auto d = doc();
    QByteArray e("<NFe/>"), r("<protNFe/>"), ec, rc;
    {
        TabelaAusente sem(main_db(), "documento_eletronico");
        EXPECT_FALSE(DocumentoEletronico::persistirComXml(main_db(), d, xml_db(), e, r, ec, rc, error));
    }
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "1");

    // And an XML write that fails leaves no document row.
    auto d2 = doc("K2");
    {
        TabelaAusente sem(xml_db(), "doce_xml");
        EXPECT_FALSE(DocumentoEletronico::persistirComXml(main_db(), d2, xml_db(), e, r, ec, rc, error));
    }
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "0");
    EXPECT_EQ(d2.id(), 0u);
}

TEST_F(DocumentoXmlTest, EscritoresConcorrentesDeUmaLinhaNovaNaoPerdemNada) {
    // Each writer probes, finds no row and inserts; the losers of the insert
    // race must update the row instead of failing or losing their column.
    const char* colunas[] = {"xml_envio_autorizacao", "xml_resposta_autorizacao", "xml_envio_cancelamento",
                             "xml_resposta_cancelamento", "xml_envio_cartacorrecao", "xml_resposta_cartacorrecao"};
    for (int rodada = 0; rodada < 5; ++rodada) {
        const auto d = doc(QString("R%1").arg(rodada));
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (const char* coluna : colunas) {
            threads.emplace_back([&, coluna] {
                TOVRA::Sql::Database db;
                Error error;
                if (!db.connect(tovra::test::DatabasePair::instance().xml_url(), error)) return;
                const auto valor = b(coluna);
                const ColunaXml lista[] = {{coluna, &valor, nullptr, false}, {nullptr, nullptr, nullptr, false}};
                if (DocumentoEletronico::salvarXml(db, d, lista, error)) ++ok;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 6);
        EXPECT_EQ(scalar(xml_db(), QString("SELECT CONCAT_WS('|', xml_envio_autorizacao, xml_resposta_autorizacao, "
                                           "xml_envio_cancelamento, xml_resposta_cancelamento, xml_envio_cartacorrecao, "
                                           "xml_resposta_cartacorrecao) FROM doce_xml WHERE chave = 'R%1'")
                                       .arg(rodada)),
                  "xml_envio_autorizacao|xml_resposta_autorizacao|xml_envio_cancelamento|xml_resposta_cancelamento|"
                  "xml_envio_cartacorrecao|xml_resposta_cartacorrecao");
    }
}

TEST(CorridaPerdida, SoOsErrosDeQuemPerdeuUmaCorrida) {
    const struct {
        const char* codigo;
        bool corrida;
    } casos[] = {{"1062", true}, {"1213", true}, {"1205", true}, {"1146", false}, {"2006", false}, {"", false}};
    for (const auto& c : casos) {
        Error error;
        error.set(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::query_failed),
                  TOVRA::Sql::DriverError(c.codigo, "x", "HY000"));
        EXPECT_EQ(TOVRA::App::Entidade::registro::corrida_perdida(error), c.corrida) << c.codigo;
    }
    EXPECT_FALSE(TOVRA::App::Entidade::registro::corrida_perdida(Error()));
}

TEST_F(DocumentoXmlTest, MontarXmlDistribuicaoDevolveAFalhaDeUmaLeituraAnterior) {
    // The authorization read fails, the two event reads after it succeed:
    // the caller still sees the failure.
    exec(xml_db(), "INSERT INTO doce_xml (chave) VALUES ('K1')");
    exec(xml_db(), "ALTER TABLE doce_xml CHANGE xml_envio_autorizacao envio_fora LONGBLOB NULL");
    Error error;
    const auto xmls = DocumentoEletronico::montarXmlDistribuicao(xml_db(), "K1", error);
    exec(xml_db(), "ALTER TABLE doce_xml CHANGE envio_fora xml_envio_autorizacao LONGBLOB NULL");
    EXPECT_TRUE(error);
    EXPECT_TRUE(xmls.autorizacao.empty());
    EXPECT_TRUE(xmls.cancelamento.empty());

    // Nothing failed: the Error is clear.
    DocumentoEletronico::montarXmlDistribuicao(xml_db(), "K1", error);
    EXPECT_FALSE(error) << describe(error);
}

TEST(RemoverDeclaracaoXml, Casos) {
    const struct {
        QByteArray entrada, saida;
    } casos[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>\r\n", "<a/>"},
        {"<?xml version=\"1.0\"?><a/>\n", "<a/>"},
        {"<a/>\n", "<a/>"},
        {"<a/>\n\n", "<a/>\n"},
        {" <?xml version=\"1.0\"?><a/>", " <?xml version=\"1.0\"?><a/>"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>"},
        {"", ""},
    };
    for (const auto& c : casos) {
        QByteArray x = c.entrada;
        removerDeclaracaoXml(x);
        EXPECT_EQ(x, c.saida) << c.entrada.toStdString();
    }
}

TEST(ExtrairElementos, Casos) {
    using tovra::app::xml::extrair_elementos;
    const struct {
        const char* nome;
        QByteArray xml, extraido;
        QString elemento = QStringLiteral("protNFe");
    } casos[] = {
        {"each one in order", "<r><protNFe a=\"1\"><x>t</x></protNFe><protNFe/></r>",
         "<protNFe a=\"1\"><x>t</x></protNFe><protNFe/>"},
        {"its own declaration is kept as it is",
         "<r xmlns=\"http://www.portalfiscal.inf.br/nfe\"><protNFe xmlns=\"urn:x\"/></r>",
         "<protNFe xmlns=\"urn:x\"/>"},
        {"a prefixed name does not match", "<r><p:protNFe xmlns:p=\"urn:x\"/></r>", ""},
        {"not XML", "isto não é xml", ""},
        {"none", "<r/>", ""},
        {"the default namespace it inherits is declared",
         "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe><infNFe "
         "Id=\"a\"/></NFe></nfeProc>",
         "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe Id=\"a\"/></NFe>", QStringLiteral("NFe")},
        {"the nearest declaration", "<r xmlns=\"urn:a\"><s xmlns=\"urn:b\"><protNFe/></s></r>",
         "<protNFe xmlns=\"urn:b\"/>"},
        {"an undeclared default stays undeclared", "<r xmlns=\"urn:a\"><s xmlns=\"\"><protNFe/></s></r>", "<protNFe/>"},
        {"a prefix used inside, not one left unused",
         "<r xmlns:q=\"urn:q\" xmlns:p=\"urn:p\"><protNFe p:a=\"1\"><p:x/></protNFe></r>",
         "<protNFe xmlns:p=\"urn:p\" p:a=\"1\"><p:x/></protNFe>"},
    };
    for (const auto& c : casos) EXPECT_EQ(extrair_elementos(c.xml, c.elemento), c.extraido) << c.nome;
}

}  // namespace
