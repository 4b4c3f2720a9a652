/*
 * Runs a real daemon process against a test tax service and gives the cancellation tests their
 * calls over gRPC and Brisel. SetUp prepares the database, the service and a daemon that is not
 * yet running; iniciar() then starts it, opens the NFe stub and installs the company. The gRPC
 * helpers need that stub, so they work only after iniciar(). Other helpers read or change database
 * rows directly, to reach states and ages that a test could not wait for. The tax service is one
 * object shared by the whole process and is reset for every test.
 */
#include "cancelamento_daemon.h"

#include <QDir>
#include <QFileInfo>
#include <chrono>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"
#include "support/paths.h"
#include "support/pki.h"

namespace tovra::test::cancelamento {

namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;

namespace {

// Both values are registered with the tax service in SetUp and sent again by autorizar(), so the
// two sides agree only while they use these constants.
constexpr const char* kIdToken = "000001";
constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";

}  // namespace

tovra::core::cnpj cnpj() {
    tovra::core::cnpj c;
    c.set_cnpj(std::string_view(kCnpj));
    return c;
}

tovra::test::receita& CancelamentoDaemonTest::sefaz() {
    static tovra::test::receita r;
    return r;
}

void CancelamentoDaemonTest::SetUp() {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before going on without a database.
    if (HasFatalFailure()) return;
    sefaz().reset();
    sefaz().set_csc(kCnpj, kIdToken, kCsc);
    daemon_ = novo_daemon(QStringLiteral("tovra"));
}

void CancelamentoDaemonTest::TearDown() {
    // No daemon exists when SetUp stopped early.
    if (daemon_) {
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
    }
}

std::unique_ptr<tovra::test::Daemon> CancelamentoDaemonTest::novo_daemon(const QString& programa) {
    auto d = std::make_unique<tovra::test::Daemon>(DatabasePair::instance());
    // tovra-canc is the build's symlink beside the executable.
    if (programa != QLatin1String("tovra")) d->set_program(QFileInfo(tovra::test::Daemon::executable()).path() + "/" + programa);
    // A private folder for the CA bundles, apart from other test binaries'.
    static const std::string temporario = tovra::test::make_temp_dir("tovra-cancelamento-tmp");
    // The folder is static, so all daemons of this test process share it.
    d->set_env("TMPDIR", QString::fromStdString(temporario));
    // The table and the xml folder are made before the process starts, so the daemon finds them
    // from its first moment.
    sefaz().write_endpoint_table(d->config_dir().toStdString());
    QDir().mkpath(d->data_dir() + "/xml");
    return d;
}

// The ASSERTs return only from this function, so after a failure here the calling test still runs
// on unless it checks for it.
void CancelamentoDaemonTest::iniciar() {
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    auto canal = grpc::CreateChannel("127.0.0.1:" + std::to_string(daemon_->grpc_port()),
                                     grpc::InsecureChannelCredentials());
    nfe_ = TOVRA::Grpc::Service::NFe::NewStub(canal);
    auto configuracao = TOVRA::Grpc::Service::Configuracao::NewStub(canal);
    const auto& empresa = tovra::test::test_pki().empresa("empresa1");
    gm::RequisicaoInstalacao r;
    r.set_cnpj(kCnpjNumero);
    r.set_razao_social("Empresa empresa1 Ltda");
    r.set_uf("SP");
    r.set_codigo_grupo(7);
    r.set_nome_grupo("Grupo sete");
    r.set_token_grupo("token-7");
    r.set_senha(empresa.password);
    r.set_email("fiscal@example.com");
    const auto p12 = tovra::test::read_file_bytes(empresa.p12);
    // Built from a range because PKCS#12 data is binary and may hold zero bytes, which would cut
    // off a C string.
    r.set_certificado(std::string(p12.begin(), p12.end()));
    // The same three hours are subtracted in autorizada_ha(), so the two have to change together.
    r.set_fuso_horario(-3);
    grpc::ClientContext contexto;
    contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    gm::RespostaInstalacao resposta;
    // Success has two levels: the call itself must be OK, and the reply must carry no error of its
    // own.
    ASSERT_TRUE(configuracao->Instalar(&contexto, r, &resposta).ok());
    ASSERT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
}

// The note is built here and sent as XML, with the CSC and its id only for an NFC-e. The checks do
// not stop the test, so the access key is returned even when the status differs from esperado.
std::string CancelamentoDaemonTest::autorizar(erfb::modelo modelo, std::uint32_t numero, std::uint32_t esperado) {
    const auto n = amostras::nota(modelo, numero);
    lumo::core::v0::result::stack s;
    const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, s);
    const auto bytes = d.get_xml().to_byte_array(s);
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    gm::RequisicaoAutorizacao r;
    r.set_xml(std::string(bytes.chars(), bytes.size()));
    r.set_cnpj(kCnpjNumero);
    if (modelo == erfb::modelo::nfce) {
        r.set_csc(kCsc);
        r.set_id_token(kIdToken);
    }
    grpc::ClientContext contexto;
    contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    gm::RespostaAutorizacao resposta;
    EXPECT_TRUE(nfe_->Autorizar(&contexto, r, &resposta).ok());
    EXPECT_EQ(resposta.codigo_status(), esperado) << resposta.motivo() << resposta.erro().DebugString();
    return n.get_chave_44_digitos();
}

