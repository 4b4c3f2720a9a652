// The client-certificate cache against the real database and the test PKI.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "apoio.h"
#include "app/authenticator.h"
#include "app/entidade/certificado.h"
#include "support/paths.h"

namespace tovra::test::companies {
namespace {

using lumo::core::v0::result::stack;
using tovra::app::authenticator;

// Results are compared as "domain:number" strings, newest first. A load that fails has number 3 on
// top and its cause beneath, while a certificate outside its validity gives number 2 alone.
const std::string auth = "tovra-app-authenticator:";
const std::string geral1 = "tovra-app-geral:1";

// A file that cannot be opened and an empty file both read as an empty array, so callers compare
// the result with known content. QFile follows links, so a matching content alone does not prove
// that the path itself is a regular file.
QByteArray ler(const QString& caminho) {
    QFile f(caminho);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray pem_da_ac() { return ler(QString::fromStdString(test_pki().ca_pem)); }

// Uses lstat, so a link reports its own mode and not that of its target. The mask drops the file
// type and keeps the permission and special bits; a missing path gives 0, which cannot pass for
// 0700 or 0600.
mode_t modo(const QString& caminho) {
    struct stat st {};
    return ::lstat(QFile::encodeName(caminho).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class AuthenticatorTest : public CompaniesTest {
protected:
    // Runs once, before the first test. Both environment variables must be set before
    // caminho_arquivo_ca is called, because the folder it answers depends on them.
    static void SetUpTestSuite() {
        // The trusted CA folder holds the test CA; bundles go to a private temporary folder.
        const std::string config = make_temp_dir("tovra-auth-config");
        QDir().mkpath(QString::fromStdString(config + "/ca"));
        QFile::copy(QString::fromStdString(test_pki().ca_pem), QString::fromStdString(config + "/ca/teste.pem"));
        qputenv("TOVRA_CONFIG_DIR", QByteArray::fromStdString(config));
        qputenv("TMPDIR", QByteArray::fromStdString(make_temp_dir("tovra-auth-tmp")));
        // The CNPJ affects just the file name; path() cuts that off and leaves the folder, which
        // is the same for the other companies of this configuration.
        pasta_ = QFileInfo(tovra::app::caminho_arquivo_ca(cnpj_de("11222333000181"))).path();
    }

    // The installation's private folder, as the first bundle path gave it.
    static QString pasta_privada() { return pasta_; }
    // Static because SetUpTestSuite fills it before any fixture object exists. The tests share
    // this one folder on disk, so a test that replaces it or changes its owner has to put it back.
    static inline QString pasta_;

    // Goes through the shared instance, so an entry loaded earlier can be returned in place of a
    // fresh load. Tests that must see a load call remove_certificado first or use a company with
    // no entry.
    std::shared_ptr<authenticator::certificado_info> obter(const TOVRA::App::Entidade::Empresa& e, stack& s) {
        return authenticator::instance().get_certificado(e, s);
    }
};

TEST_F(AuthenticatorTest, CarregaEscreveOBundleEReusaAEntrada) {
    const auto empresa = cadastrar_pki("empresa1");
    stack s;
    const auto info = obter(empresa, s);
    ASSERT_TRUE(s.has_succeeded()) << ::testing::PrintToString(itens(s));
    ASSERT_TRUE(info);

    const QString esperado = pasta_privada() + "/tovra-ca-11222333000181.pem";
    EXPECT_EQ(QString::fromStdString(info->copy_arquivo_ca()), esperado);
    // Folder and file are open to their owner alone: 0700 lets no one else list or enter the
    // folder, 0600 lets no one else read the bundle.
    EXPECT_EQ(modo(pasta_privada()), 0700u);
    EXPECT_EQ(modo(esperado), 0600u);
    // The container's CA (PEM) and then the trusted file; the client certificate is not in it.
    const QByteArray ca = pem_da_ac();
    // The container's CA and the file in the trusted folder are the same test CA, so it appears
    // twice: the bundle is a plain concatenation, without removal of duplicates.
    EXPECT_EQ(ler(esperado), ca + ca);
    EXPECT_FALSE(info->copy_pkcs12().is_empty());

    // A hit needs no database: the row may go away.
    exec(main_db(), "DELETE FROM certificado");
    // With the row deleted a load would fail, as the third call shows. Getting the very same
    // pointer therefore proves that the entry came from the cache.
    stack s2;
    EXPECT_EQ(obter(empresa, s2), info);
    EXPECT_TRUE(s2.has_succeeded());

    // Dropped from the cache, the next call reads the database again; the holder keeps its entry.
    authenticator::instance().remove_certificado(empresa);
    authenticator::instance().remove_certificado(empresa);  // nothing left to drop
    stack s3;
    EXPECT_FALSE(obter(empresa, s3));
    // Number 1 is the missing certificate and 3 the failed load put on top of it. The first case
    // of the next test pins the same pair.
    EXPECT_EQ(itens(s3), (std::vector<std::string>{auth + "3", auth + "1"}));
    // The caller's shared_ptr keeps the entry alive after the cache has let go of it, so dropping
    // a company does not disturb work in progress.
    EXPECT_FALSE(info->copy_pkcs12().is_empty());
}

// One way of failing to load, with the full result list and the log text it must produce. The
// certificate is a function, so its file is read when the case runs, inside the trace that names
// the case.
struct FalhaDeCarga {
    const char* caso;
    std::function<std::pair<std::vector<unsigned char>, std::string>()> certificado;  // bytes, password
    std::vector<std::string> itens;                                                   // newest first
    const char* log;
};

// The cases share one CNPJ and differ in the stored bytes and password. A wrong password is told
// apart from unreadable bytes by its own number, 4; the other container failures keep the
// cryptography library's result at the bottom of the list.
TEST_F(AuthenticatorTest, FalhasDaCargaDaEntrada) {
    const auto& pki = test_pki();
    const auto& e1 = pki.empresa("empresa1");
    const std::vector<FalhaDeCarga> casos = {
        {"sem certificado", [] { return std::make_pair(std::vector<unsigned char>{}, std::string()); },
         {auth + "3", auth + "1"}, "Certificado da empresa 11222333000181 não encontrado no servidor."},
        {"senha errada", [&] { return std::make_pair(read_file_bytes(e1.p12), pki.wrong_password); },
         {auth + "3", auth + "4"}, "A senha do certificado 11222333000181 está inválida."},
        {"bytes que não são PKCS#12", [&] { return std::make_pair(read_file_bytes(pki.garbage_p12), e1.password); },
         {auth + "3", geral1, "lumo-cryptography-certificate:1"},
         "Não foi possível carregar os dados do certificado 11222333000181 no formato PKCS12"},
        {"container sem chave", [&] { return std::make_pair(read_file_bytes(pki.no_key_p12), pki.no_key_password); },
         {auth + "3", geral1, "lumo-cryptography-certificate:4"},
         "Não foi possível carregar os dados do certificado 11222333000181 no formato PKCS12"},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        std::string why;
        // The same CNPJ is registered in each round, so the rows of the round before have to go
        // first.
        ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
        // Without this the errors of earlier rounds would add to the single one expected below.
        lumo::log::v0::clear_memory_records();
        const auto [bytes, senha] = caso.certificado();
        const auto empresa = cadastrar(e1.cnpj, "SP", bytes, senha);
        stack s;
        EXPECT_FALSE(obter(empresa, s));
        EXPECT_EQ(itens(s), caso.itens);
        EXPECT_EQ(argumento(s, "Empresa"), e1.cnpj);
        const auto erros = textos("tovra.authenticationmanager", lumo::log::v0::level::error);
        // Fatal on purpose: the next line indexes the first element.
        ASSERT_EQ(erros.size(), 1u);
        EXPECT_EQ(erros[0], caso.log);
        EXPECT_EQ(valor(registros("tovra.authenticationmanager")[0], "cnpj"), e1.cnpj);
    }
}

// Nothing is dropped from the cache between the two calls, so the second can succeed only if the
// first failure left nothing behind that answers for the company. The container is empresa1's,
// stored here under another CNPJ.
TEST_F(AuthenticatorTest, FalhaNaoFicaEmCacheENovoCertificadoEhLido) {
    const auto& e1 = test_pki().empresa("empresa1");
    const auto empresa = cadastrar("11222333000343");
    stack s;
    EXPECT_FALSE(obter(empresa, s));
    TOVRA::App::Entidade::Certificado c(empresa);
    const auto bytes = read_file_bytes(e1.p12);
    c.setDadosPkcs12(lumo::core::v0::byte_array(bytes.data(), bytes.size()));
    c.setSenha(e1.password);
    TOVRA::Sql::Error error;
    ASSERT_TRUE(TOVRA::App::Entidade::Certificado::persistir(c, main_db(), error)) << describe(error);
    stack s2;
    EXPECT_TRUE(obter(empresa, s2));
    EXPECT_TRUE(s2.has_succeeded());
}

// Covers both sides of the validity period: a certificate that has expired and one that is not
// valid yet get the same number and the same log text.
TEST_F(AuthenticatorTest, CertificadoForaDaValidadeFicaEmCacheEEhRecarregado) {
    for (const char* nome : {"expirado", "futuro"}) {
        SCOPED_TRACE(nome);
        std::string why;
        ASSERT_TRUE(DatabasePair::instance().empty_tables(why)) << why;
        lumo::log::v0::clear_memory_records();
        const auto& c = test_pki().empresa(nome);
        const auto empresa = cadastrar_pki(nome);
        // The second round checks that whatever the first left in the cache is not handed out as a
        // good entry: the call must fail again in the same way.
        for (int vez = 0; vez < 2; ++vez) {
            stack s;
            EXPECT_FALSE(obter(empresa, s));
            EXPECT_EQ(itens(s), std::vector<std::string>{auth + "2"});
            EXPECT_EQ(argumento(s, "Empresa"), c.cnpj);
        }
        // Two calls, two records: the error is logged on each attempt, not just on the first.
        EXPECT_EQ(textos("tovra.authenticationmanager", lumo::log::v0::level::error),
                  std::vector<std::string>(2, "O certificado da empresa " + c.cnpj + " está vencido."));
        // The bundle was written all the same.
        EXPECT_TRUE(QFileInfo::exists(tovra::app::caminho_arquivo_ca(cnpj_de(c.cnpj))));
    }

    // The expired entry is not trusted: a valid certificate stored since is loaded.
    const auto& e1 = test_pki().empresa("empresa1");
    const auto bytes = read_file_bytes(e1.p12);
    TOVRA::Sql::Error error;
    // The loop empties the tables at the start of a round, not at the end, so the rows of the last
    // one, "futuro", are still there to be changed.
    auto empresa = TOVRA::App::Entidade::Empresa::carregar(main_db(), cnpj_de(test_pki().empresa("futuro").cnpj), error);
    ASSERT_TRUE(empresa);
    auto row = TOVRA::App::Entidade::Certificado::carregar(main_db(), empresa.value(), error);
    ASSERT_TRUE(row);
    row.value().setDadosPkcs12(lumo::core::v0::byte_array(bytes.data(), bytes.size()));
    row.value().setSenha(e1.password);
    ASSERT_TRUE(TOVRA::App::Entidade::Certificado::persistir(row.value(), main_db(), error)) << describe(error);
    stack s;
    // There is no remove_certificado before this call; the cache itself has to notice that its
    // entry is out of date and read the row again.
    EXPECT_TRUE(obter(empresa.value(), s));
    EXPECT_TRUE(s.has_succeeded());
}

// A cached entry would be returned without touching the database, so this needs a company that has
// none. The returned pointer is ignored and the failure is read from the stack.
TEST_F(AuthenticatorTest, FalhaDoBancoEhRegistradaComOCnpj) {
    const auto empresa = cadastrar("11222333000262");
    stack s;
    sem_banco([&] { obter(empresa, s); });
    EXPECT_EQ(itens(s), (std::vector<std::string>{auth + "3", geral1}));
    const auto erros = registros("tovra.authenticationmanager");
    ASSERT_EQ(erros.size(), 1u);
    EXPECT_EQ(erros[0].text, "Erro ao carregar o certificado da empresa 11222333000262 no servidor.");
    EXPECT_EQ(valor(erros[0], "cnpj"), "11222333000262");
}

// The private folder lies below TMPDIR and belongs to the user and the
// configuration folder: the same folder, however it is written or reached
// (through a link), shares it, as the service daemon and tovra-canc of one
// installation do; another configuration folder has its own.
TEST_F(AuthenticatorTest, PastaPrivadaEhDaInstalacao) {
    const QString config = qEnvironmentVariable("TOVRA_CONFIG_DIR");
    // For user 1000 and a temporary path of /tmp the prefix is "/tmp/tovra-1000-"; what follows it
    // is what sets one configuration folder apart from another.
    const QString prefixo = QDir::tempPath() + "/tovra-" + QString::number(::geteuid()) + "-";
    EXPECT_TRUE(pasta_privada().startsWith(prefixo)) << pasta_privada().toStdString();
    EXPECT_EQ(modo(pasta_privada()), 0700u);

    const auto cnpj = cnpj_de("11222333000181");
    // Restores the suite's configuration before returning, since the variable belongs to the whole
    // process and later tests depend on it. An empty path stays empty, so the caller can tell a
    // refusal from a folder.
    const auto pasta_com = [&](const QString& configuracao) {
        qputenv("TOVRA_CONFIG_DIR", configuracao.toUtf8());
        const QString caminho = tovra::app::caminho_arquivo_ca(cnpj);
        qputenv("TOVRA_CONFIG_DIR", config.toUtf8());
        return caminho.isEmpty() ? QString() : QFileInfo(caminho).path();
    };
    const QString outra = QString::fromStdString(make_temp_dir("tovra-auth-outra-config"));
    const QString pasta_outra = pasta_com(outra);
    ASSERT_FALSE(pasta_outra.isEmpty());
    EXPECT_NE(pasta_outra, pasta_privada());
    EXPECT_TRUE(pasta_outra.startsWith(prefixo)) << pasta_outra.toStdString();
    // No certificate was loaded for this configuration, so asking for the path is enough to create
    // the folder with its mode.
    EXPECT_EQ(modo(pasta_outra), 0700u);

    const QString link = QString::fromStdString(make_temp_dir("tovra-auth-link")) + "/config";
    ASSERT_TRUE(QFile::link(config, link));
    // Three spellings of a known folder: through a link, with a trailing slash, and as "x/../x".
    // Each must lead to the private folder of the plain spelling.
    const struct {
        QString configuracao;
        QString pasta;
    } casos[] = {
        {link, pasta_privada()},
        {config + "/", pasta_privada()},
        {outra + "/../" + QFileInfo(outra).fileName(), pasta_outra},
    };
    for (const auto& c : casos) EXPECT_EQ(pasta_com(c.configuracao), c.pasta) << c.configuracao.toStdString();
}

// The file name carries the CNPJ as a number: 00425201100003 loses its two leading zeros and
// becomes 425201100003.
TEST_F(AuthenticatorTest, NomeDoBundleSemZerosAEsquerda) {
    const auto& e1 = test_pki().empresa("empresa1");
    const auto empresa = cadastrar("00425201100003", "SP", read_file_bytes(e1.p12), e1.password);
    stack s;
    const auto info = obter(empresa, s);
    ASSERT_TRUE(info) << ::testing::PrintToString(itens(s));
    EXPECT_EQ(QFileInfo(QString::fromStdString(info->copy_arquivo_ca())).fileName(), "tovra-ca-425201100003.pem");
}

TEST_F(AuthenticatorTest, BundleNaoSegueLinkPlantadoNemPastaAberta) {
    const auto& e2 = test_pki().empresa("empresa2");
    const auto empresa = cadastrar_pki("empresa2");
    const QString pasta = pasta_privada();
    // The folder may not exist yet when this test runs alone, and chmod needs something to open
    // up.
    QDir().mkpath(pasta);
    ::chmod(QFile::encodeName(pasta).constData(), 0777);
    const QString alvo = pasta + "/tovra-ca-" + QString::fromStdString(e2.cnpj) + ".pem";
    const QString vitima = QString::fromStdString(make_temp_dir("tovra-auth-vitima")) + "/arquivo";
    {
        // The inner block closes the file, so its content is on disk before the load and the
        // comparison at the end.
        QFile f(vitima);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("original");
    }
    // QFile::link does not replace an existing file, so a bundle from an earlier run of this
    // company has to go first.
    QFile::remove(alvo);
    ASSERT_TRUE(QFile::link(vitima, alvo));

    stack s;
    ASSERT_TRUE(obter(empresa, s)) << ::testing::PrintToString(itens(s));
    EXPECT_EQ(modo(pasta), 0700u);
    // The link must have been replaced by a real file. Writing through it would have left the link
    // in place and changed the victim, which is checked below.
    EXPECT_FALSE(QFileInfo(alvo).isSymLink());
    EXPECT_EQ(modo(alvo), 0600u);
    // No CA inside this container: only the trusted file.
    EXPECT_EQ(ler(alvo), pem_da_ac());
    EXPECT_EQ(ler(vitima), "original");
    // No temporary file is left behind.
    EXPECT_EQ(QDir(pasta).entryList(QStringList{"*.tmp*"}, QDir::Files | QDir::Hidden).size(), 0);
}

// What another user may have planted where the bundle goes: the private
// folder replaced by a link or a plain file, or a folder in the bundle's
// place. The load fails naming the path, nothing is written through the
// link, no temporary file stays, and once the path is clean the load works.
TEST_F(AuthenticatorTest, CaminhoImproprioDoBundleFalhaSemEscrever) {
    const auto& e2 = test_pki().empresa("empresa2");
    const auto empresa = cadastrar_pki("empresa2");
    const QString pasta = pasta_privada();
    const QString alvo = pasta + "/tovra-ca-" + QString::fromStdString(e2.cnpj) + ".pem";
    const QString vitima = QString::fromStdString(make_temp_dir("tovra-auth-alheia"));
    // QFile::remove takes away a link or a file and fails harmlessly on a real folder. It must run
    // first: while the private folder is a link, the bundle's path would resolve inside the link's
    // target.
    auto limpar = [&] {
        QFile::remove(pasta);  // a link or a file
        QDir(alvo).removeRecursively();
        QDir().mkpath(pasta);
    };
    // The message tells where the load stopped: "abrir" names the private folder itself, "gravar"
    // the bundle inside it.
    struct Caso {
        const char* caso;
        std::function<void()> plantar;
        QString mensagem;
    };
    const std::vector<Caso> casos = {
        {"pasta privada é um link",
         [&] {
             QDir(pasta).removeRecursively();
             ASSERT_TRUE(QFile::link(vitima, pasta));
         },
         "Não foi possível abrir o arquivo " + pasta},
        {"pasta privada é um arquivo",
         [&] {
             QDir(pasta).removeRecursively();
             QFile f(pasta);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         "Não foi possível abrir o arquivo " + pasta},
        {"uma pasta no lugar do bundle",
         [&] {
             // The inner folder makes the obstacle non-empty, so a plain rmdir could not clear it
             // either.
             QFile::remove(alvo);
             ASSERT_TRUE(QDir().mkpath(alvo + "/dentro"));
         },
         "Não foi possível gravar o arquivo " + alvo},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        lumo::log::v0::clear_memory_records();
        limpar();
        c.plantar();
        // The round before ends with a successful load, which leaves an entry; a hit would hide
        // the planted obstacle.
        authenticator::instance().remove_certificado(empresa);
        stack s;
        EXPECT_FALSE(obter(empresa, s));
        EXPECT_EQ(itens(s), (std::vector<std::string>{auth + "3", geral1}));
        // Index 1 is the second newest item, the general one under number 3, and it holds the
        // path.
        EXPECT_EQ(s.begin()[1].get_argument_value("debug_message"), c.mensagem.toStdString());
        EXPECT_EQ(textos("tovra.authenticationmanager", lumo::log::v0::level::error),
                  std::vector<std::string>{c.mensagem.toStdString()});
        // Hidden entries are listed too, so a temporary file with a leading dot would show.
        EXPECT_TRUE(QDir(vitima).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        limpar();
        EXPECT_TRUE(QDir(pasta).entryList(QStringList{"*.tmp*"}, QDir::Files | QDir::Hidden).isEmpty());
        stack s2;
        // A failed load is not cached, so no drop is needed before trying again.
        EXPECT_TRUE(obter(empresa, s2)) << ::testing::PrintToString(itens(s2));
    }
}

TEST_F(AuthenticatorTest, PastaDeOutroUsuarioNaoEhUsada) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
    const auto empresa = cadastrar_pki("empresa2");
    const QString pasta = pasta_privada();
    QDir().mkpath(pasta);
    // Any owner other than the running user, 0 here, will do. The folder goes back to root before
    // the checks, so a failing one does not spoil the retry below.
    ASSERT_EQ(::chown(QFile::encodeName(pasta).constData(), 65534, 65534), 0);
    authenticator::instance().remove_certificado(empresa);  // a load, not a hit
    stack s;
    EXPECT_FALSE(obter(empresa, s));
    ::chown(QFile::encodeName(pasta).constData(), 0, 0);
    EXPECT_EQ(itens(s), (std::vector<std::string>{auth + "3", geral1}));
    EXPECT_EQ(s.begin()[1].get_argument_value("debug_message"),
              "Não foi possível abrir o arquivo " + pasta.toStdString());
    stack s2;
    EXPECT_TRUE(obter(empresa, s2));
}

TEST_F(AuthenticatorTest, ValidadeIncluiOsDoisLimites) {
    stack s;
    const auto bytes = read_file_bytes(test_pki().empresa("empresa1").p12);
    const auto p12 = lumo::cryptography::v0::pkcs12::from_byte_array(
        lumo::core::v0::byte_array(bytes.data(), bytes.size()), test_pki().empresa("empresa1").password, s);
    ASSERT_TRUE(s.has_succeeded());
    const auto cert = p12.get_certificate();
    const auto inicio = cert.get_not_before();
    const auto fim = cert.get_not_after();
    // The same wall-clock reading one second off UTC is one second later (offset -1) or earlier (+1).
    auto deslocado = [](const lumo::core::v0::datetime& d, int offset) {
        return lumo::core::v0::datetime(d.get_date(), d.get_time(), offset);
    };
    EXPECT_FALSE(tovra::app::certificado_vencido(cert, inicio));
    EXPECT_FALSE(tovra::app::certificado_vencido(cert, fim));
    EXPECT_TRUE(tovra::app::certificado_vencido(cert, deslocado(inicio, 1)));
    EXPECT_TRUE(tovra::app::certificado_vencido(cert, deslocado(fim, -1)));
    EXPECT_FALSE(tovra::app::certificado_vencido(cert));
    // A default-constructed certificate counts as expired, so an absent one is refused like an old
    // one.
    EXPECT_TRUE(tovra::app::certificado_vencido(lumo::cryptography::v0::x509_certificate()));
}

TEST_F(AuthenticatorTest, ChamadasConcorrentesRecebemAMesmaEntrada) {
    const auto empresa = cadastrar_pki("legado");
    // Sized before the threads start: each writes its own element and the vector does not
    // reallocate, so only the failure counter needs to be atomic.
    std::vector<std::shared_ptr<authenticator::certificado_info>> obtidos(8);
    std::atomic<int> falhas{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < obtidos.size(); ++i)
        threads.emplace_back([&, i] {
            stack s;
            obtidos[i] = authenticator::instance().get_certificado(empresa, s);
            if (s.has_failed()) ++falhas;
        });
    // The results may be read only once all threads have ended.
    for (auto& t : threads) t.join();
    // Equal pointers alone would not do, since eight null ones are equal as well.
    EXPECT_EQ(falhas.load(), 0);
    for (const auto& p : obtidos) EXPECT_EQ(p, obtidos[0]);
}

}  // namespace
}  // namespace tovra::test::companies
