// The certificate update and expiry query services, with the certificate
// cache they feed.
#include <QFile>

#include "apoio.h"
#include "app/authenticator.h"
#include "app/servico/atualizarcertificado.h"
#include "app/servico/consultarvencimentocertificado.h"
#include "support/paths.h"

namespace tovra::test::companies {
namespace {

using lumo::core::v0::result::stack;
using lumo::log::v0::level;
using tovra::app::authenticator;
namespace servico = tovra::app::servico;

// Must be the number of the test PKI's empresa1: the tests register that company by name and then
// address it by this constant.
const std::string cnpj1 = "11222333000181";
// The log category of each service; the tests read the records of one without mixing in those of
// the other.
const std::string atualizar_cat = "tovra.servico.atualizarcertificado";
const std::string consultar_cat = "tovra.servico.consultarvencimentocertificado";

class CertificadoTest : public CompaniesTest {
protected:
    // No trusted CA files; bundles in a folder of this test binary.
    static void SetUpTestSuite() {
        // Set once for the suite, before a test asks for a certificate. With an empty
        // configuration folder, the CA bundle depends only on the company's own container.
        qputenv("TOVRA_CONFIG_DIR", QByteArray::fromStdString(make_temp_dir("tovra-cert-config")));
        qputenv("TMPDIR", QByteArray::fromStdString(make_temp_dir("tovra-cert-tmp")));
    }
    // Sends the container of one PKI company as the new certificate of another. An empty senha
    // means the container's own password, so this helper cannot send an empty one.
    static stack atualizar(const std::string& cnpj, const std::string& nome_pki, const std::string& senha = {}) {
        const auto& c = test_pki().empresa(nome_pki);
        stack s;
        servico::atualizar_certificado(
            {cnpj_de(cnpj), QString::fromStdString(senha.empty() ? c.password : senha), read_file_bytes(c.p12)}, s);
        return s;
    }
    // A fingerprint of password and container together, so a change to either is noticed. HEX
    // turns the binary container into text before it is joined. There is no WHERE, so it relies on
    // the table holding a single row.
    QString guardado() { return linha("SELECT MD5(CONCAT(senha, HEX(dados_pkcs12))) FROM certificado"); }
};

TEST_F(CertificadoTest, AtualizacaoTrocaOCertificadoERecarregaOCache) {
    const auto empresa = cadastrar_pki("empresa1");
    stack s0;
    // Loads the certificate before the update, so that the cache has an entry the update must
    // replace.
    const auto antigo = authenticator::instance().get_certificado(empresa, s0);
    ASSERT_TRUE(antigo);
    const QString bundle = QString::fromStdString(antigo->copy_arquivo_ca());
    QFile f(bundle);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Read before the update because the new certificate is written to the same path, after which
    // the old content is gone.
    const QByteArray conteudo_antigo = f.readAll();
    f.close();

    const auto s = atualizar(cnpj1, "empresa2");
    ASSERT_TRUE(s.has_succeeded()) << ::testing::PrintToString(itens(s));
    EXPECT_EQ(textos(atualizar_cat, level::information), std::vector<std::string>{"Certificado atualizado com sucesso."});
    EXPECT_TRUE(textos(atualizar_cat, level::error).empty());

    // The holder of the old entry keeps it; the next call loads the new certificate into the same bundle path.
    EXPECT_NE(antigo->copy_pkcs12().get_certificate().get_common_name().find(test_pki().empresa("empresa1").cnpj),
              std::string::npos);
    stack s1;
    // A different pointer alone would not prove the exchange, so the common name is checked too:
    // it must carry the number of empresa2.
    const auto novo = authenticator::instance().get_certificado(empresa, s1);
    ASSERT_TRUE(novo);
    EXPECT_NE(novo, antigo);
    EXPECT_NE(novo->copy_pkcs12().get_certificate().get_common_name().find(test_pki().empresa("empresa2").cnpj),
              std::string::npos);
    EXPECT_EQ(QString::fromStdString(novo->copy_arquivo_ca()), bundle);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_NE(f.readAll(), conteudo_antigo);  // empresa2's container carries no CA
}

// The update does not look at the validity period. An expired certificate is stored, and the
// refusal comes only when the authenticator is asked for it.
TEST_F(CertificadoTest, CertificadoVencidoEhGuardadoEFalhaNoUso) {
    const auto empresa = cadastrar_pki("empresa1");
    ASSERT_TRUE(atualizar(cnpj1, "expirado").has_succeeded());
    stack s;
    EXPECT_FALSE(authenticator::instance().get_certificado(empresa, s));
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-authenticator:2"});
}

TEST_F(CertificadoTest, FalhasDaAtualizacaoNaoMudamNada) {
    const auto& pki = test_pki();
    // Registered only for the first case; the table still holds one certificate row, as guardado
    // requires.
    cadastrar("12345678000195");  // a company without a certificate row
    const auto empresa = cadastrar_pki("empresa1");
    stack s0;
    // The cached entry is kept to show later that a failed update leaves the cache alone as well
    // as the table.
    const auto entrada = authenticator::instance().get_certificado(empresa, s0);
    const QString antes = guardado();

    struct Caso {
        const char* caso;
        // The call is deferred so that a fault set up in a case exists only while that call runs
        // and is gone when the checks query the same table.
        std::function<stack()> chamar;
        std::vector<std::string> itens;
        std::vector<std::string> erros;
    };
    // Items are listed newest first, so the authenticator's item stands before the cryptography
    // item that caused it. The log texts run the other way: the cause, then the general failure
    // line.
    const std::vector<Caso> casos = {
        {"empresa sem certificado", [] { return atualizar("12345678000195", "empresa2"); },
         {"tovra-app-authenticator:1"},
         {"Certificado da empresa 12345678000195 não encontrado.", "Falha ao atualizar certificado."}},
        {"senha errada", [&] { return atualizar(cnpj1, "empresa2", pki.wrong_password); },
         {"tovra-app-authenticator:3", "lumo-cryptography-certificate:2"},
         {"Erro ao carregar certificado da empresa 11222333000181", "Falha ao atualizar certificado."}},
        {"bytes que não são PKCS#12",
         [&] {
             stack s;
             servico::atualizar_certificado({cnpj_de(cnpj1), "x", read_file_bytes(pki.garbage_p12)}, s);
             return s;
         },
         {"tovra-app-authenticator:3", "lumo-cryptography-certificate:1"},
         {"Erro ao carregar certificado da empresa 11222333000181", "Falha ao atualizar certificado."}},
        {"falha ao gravar",
         [&] {
             // Only UPDATE fails, so the existing row can still be read and the error comes from
             // the write itself.
             FalhaNaTabela falha(main_db(), "certificado", "UPDATE");
             return atualizar(cnpj1, "empresa2");
         },
         {"tovra-app-geral:1"}, {"Falha ao persistir certificado no servidor", "Falha ao atualizar certificado."}},
        {"falha ao ler o certificado",
         [&] {
             TabelaAusente sem(main_db(), "certificado");
             return atualizar(cnpj1, "empresa2");
         },
         {"tovra-app-geral:1"},
         {"Falha ao carregar o certificado da empresa 11222333000181", "Falha ao atualizar certificado."}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        lumo::log::v0::clear_memory_records();
        const auto s = c.chamar();
        EXPECT_EQ(itens(s), c.itens);
        EXPECT_EQ(textos(atualizar_cat, level::error), c.erros);
        EXPECT_TRUE(textos(atualizar_cat, level::information).empty());
        EXPECT_EQ(guardado(), antes);
        EXPECT_EQ(linha("SELECT COUNT(*) FROM certificado"), "1");
        stack s1;
        // The same pointer must come back: an entry dropped and loaded again would have equal
        // content but another address.
        EXPECT_EQ(authenticator::instance().get_certificado(empresa, s1), entrada);
    }
}

TEST_F(CertificadoTest, VencimentoEhADataDoFimDaValidade) {
    // Every company of the test PKI, valid, expired or not yet valid alike.
    for (const auto& c : test_pki().companies) {
        SCOPED_TRACE(c.name);
        std::string why;
        // Emptied for each company, so that the query has only the certificate registered in this
        // round to find.
        ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
        lumo::log::v0::clear_memory_records();
        cadastrar_pki(c.name);
        stack s;
        const QDate data = servico::consultar_vencimento_certificado({cnpj_de(c.cnpj)}, s);
        EXPECT_TRUE(s.has_succeeded());
        // The not-after of the certificate alone, read independently.
        stack t;
        // The expected date comes from the separate PEM file, not from the container stored in the
        // database, so the check does not repeat the path the service takes.
        const auto bytes = read_file_bytes(c.cert_pem);
        const auto cert = lumo::cryptography::v0::x509_certificate::from_byte_array(
            lumo::core::v0::byte_array(bytes.data(), bytes.size()), lumo::cryptography::v0::encoding::pem, t);
        const auto fim = cert.get_not_after().get_date();
        EXPECT_EQ(data, QDate(fim.get_year(), static_cast<int>(fim.get_month()), static_cast<int>(fim.get_day())));
        EXPECT_EQ(textos(consultar_cat, level::information),
                  std::vector<std::string>{"Serviço finalizado com sucesso: " + c.cnpj});
    }
    // 2021-01-01T00:00:00Z: the day itself, the time dropped.
    std::string why;
    ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
    cadastrar_pki("expirado");
    stack s;
    // A fixed date guards against an error shared by both readings above. The validity ends at
    // midnight UTC, so a shift to a zone behind UTC would give 2020-12-31.
    EXPECT_EQ(servico::consultar_vencimento_certificado({cnpj_de(test_pki().empresa("expirado").cnpj)}, s),
              QDate(2021, 1, 1));
}

TEST_F(CertificadoTest, FalhasDaConsultaDeVencimento) {
    const auto& e1 = test_pki().empresa("empresa1");
    struct Caso {
        const char* caso;
        std::function<void()> preparar;
        std::vector<std::string> itens;
        std::string erro;
    };
    // The wrong stored password leaves only the cryptography item here, whereas the update service
    // puts an authenticator item on top of it.
    const std::vector<Caso> casos = {
        {"sem certificado", [&] { cadastrar(cnpj1); }, {"tovra-app-authenticator:1"},
         "Certificado da empresa 11222333000181 não encontrado."},
        {"senha guardada errada", [&] { cadastrar(cnpj1, "SP", read_file_bytes(e1.p12), "errada"); },
         {"lumo-cryptography-certificate:2"}, "Falha ao processar certificado da empresa 11222333000181"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        std::string why;
        ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
        lumo::log::v0::clear_memory_records();
        // Runs after the tables are emptied, since each case registers the same company again.
        c.preparar();
        stack s;
        // The service returns a date, so failure shows as an invalid QDate; the reason is found
        // only in the stack and the log.
        EXPECT_FALSE(servico::consultar_vencimento_certificado({cnpj_de(cnpj1)}, s).isValid());
        EXPECT_EQ(itens(s), c.itens);
        EXPECT_EQ(textos(consultar_cat, level::error), std::vector<std::string>{c.erro});
    }
    lumo::log::v0::clear_memory_records();
    // Kept for the end because the table stays absent until the test returns. A table that cannot
    // be read gives the general item, not the "not found" of a company without a certificate.
    TabelaAusente sem(main_db(), "certificado");
    stack s;
    EXPECT_FALSE(servico::consultar_vencimento_certificado({cnpj_de(cnpj1)}, s).isValid());
    EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
    EXPECT_EQ(textos(consultar_cat, level::error),
              std::vector<std::string>{"Erro ao obter certificado da empresa 11222333000181"});
}

}  // namespace
}  // namespace tovra::test::companies
