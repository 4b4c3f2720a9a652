// Two installations of one user on one machine, each with its own
// configuration folder, database and tax authority (the simulator with a
// CA of its own), the same company in both and the same TMPDIR: what one
// daemon writes for the company (its CA bundle) is its own, so each goes on
// authorizing after the other has started.
#include "daemonfiscal.h"

#include <QByteArray>
#include <QUrl>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovra::test {
namespace {

// A second database pair on the test server, loaded from the schema and
// dropped at the end.
class SegundoPar {
public:
    SegundoPar() {
        const QString base = DatabasePair::instance().main_name() + QStringLiteral("_b");
        const QString raiz = QString::fromStdString(source_dir());
        QUrl servidor;
        if (!server_url(QString(), servidor, why_) || !admin_.connect(servidor, erro_)) return;
        for (const auto& [nome, script] :
             {std::pair{base + "m", raiz + "/db/main.sql"}, std::pair{base + "x", raiz + "/db/xml.sql"}}) {
            admin_.executeQuery("DROP DATABASE IF EXISTS `" + nome + "`", erro_);
            admin_.executeQuery("CREATE DATABASE `" + nome + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci",
                                erro_);
            nomes_.push_back(nome);
            QUrl url;
            TOVRA::Sql::Database db;
            if (erro_ || !server_url(nome, url, why_) || !db.connect(url, erro_) || !run_sql_script(db, script, why_))
                return;
            urls_.push_back(url);
        }
    }
    ~SegundoPar() {
        for (const QString& nome : nomes_) admin_.executeQuery("DROP DATABASE IF EXISTS `" + nome + "`", erro_);
    }
    bool pronto() const { return urls_.size() == 2; }
    std::string motivo() const { return why_ + DatabaseTest::describe(erro_); }
    // tovra.conf for the pair.
    QByteArray configuracao() const {
        QByteArray texto;
        const char* grupos[] = {"tovra", "xml"};
        for (int i = 0; i < 2; ++i) {
            const QUrl& u = urls_[static_cast<std::size_t>(i)];
            texto += QByteArray("[") + grupos[i] + "]\nhost=" + u.host().toUtf8() +
                     "\nport=" + QByteArray::number(u.port()) + "\nuser=" + u.userName().toUtf8() +
                     "\npassword=" + u.password().toUtf8() + "\nname=" + u.path().mid(1).toUtf8() + "\n";
        }
        return texto;
    }

private:
    TOVRA::Sql::Database admin_;
    TOVRA::Sql::Error erro_;
    std::string why_;
    std::vector<QString> nomes_;
    std::vector<QUrl> urls_;
};

// One installation: its daemon pointed at its simulator, empresa1 of its
// PKI installed through gRPC, and its NFe stub.
struct Instalacao {
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<TOVRA::Grpc::Service::NFe::Stub> nfe;
};

class InstalacoesTest : public DaemonFiscalTest {
protected:
    // No daemon of the fixture's own: the test starts both.
    void SetUp() override {
        DatabaseTest::SetUp();
        sefaz().reset();
    }

    void instalar(Instalacao& i, const receita& sefaz, const pki& p, const std::string& temporario) {
        i.daemon->set_env("TMPDIR", QString::fromStdString(temporario));
        sefaz.write_endpoint_table(i.daemon->config_dir().toStdString());
        QDir().mkpath(i.daemon->data_dir() + "/xml");
        i.daemon->write_config("log.json", R"({"rules": {"tovra": "information"}, "backends": ["console"]})");
        ASSERT_TRUE(i.daemon->start()) << i.daemon->log();
        auto canal = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(i.daemon->grpc_port()),
                                           ::grpc::InsecureChannelCredentials());
        auto pedido = grpc::instalacao_pki("empresa1", "SP");
        const auto p12 = read_file_bytes(p.empresa("empresa1").p12);
        pedido.set_certificado(std::string(p12.begin(), p12.end()));
        pedido.set_senha(p.empresa("empresa1").password);
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        TOVRA::Grpc::Message::RespostaInstalacao resposta;
        auto configuracao = TOVRA::Grpc::Service::Configuracao::NewStub(canal);
        ASSERT_TRUE(configuracao->Instalar(&contexto, pedido, &resposta).ok());
        ASSERT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
        i.nfe = TOVRA::Grpc::Service::NFe::NewStub(canal);
    }

    // Authorizes the sample NF-e of that number through the installation.
    static void autorizar(Instalacao& i, std::uint32_t numero) {
        const auto nota = amostras::nota(lumo::erp::v0::erfb::modelo::nfe, numero);
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        TOVRA::Grpc::Message::RespostaAutorizacao resposta;
        const ::grpc::Status status = i.nfe->Autorizar(&contexto, requisicao_autorizacao(nota), &resposta);
        ASSERT_TRUE(status.ok()) << status.error_message();
        if (resposta.codigo_status() == 100u) return;
        // The record of an internal error, which the daemon writes as it answers.
        const auto& argumentos = resposta.erro().argumentos();
        if (const auto codigo = argumentos.find("codigo_erro_interno"); codigo != argumentos.end())
            i.daemon->wait_for(codigo->second, std::chrono::seconds(5));
        ADD_FAILURE() << "nota " << numero << ": " << resposta.codigo_status() << " " << resposta.motivo()
                      << resposta.erro().DebugString() << "\n"
                      << i.daemon->log();
    }
};

TEST_F(InstalacoesTest, EachInstallationOfOneCompanyTrustsItsOwnAuthority) {
    SegundoPar par_b;
    ASSERT_TRUE(par_b.pronto()) << par_b.motivo();
    const pki pki_b = outra_pki();
    receita sefaz_b("", pki_b);
    const std::string temporario = make_temp_dir("tovra-instalacoes-tmp");

    Instalacao a{std::make_unique<Daemon>(DatabasePair::instance()), nullptr};
    ASSERT_NO_FATAL_FAILURE(instalar(a, sefaz(), test_pki(), temporario));
    ASSERT_NO_FATAL_FAILURE(autorizar(a, 1));

    Instalacao b{std::make_unique<Daemon>(), nullptr};
    b.daemon->write_config("tovra.conf", par_b.configuracao());
    ASSERT_NO_FATAL_FAILURE(instalar(b, sefaz_b, pki_b, temporario));
    ASSERT_NO_FATAL_FAILURE(autorizar(b, 2));

    // Each after the other has started and written its company's bundle.
    ASSERT_NO_FATAL_FAILURE(autorizar(a, 3));
    ASSERT_NO_FATAL_FAILURE(autorizar(b, 4));
    EXPECT_EQ(sefaz().contar("NFeAutorizacao4"), 2);
    EXPECT_EQ(sefaz_b.contar("NFeAutorizacao4"), 2);

    EXPECT_EQ(a.daemon->terminate(), 0) << a.daemon->log();
    EXPECT_EQ(b.daemon->terminate(), 0) << b.daemon->log();
}

}  // namespace
}  // namespace tovra::test
