// The Brisel server and the connection loop, through real TCP clients.

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <sys/socket.h>
#include <cstdint>
#include <vector>

#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include "app/brisel/server.h"
#include "harness.h"

namespace brisel_test {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
using TOVRA::Network::Brisel::Errc;
using TOVRA::Network::Brisel::isEndOfStream;
using Bytes = std::vector<std::uint8_t>;

Bytes frameOf(MessageStorage m) {
    Bytes out;
    EXPECT_FALSE(TOVRA::Network::Brisel::encodeFrame(m, out));
    return out;
}

// The connection was closed by the server: the next read ends the stream.
void expectClosed(Client& client) {
    MessageStorage m;
    const auto ec = client.receive(m);
    EXPECT_TRUE(isEndOfStream(ec) || ec.value() == ECONNRESET) << ec.message();
}

// A request that needs nothing but the transport: an empty company list.
void expectAnswered(Client& client) {
    MessageStorage reply;
    ASSERT_FALSE(client.call(msg::RequisicaoRecuperaEmpresas{}, reply));
    ASSERT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
    EXPECT_TRUE(reply.get<msg::RespostaRecuperaEmpresas>().empresas.empty());
}

class ServerTest : public BriselTest {};

TEST_F(ServerTest, ClientShakesHandsAndIsAnsweredRepeatedly) {
    startServer();
    auto client = connect();
    for (int i = 0; i < 3; ++i) expectAnswered(*client);
    EXPECT_EQ(loop_->server().connectionCount(), 1u);
    EXPECT_TRUE(records().empty());
}

TEST_F(ServerTest, RequestsWrittenBackToBackAreAnsweredInOrder) {
    startServer();
    // Also with the handshake in the same write: the handshake takes its
    // eight bytes and leaves the requests to the receives that follow.
    for (const bool withHandshake : {false, true}) {
        auto client = connect(!withHandshake);
        Bytes all;
        if (withHandshake) all = TOVRA::Network::Brisel::encodeHandshake(TOVRA::Network::Brisel::kProtocolVersion);
        const Bytes first = frameOf(MessageStorage(msg::RequisicaoRecuperaEmpresas{}));
        const Bytes second = frameOf(MessageStorage(msg::RequisicaoConsultaVencimentoCertificado{}));
        all.insert(all.end(), first.begin(), first.end());
        all.insert(all.end(), second.begin(), second.end());
        ASSERT_FALSE(client->sendBytes(all));
        if (withHandshake) {
            std::uint8_t answer[TOVRA::Network::Brisel::kHandshakeSize];
            ASSERT_EQ(::recv(client->socket().native_handle(), answer, sizeof answer, MSG_WAITALL),
                      ssize_t(sizeof answer));
        }

        MessageStorage one, two;
        ASSERT_FALSE(client->receive(one)) << withHandshake;
        ASSERT_FALSE(client->receive(two)) << withHandshake;
        EXPECT_TRUE(one.holds<msg::RespostaRecuperaEmpresas>());
        // No company with an empty CNPJ: its failure reply.
        ASSERT_TRUE(two.holds<msg::RespostaConsultaVencimentoCertificado>()) << two.index();
        EXPECT_EQ(two.get<msg::RespostaConsultaVencimentoCertificado>().status, 2);
        expectAnswered(*client);  // and the loop goes on
    }
}

TEST_F(ServerTest, AResponseFromAClientIsLoggedByItsCodeAndNotAnswered) {
    startServer();
    const struct {
        std::uint16_t index;
        const char* line;
    } cases[] = {{29, "Mensagem (in)esperada recebida: 6"},
                 {79, "Mensagem (in)esperada recebida: 81"},
                 {41, "Mensagem (in)esperada recebida: 48"}};
    for (const auto& c : cases) {
        auto client = connect();
        const std::uint16_t code = TOVRA::Network::Brisel::messageCode(c.index);
        Bytes frame = {0, 0, 0, 0, 0, std::uint8_t(c.index), std::uint8_t(code >> 8), std::uint8_t(code)};
        if (c.index == 29) frame = frameOf(MessageStorage(msg::RespostaAlteracaoModoEmissao{"x", 0}));
        if (c.index == 79) frame = frameOf(MessageStorage(msg::RespostaConsultaNumeracaoInutilizadaFiltrosConcluido{}));
        ASSERT_FALSE(client->sendBytes(frame));
        expectClosed(*client);
        EXPECT_TRUE(eventually([&] { return count(c.line) == 1; })) << c.line;
    }
}

// A long request whose service fails gets its failure reply from the
// worker pool, and the connection goes on.
TEST_F(ServerTest, AFailedLongRequestGetsItsFailureReply) {
    startServer();
    auto client = connect();
    MessageStorage reply;
    ASSERT_FALSE(client->call(msg::RequisicaoResolverDocumentoEletronico{}, reply));
    ASSERT_TRUE(reply.holds<msg::RespostaResolverDocumentoEletronico>()) << reply.index();
    EXPECT_EQ(reply.get<msg::RespostaResolverDocumentoEletronico>().status, 15);
    EXPECT_FALSE(reply.get<msg::RespostaResolverDocumentoEletronico>().mensagem.empty());
    expectAnswered(*client);
}

struct Malformed {
    const char* name;
    bool afterHandshake;
    Bytes bytes;
    const char* logLine;  // prefix; nullptr when nothing may be logged
};

// Each kind of bad input closes its own connection, is logged as the loop
// logs it, and leaves every other connection served.
TEST_F(ServerTest, MalformedInputClosesOnlyItsConnection) {
    startServer();
    auto bystander = connect();
    const Malformed cases[] = {
        {"not a handshake", false, {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, "Handshake error("},
        {"version 0", false, {'B', 'R', 'S', 'L', 0, 0, 0, 0}, "Handshake error("},
        {"frame over the limit", true, {0x04, 0, 0, 1, 0, 26, 0, 126}, "Receive message error("},
        {"code of another index", true, {0, 0, 0, 4, 0, 26, 0, 125, 0, 0, 0, 0}, "Receive message error("},
        {"trailing bytes", true, {0, 0, 0, 5, 0, 26, 0, 126, 0, 0, 0, 0, 9}, "Receive message error("},
        {"count beyond the payload", true, {0, 0, 0, 4, 0, 26, 0, 126, 0, 0, 0, 9}, "Receive message error("},
        {"index beyond the catalogue", true, {0, 0, 0, 0, 0, 99, 0, 0}, nullptr},
    };
    for (const auto& c : cases) {
        lumo::log::v0::clear_memory_records();
        auto client = connect(c.afterHandshake);
        ASSERT_FALSE(client->sendBytes(c.bytes)) << c.name;
        expectClosed(*client);
        if (c.logLine) {
            EXPECT_TRUE(eventually([&] { return logged(c.logLine); })) << c.name;
            EXPECT_EQ(records().size(), 1u) << c.name;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_TRUE(records().empty()) << c.name;
        }
        expectAnswered(*bystander);
    }
}

TEST_F(ServerTest, PeersThatLeaveAreNotLogged) {
    startServer();
    { auto gone = connect(false); }               // before the handshake
    {
        auto gone = connect(false);  // during the handshake's answer
        ASSERT_FALSE(gone->sendBytes(TOVRA::Network::Brisel::encodeHandshake(TOVRA::Network::Brisel::kProtocolVersion)));
    }
    { auto gone = connect(); }                    // between requests
    {
        auto gone = connect();
        ASSERT_FALSE(gone->sendBytes({0, 0, 0, 40, 0, 26}));  // in the middle of a frame
    }
    {
        // A whole request, then gone before the reply: the process still
        // runs, and its reply fails or meets the end of the stream quietly.
        auto gone = connect();
        ASSERT_FALSE(gone->sendBytes(frameOf(MessageStorage(msg::RequisicaoRecuperaEmpresas{}))));
    }
    auto client = connect();
    expectAnswered(*client);
    EXPECT_TRUE(eventually([&] { return loop_->server().connectionCount() == 1; }));
    EXPECT_TRUE(records().empty()) << texts();
}

TEST_F(ServerTest, StartTwiceStopTwiceAndStopBeforeStart) {
    TOVRA::App::Brisel::Server idle(loop_->context(), 0);
    idle.stop();  // nothing to stop
    auto& server = startServer();
    const auto port = server.port();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(server.start());
    EXPECT_EQ(server.port(), port);
    server.stop();
    server.stop();
    Client late;
    EXPECT_TRUE(late.connect("127.0.0.1", port));
    EXPECT_TRUE(records().empty());
}

TEST_F(ServerTest, APortInUseFailsTheStartWithAReason) {
    auto& first = startServer();
    TOVRA::App::Brisel::Server second(loop_->context(), first.port());
    EXPECT_FALSE(second.start());
    EXPECT_TRUE(logged("Falha ao iniciar o servidor na porta " + std::to_string(first.port())));
    auto client = connect();
    expectAnswered(*client);  // the first one is untouched
}

// Stopping shuts the open connections down, so that the I/O threads can
// be joined; a silent client would otherwise keep its receive forever.
TEST_F(ServerTest, StopClosesOpenConnectionsAndLetsTheThreadsEnd) {
    startServer();
    auto silent = connect();
    auto handshaking = connect(false);
    loop_->server().stop();
    expectClosed(*silent);
    expectClosed(*handshaking);
    loop_->stop();  // returns only when the I/O threads have ended
    EXPECT_EQ(loop_->server().connectionCount(), 0u);
}

}  // namespace
}  // namespace brisel_test