// Checks only that the call went through. A refused cancellation comes back inside the reply, for
// the test to judge.
gm::RespostaCancelamento CancelamentoDaemonTest::cancelar_grpc(const std::string& chave, const std::string& substituta,
                                                               std::uint64_t cnpj_numero) {
    gm::RequisicaoCancelamento r;
    r.set_chave(chave);
    r.set_justificativa(kJustificativa);
    r.set_chave_substituta(substituta);
    r.set_cnpj(cnpj_numero);
    grpc::ClientContext contexto;
    contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    gm::RespostaCancelamento resposta;
    const grpc::Status status = nfe_->Cancelar(&contexto, r, &resposta);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resposta;
}

gm::RespostaRecuperarXml CancelamentoDaemonTest::recuperar(const std::string& chave, std::uint64_t cnpj_numero) {
    gm::RequisicaoRecuperarXml r;
    r.set_chave(chave);
    r.set_cnpj(cnpj_numero);
    grpc::ClientContext contexto;
    contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    gm::RespostaRecuperarXml resposta;
    const grpc::Status status = nfe_->RecuperarXml(&contexto, r, &resposta);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resposta;
}

std::unique_ptr<TOVRA::Network::Brisel::Client> CancelamentoDaemonTest::brisel() {
    auto c = std::make_unique<TOVRA::Network::Brisel::Client>();
    // These calls return a true value on failure, hence EXPECT_FALSE.
    EXPECT_FALSE(c->connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())));
    EXPECT_FALSE(c->handshake());
    c->setTimeout(std::chrono::seconds(120));
    return c;
}

int CancelamentoDaemonTest::requisicoes(const std::string& servico) {
    const std::string todas = sefaz().requests();
    // Matches the exact spacing of the request log. The closing quote keeps a name from also
    // counting longer ones that begin with it.
    const std::string marca = "\"servico\": \"" + servico + "\"";
    int n = 0;
    for (auto p = todas.find(marca); p != std::string::npos; p = todas.find(marca, p + 1)) ++n;
    return n;
}

unsigned CancelamentoDaemonTest::situacao(const std::string& chave) {
    const QString codigo = scalar(
        main_db(), QString("SELECT situacao FROM documento_eletronico WHERE chave = '%1'").arg(chave.c_str()));
    bool ok = false;
    const int c = codigo.toInt(&ok);
    // The column holds a code counted from 1 and the result is a one-bit flag: code 3 gives 1 << 2
    // = 4. A missing row or an unreadable code gives 0, which is no flag.
    return ok && c > 0 ? 1u << (c - 1) : 0u;
}

// The inverse of situacao(): flag 4 is reached at code 3. The flag must have exactly one bit set,
// because the loop ends only on equality.
void CancelamentoDaemonTest::mudar_situacao(const std::string& chave, unsigned flag) {
    int codigo = 1;
    while ((1u << (codigo - 1)) != flag) ++codigo;
    exec(main_db(),
         QString("UPDATE documento_eletronico SET situacao = %1 WHERE chave = '%2'").arg(codigo).arg(chave.c_str()));
}

// Writes the time as it reads at UTC-3: at 15:00 UTC, 31 minutes ago is stored as 11:29.
void CancelamentoDaemonTest::autorizada_ha(const std::string& chave, int minutos) {
    exec(main_db(), QString("UPDATE documento_eletronico SET data_autorizacao = UTC_TIMESTAMP() - INTERVAL 3 HOUR - "
                            "INTERVAL %1 MINUTE WHERE chave = '%2'")
                        .arg(minutos)
                        .arg(chave.c_str()));
}

}  // namespace tovra::test::cancelamento
