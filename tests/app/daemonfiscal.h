// A fixture for the fiscal requests through the real daemon: the simulated
// tax authority (one per binary, reset per test, the endpoint table pointed
// at it), the daemon on the test database pair with empresa1 of the test
// PKI installed in SP through gRPC, NF-e authorized by NFe.Autorizar, a gRPC
// NFe stub and Brisel calls.
// The Brisel headers come before Qt's, which defines "emit" as a macro.
#pragma once

#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <gtest/gtest.h>

#include <QDir>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <tovra/grpc/service.grpc.pb.h>

#include "amostras.h"
#include "grpc/instalacao.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/receita.h"

namespace tovra::test {

class DaemonFiscalTest : public DatabaseTest {
protected:
    static constexpr const char* kCnpj = "11222333000181";  // empresa1 of the test PKI
    static constexpr std::uint64_t kCnpjNumero = 11222333000181ull;

    static receita& sefaz() {
        static receita r;
        return r;
    }
    static tovra::core::cnpj cnpj() {
        tovra::core::cnpj c;
        c.set_cnpj(std::string_view(kCnpj));
        return c;
    }

    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        sefaz().reset();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon());
        auto canal = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(daemon_->grpc_port()),
                                           ::grpc::InsecureChannelCredentials());
        auto configuracao = TOVRA::Grpc::Service::Configuracao::NewStub(canal);
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        TOVRA::Grpc::Message::RespostaInstalacao resposta;
        ASSERT_TRUE(configuracao->Instalar(&contexto, grpc::instalacao_pki("empresa1", "SP"), &resposta).ok());
        ASSERT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
    }
    // A new daemon on the test's database (the company stays installed),
    // pointed at the simulator, with extra environment and the rules of its
    // log.json, and its NFe stub; `destacado`: started detached
    // (Daemon::set_detached).
    void iniciar_daemon(const std::vector<std::pair<QString, QString>>& ambiente = {},
                        const char* regras_log = R"("tovra": "information")", bool destacado = false) {
        daemon_ = std::make_unique<Daemon>(DatabasePair::instance());
        daemon_->set_detached(destacado);
        static const std::string temporario = make_temp_dir("tovra-fiscal-tmp");
        daemon_->set_env("TMPDIR", QString::fromStdString(temporario));
        for (const auto& [nome, valor] : ambiente) daemon_->set_env(nome, valor);
        sefaz().write_endpoint_table(daemon_->config_dir().toStdString());
        QDir().mkpath(daemon_->data_dir() + "/xml");
        daemon_->write_config("log.json", QByteArray(R"({"rules": {)") + regras_log + R"(}, "backends": ["console"]})");
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        auto canal = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(daemon_->grpc_port()),
                                           ::grpc::InsecureChannelCredentials());
        nfe_ = TOVRA::Grpc::Service::NFe::NewStub(canal);
    }
    // Ends the running daemon with SIGKILL (nothing of it runs on) and starts another.
    void matar_e_reiniciar(const std::vector<std::pair<QString, QString>>& ambiente = {}) {
        daemon_->signal(SIGKILL);
        EXPECT_NE(daemon_->wait_exit(), 0);
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon(ambiente));
    }

    void TearDown() override {
        if (daemon_) {
            EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        }
        if (corrida_) {
            exec(main_db(), "DROP TRIGGER IF EXISTS corrida");
            exec(main_db(), "DROP TABLE IF EXISTS corridas");
        }
    }

    // Writes that lose a race for a row: a trigger, `quando` ("BEFORE
    // UPDATE ON email FOR EACH ROW IF condition"), refuses each write it
    // names of the key perder() sets, answering the deadlock's 1213 and the
    // lock wait's 1205 by turns, as many times as perder() says; it replaces
    // the one before and goes at the end of the test.
    void criar_corrida(const QString& quando) {
        if (!corrida_) {
            // Kept outside transactions, so that the refused statement does not undo its count.
            exec(main_db(),
                 "CREATE TABLE corridas (n INT NOT NULL, limite INT NOT NULL, chave VARCHAR(44)) "
                 "ENGINE=MyISAM");
            exec(main_db(), "INSERT INTO corridas VALUES (0, 0, '')");
            corrida_ = true;
        }
        exec(main_db(), "DROP TRIGGER IF EXISTS corrida");
        exec(main_db(), "CREATE TRIGGER corrida " + quando +
                            " AND NEW.chave = (SELECT chave FROM corridas) AND (SELECT n < limite FROM corridas) THEN "
                            "UPDATE corridas SET n = n + 1; IF (SELECT n MOD 2 FROM corridas) = 1 THEN SIGNAL "
                            "SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock (teste)'; ELSE SIGNAL "
                            "SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT = 'Lock wait timeout (teste)'; "
                            "END IF; END IF");
    }
    // The next `vezes` writes of the key that the trigger names lose.
    void perder(const std::string& chave, int vezes) {
        exec(main_db(), QString("UPDATE corridas SET n = 0, limite = %1, chave = '%2'")
                            .arg(vezes)
                            .arg(QString::fromStdString(chave)));
    }
    // How many writes lost since perder().
    int perdidas() { return scalar(main_db(), "SELECT n FROM corridas").toInt(); }

    // One unary call of the NFe service, e.g. chamar_grpc(&Stub::Inutilizar, r, resposta).
    template <typename Metodo, typename Requisicao, typename Resposta>
    void chamar_grpc(Metodo metodo, const Requisicao& r, Resposta& resposta) {
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        const ::grpc::Status status = ((*nfe_).*metodo)(&contexto, r, &resposta);
        EXPECT_TRUE(status.ok()) << status.error_message();
    }

    // One Brisel request on a new connection; the reply.
    template <typename Requisicao>
    TOVRA::Network::Brisel::MessageStorage chamar(Requisicao&& r) {
        TOVRA::Network::Brisel::Client c;
        EXPECT_FALSE(c.connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())));
        EXPECT_FALSE(c.handshake());
        c.setTimeout(std::chrono::seconds(120));
        TOVRA::Network::Brisel::MessageStorage resposta;
        EXPECT_FALSE(c.call(std::forward<Requisicao>(r), resposta));
        return resposta;
    }

    // The NFe.Autorizar request of the note: its unsigned XML, for empresa1.
    static TOVRA::Grpc::Message::RequisicaoAutorizacao requisicao_autorizacao(
        const lumo::erp::v0::fiscal::nota_fiscal& nota) {
        lumo::core::v0::result::stack s;
        const auto documento = lumo::erp::v0::erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            nota, lumo::erp::v0::erfb::nfe::versao::v4_00, s);
        const auto bytes = documento.get_xml().to_byte_array(s);
        EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        TOVRA::Grpc::Message::RequisicaoAutorizacao r;
        r.set_xml(std::string(bytes.chars(), bytes.size()));
        r.set_cnpj(kCnpjNumero);
        return r;
    }

    // Authorizes the sample NF-e of that number through NFe.Autorizar; its key.
    std::string autorizar_nfe(std::uint32_t numero) {
        const auto nota = amostras::nota(lumo::erp::v0::erfb::modelo::nfe, numero);
        TOVRA::Grpc::Message::RespostaAutorizacao resposta;
        chamar_grpc(&TOVRA::Grpc::Service::NFe::Stub::Autorizar, requisicao_autorizacao(nota), resposta);
        EXPECT_EQ(resposta.codigo_status(), 100u) << resposta.motivo() << resposta.erro().DebugString();
        return nota.get_chave_44_digitos();
    }

    // Waits, reading the daemon's log, until the condition holds or the time is up.
    bool ate(const std::function<bool()>& condicao, std::chrono::milliseconds prazo) {
        const auto fim = std::chrono::steady_clock::now() + prazo;
        while (!condicao()) {
            if (std::chrono::steady_clock::now() > fim) return false;
            daemon_->wait_for(std::string(1, '\0'), std::chrono::milliseconds(50));
        }
        return true;
    }
    // How many of the daemon's records hold the text.
    int registros(const std::string& texto) {
        int n = 0;
        for (auto at = daemon_->log().find(texto); at != std::string::npos; at = daemon_->log().find(texto, at + 1))
            ++n;
        return n;
    }
    // The daemon's connections to the main database: their ids, as text.
    QString conexoes_do_daemon() {
        return "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" + DatabasePair::instance().main_name() +
               "' AND ID <> CONNECTION_ID()";
    }
    // Statements of the daemon that start with the text and have run for
    // half a second: they wait, for a row lock most likely.
    int esperando(const QString& inicio) {
        return scalar(main_db(), "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + inicio +
                                     "%' AND TIME_MS >= 500 AND ID IN (" + conexoes_do_daemon() + ")")
            .toInt();
    }

    // How many requests of the web service the simulator received.
    int requisicoes(const std::string& servico) { return sefaz().contar(servico); }

    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<TOVRA::Grpc::Service::NFe::Stub> nfe_;
    bool corrida_ = false;  // the trigger of criar_corrida() exists
};

}  // namespace tovra::test
