// A running tovra process on the test database pair and a Brisel client
// connected to it, for the tests of the Brisel requests end to end. The
// daemon starts once per test binary; every test gets emptied tables, one
// company (11222333000181, SP) and a fresh connection.
#pragma once

#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <gtest/gtest.h>

#include <QString>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include "support/daemon.h"
#include "support/database.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace brisel_daemon {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::Network::Brisel::Client;
using TOVRA::Network::Brisel::MessageStorage;

inline const char* const kCnpj = "11222333000181";

inline tovra::core::cnpj cnpj(const char* texto) {
    tovra::core::cnpj c;
    c.set_cnpj(std::string_view(texto));
    return c;
}

class DaemonBriselTest : public tovra::test::DatabaseTest {
protected:
    static void SetUpTestSuite() {
        daemon_ = new tovra::test::Daemon(tovra::test::DatabasePair::instance());
        if (!daemon_->start()) {
            ADD_FAILURE() << daemon_->log();
        }
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        delete daemon_;
        daemon_ = nullptr;
    }

    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        client_ = conectar();
        exec(main_db(), "INSERT INTO grupo (id, codigo, nome) VALUES (1, 7, 'g')");
        empresa(1, kCnpj);
    }

    // A company of SP (mode normal, layout 4.00, homologação).
    void empresa(int id, const char* numero) {
        exec(main_db(), QString("INSERT INTO empresa (id, idgrupo, cnpj, razao_social, uf, email) VALUES "
                                "(%1, 1, '%2', 'Loja', 'SP', 'loja@example.com')")
                            .arg(id)
                            .arg(numero));
        exec(main_db(), QString("INSERT INTO configuracao (idempresa, modo_emissao, versao_documento, ambiente) "
                                "VALUES (%1, 1, 2, 2)")
                            .arg(id));
    }

    // A client past the handshake.
    std::unique_ptr<Client> conectar() {
        auto c = std::make_unique<Client>();
        c->setTimeout(std::chrono::seconds(30));
        EXPECT_FALSE(c->connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())));
        EXPECT_FALSE(c->handshake());
        return c;
    }

    // One request and its reply on the test's connection.
    template <typename Requisicao>
    MessageStorage chamar(Requisicao requisicao) {
        MessageStorage reply;
        EXPECT_FALSE(client_->send(MessageStorage(std::move(requisicao))));
        EXPECT_FALSE(client_->receive(reply));
        return reply;
    }

    // The reply, which must be of type R.
    template <typename R, typename Requisicao>
    R resposta(Requisicao requisicao) {
        MessageStorage m = chamar(std::move(requisicao));
        EXPECT_TRUE(m.holds<R>()) << "index " << m.index();
        if (!m.holds<R>()) return R{};
        return m.get<R>();
    }

    QString linha(const QString& consulta) { return scalar(main_db(), consulta); }

    static tovra::test::Daemon* daemon_;
    std::unique_ptr<Client> client_;
};

inline tovra::test::Daemon* DaemonBriselTest::daemon_ = nullptr;

}  // namespace brisel_daemon
