// A daemon started again at once on the ports of one that stopped while a
// point-of-sale client kept its connection open: the stopped daemon closed
// that connection first, so the connection lingers on its side (FIN-WAIT,
// then TIME-WAIT, for about a minute), bound to the Brisel port. The new
// daemon starts all the same; a daemon on a port another one listens on
// still fails, with its message.
#include <tovra/network/brisel/client.h>

#include <gtest/gtest.h>

#include <QString>
#include <csignal>
#include <cstdint>
#include <string>

#include "support/daemon.h"
#include "support/database.h"

namespace {

using tovra::test::DatabasePair;
using tovra::test::Daemon;
using TOVRA::Network::Brisel::Client;

class ReinicioTest : public tovra::test::DatabaseTest {};

TEST_F(ReinicioTest, StartsAgainAtOnceOnThePortsOfADaemonWithAClientConnected) {
    const struct {
        const char* nome;
        int sinal;
        int codigo;  // the stopped daemon's exit code; -1: killed
    } paradas[] = {{"SIGTERM", SIGTERM, 0}, {"kill -9", SIGKILL, -1}};
    for (const auto& p : paradas) {
        SCOPED_TRACE(p.nome);
        Daemon primeiro(DatabasePair::instance());
        ASSERT_TRUE(primeiro.start()) << primeiro.log();
        const int grpc = primeiro.grpc_port();
        const int brisel = primeiro.brisel_port();
        ASSERT_GT(brisel, 0) << primeiro.log();

        // An idle client past its handshake, which stays connected.
        Client cliente;
        cliente.setTimeout(std::chrono::seconds(30));
        ASSERT_FALSE(cliente.connect("127.0.0.1", std::uint16_t(brisel)));
        ASSERT_FALSE(cliente.handshake());
        primeiro.signal(p.sinal);
        EXPECT_EQ(primeiro.wait_exit(), p.codigo) << primeiro.log();

        Daemon segundo(DatabasePair::instance());
        segundo.set_env("TOVRA_PORTA_GRPC", QString::number(grpc));
        segundo.set_env("TOVRA_PORTA_BRISEL", QString::number(brisel));
        if (!segundo.start()) {
            ADD_FAILURE() << "did not start again at once\n" << segundo.log();
            continue;
        }
        EXPECT_EQ(segundo.brisel_port(), brisel);
        EXPECT_EQ(segundo.grpc_port(), grpc);
        Client novo;
        novo.setTimeout(std::chrono::seconds(30));
        EXPECT_FALSE(novo.connect("127.0.0.1", std::uint16_t(brisel)));
        EXPECT_FALSE(novo.handshake());

        // Another daemon on the port the second one listens on.
        Daemon terceiro(DatabasePair::instance());
        terceiro.set_env("TOVRA_PORTA_BRISEL", QString::number(brisel));
        terceiro.launch();
        EXPECT_EQ(terceiro.wait_exit(), 1) << terceiro.log();
        EXPECT_NE(terceiro.log().find("Falha ao iniciar o servidor na porta " + std::to_string(brisel) +
                                      " (bind): Address already in use"),
                  std::string::npos)
            << terceiro.log();

        EXPECT_EQ(segundo.terminate(), 0) << segundo.log();
    }
}

}  // namespace
