// The push of print-service jobs, against a real client playing the print
// service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <tovra/network/brisel/message.h>

#include "app/brisel/connection.h"
#include "app/brisel/endprocess.h"
#include "app/brisel/printservicepush.h"
#include "harness.h"

namespace brisel_test {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
using namespace TOVRA::App::Brisel;
using namespace std::chrono_literals;

msg::RespostaConectarPrintServiceConcluido jobs(const char* chave) {
    msg::RespostaConectarPrintServiceConcluido r;
    r.impressoesAutorizacao.resize(1);
    r.impressoesAutorizacao[0].chave = QString::fromUtf8(chave);
    r.impressoesAutorizacao[0].copias = 2;
    r.empresas.resize(1);
    r.empresas[0].cnpj.set_cnpj(std::uint64_t(11222333000181ull));
    return r;
}

class PushTest : public BriselTest {
protected:
    // A connection as the registration leaves it: nothing pending, loop idle.
    std::shared_ptr<Stream> registered(Client& client) {
        auto stream = pair(client);
        stream->setLoopIdle();
        return stream;
    }
};

TEST_F(PushTest, APushReachesThePrintServiceWhichCanThenMakeRequests) {
    Client client;
    auto stream = registered(client);
    EXPECT_TRUE(PushPrintService(stream, jobs("35260000000000000000000000000000000000000001"), 5s));

    MessageStorage pushed;
    ASSERT_FALSE(client.receive(pushed));
    ASSERT_TRUE(pushed.holds<msg::RespostaConectarPrintServiceConcluido>());
    auto& r = pushed.get<msg::RespostaConectarPrintServiceConcluido>();
    ASSERT_EQ(r.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(r.impressoesAutorizacao[0].copias, 2);
    EXPECT_EQ(r.empresas.size(), 1u);

    // The push restarted the request loop; a second push leaves it alone.
    EXPECT_TRUE(PushPrintService(stream, jobs("2"), 5s));
    ASSERT_FALSE(client.receive(pushed));
    MessageStorage reply;
    ASSERT_FALSE(client.call(msg::RequisicaoRecuperaEmpresas{}, reply));
    EXPECT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
}

TEST_F(PushTest, APushToAGonePrintServiceFailsWithoutALine) {
    Client client;
    auto stream = registered(client);
    client.close();
    // The first writes may still land in the socket buffer; the peer's
    // reset shows on a later one.
    bool ok = true;
    for (int i = 0; i < 20 && ok; ++i) {
        auto big = jobs("x");
        big.documentos.resize(1);
        big.documentos[0].xmlAutorizacao.assign(1024 * 1024, 'x');
        ok = PushPrintService(stream, std::move(big), 5s);
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(records().empty());
}

// A print service that stops reading does not hold the manager: the push
// gives up after its time limit and the connection is shut down.
TEST_F(PushTest, APrintServiceThatStopsReadingIsDropped) {
    Client client;
    auto stream = registered(client);
    auto big = jobs("x");
    big.documentos.resize(1);
    big.documentos[0].xmlAutorizacao.assign(64 * 1024 * 1024, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(PushPrintService(stream, std::move(big), 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // gives up; a loaded machine may be slow to get there

    // What the client reads now ends early: the server shut the connection.
    client.setTimeout(5s);
    MessageStorage m;
    EXPECT_TRUE(client.receive(m));
}

// A completion that never comes (here the connection's I/O context never
// runs) counts as a failed push once the bound has passed; nothing throws.
TEST_F(PushTest, APushWhoseCompletionNeverComesFails) {
    asio::io_context idle;  // declared first: it outlives the stream it holds in its queue
    asio::ip::tcp::acceptor acceptor(idle, {asio::ip::make_address("127.0.0.1"), 0});
    Client client;
    ASSERT_FALSE(client.connect("127.0.0.1", acceptor.local_endpoint().port()));
    asio::ip::tcp::socket socket(idle);
    acceptor.accept(socket);
    auto stream = std::make_shared<Stream>(std::move(socket));
    stream->setLoopIdle();
    EXPECT_FALSE(PushPrintService(stream, jobs("k"), 200ms));
    EXPECT_TRUE(records().empty());
}

// A reply being written and a push from another thread go out one after
// the other, each frame whole.
TEST_F(PushTest, APushAndAReplyNeverInterleave) {
    Client client;
    auto stream = pair(client);  // a print service past its first push: its loop runs
    msg::RespostaDownloadXMLConcluido reply;
    reply.arquivo.assign(16 * 1024 * 1024, 0x42);
    EndProcess(stream, std::move(reply));
    auto pushed = std::async(std::launch::async, [&] { return PushPrintService(stream, jobs("k"), 10s); });

    MessageStorage first, second;
    ASSERT_FALSE(client.receive(first));
    ASSERT_FALSE(client.receive(second));
    EXPECT_TRUE(pushed.get());
    ASSERT_TRUE(first.holds<msg::RespostaDownloadXMLConcluido>());
    EXPECT_EQ(first.get<msg::RespostaDownloadXMLConcluido>().arquivo.size(), 16u * 1024 * 1024);
    EXPECT_TRUE(second.holds<msg::RespostaConectarPrintServiceConcluido>());
}

}  // namespace
}  // namespace brisel_test
