// The trusted CA folder is read once per process, on the first certificate
// use that finds files in it; these steps run in one process, in order.
#include <QDir>
#include <QFile>

#include "apoio.h"
#include "app/authenticator.h"
#include "support/paths.h"

namespace tovra::test::companies {
namespace {

using lumo::core::v0::result::stack;
using tovra::app::authenticator;

QByteArray ler(const std::string& caminho) {
    QFile f(QString::fromStdString(caminho));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void escrever(const QString& caminho, const QByteArray& conteudo) {
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(conteudo);
}

class AuthenticatorCasTest : public CompaniesTest {};

TEST_F(AuthenticatorCasTest, PastaVaziaIlegivelEDepoisCarregadaUmaVez) {
    const QString config = QString::fromStdString(make_temp_dir("tovra-cas-config"));
    const QString cas = config + "/ca";
    QDir().mkpath(cas);
    qputenv("TOVRA_CONFIG_DIR", config.toUtf8());
    qputenv("TMPDIR", QByteArray::fromStdString(make_temp_dir("tovra-cas-tmp")));
    const auto empresa1 = cadastrar_pki("empresa1");
    const auto empresa2 = cadastrar_pki("empresa2");
    const QByteArray ca = ler(test_pki().ca_pem);

    // An empty folder: the bundle holds only the container's CA.
    stack s1;
    auto info = authenticator::instance().get_certificado(empresa1, s1);
    ASSERT_TRUE(info) << ::testing::PrintToString(itens(s1));
    EXPECT_EQ(ler(info->copy_arquivo_ca()), ca);

    // A "*.pem" that cannot be opened fails every call, cached companies too, with general code 1 alone.
    QDir().mkpath(cas + "/ilegivel.pem");
    for (const auto* empresa : {&empresa1, &empresa2}) {
        stack s;
        EXPECT_FALSE(authenticator::instance().get_certificado(*empresa, s));
        EXPECT_EQ(itens(s), std::vector<std::string>{"tovra-app-geral:1"});
        EXPECT_EQ(argumento(s, "debug_operation"), "Load Authenticator");
        EXPECT_EQ(argumento(s, "debug_message"),
                  "Não foi possível abrir o arquivo " + cas.toStdString() + "/ilegivel.pem");
    }
    const auto erros = registros("tovra.authenticationmanager");
    ASSERT_EQ(erros.size(), 2u);
    EXPECT_EQ(valor(erros[1], "cnpj"), test_pki().empresa("empresa2").cnpj);

    // Readable files: each gets one line feed when it lacks one, in listing order.
    QDir(cas).rmdir("ilegivel.pem");
    escrever(cas + "/a.pem", "PRIMEIRO");
    escrever(cas + "/b.pem", "SEGUNDO\n");
    stack s2;
    info = authenticator::instance().get_certificado(empresa2, s2);
    ASSERT_TRUE(info) << ::testing::PrintToString(itens(s2));
    EXPECT_EQ(ler(info->copy_arquivo_ca()), "PRIMEIRO\nSEGUNDO\n");

    // Loaded once: later changes of the folder are not seen.
    escrever(cas + "/c.pem", "TERCEIRO\n");
    authenticator::instance().remove_certificado(empresa2);
    stack s3;
    info = authenticator::instance().get_certificado(empresa2, s3);
    ASSERT_TRUE(info);
    EXPECT_EQ(ler(info->copy_arquivo_ca()), "PRIMEIRO\nSEGUNDO\n");
}

}  // namespace
}  // namespace tovra::test::companies
