// The push of print-service jobs, against a real client playing the print
// service.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include <chrono>
#include <future>
#include <thread>

#include <asio/post.hpp>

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
    EXPECT_EQ(PushPrintService(stream, jobs("35260000000000000000000000000000000000000001"), 5s),
              ResultadoPush::enviado);

    MessageStorage pushed;
    ASSERT_FALSE(client.receive(pushed));
    ASSERT_TRUE(pushed.holds<msg::RespostaConectarPrintServiceConcluido>());
    auto& r = pushed.get<msg::RespostaConectarPrintServiceConcluido>();
    ASSERT_EQ(r.impressoesAutorizacao.size(), 1u);
    EXPECT_EQ(r.impressoesAutorizacao[0].copias, 2);
    EXPECT_EQ(r.empresas.size(), 1u);

    // The push restarted the request loop; a second push leaves it alone.
    EXPECT_EQ(PushPrintService(stream, jobs("2"), 5s), ResultadoPush::enviado);
    ASSERT_FALSE(client.receive(pushed));
    MessageStorage reply;
    ASSERT_FALSE(client.call(msg::RequisicaoRecuperaEmpresas{}, reply));
    EXPECT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
}

// A print service that has gone takes nothing: its first push fails as soon
// as its connection is known to be closed (its end of the stream, or a
// reset), not at the bound. The push logs nothing; the manager does.
TEST_F(PushTest, APushToAGonePrintServiceFailsWithoutALine) {
    const struct {
        const char* caso;
        bool reset;  // gone with a reset rather than with the end of its stream
    } casos[] = {{"closed", false}, {"reset", true}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        Client client;
        auto stream = registered(client);
        if (c.reset) client.socket().set_option(asio::socket_base::linger(true, 0));
        client.close();
        // A small push: its write ends at once, whatever comes back.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(PushPrintService(stream, jobs("x"), 20s), ResultadoPush::falhou);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_TRUE(records().empty()) << texts();
    }
}

// A print service that reads a push to its last byte and closes at once has
// taken it: its system acknowledged every byte, whichever of the close and
// the write's completion the push sees first. Here the connection's strand
// is held between the write and its completion until the close is seen.
TEST_F(PushTest, APushReadWholeAndThenClosedIsTaken) {
    Client client;
    auto stream = registered(client);
    std::promise<void> armar, concluir;
    // Both holds end whatever the test does, or the I/O threads never would.
    struct Soltar {
        std::promise<void>& p;
        ~Soltar() {
            try {
                p.set_value();
            } catch (const std::future_error&) {
            }
        }
    } soltar_armar{armar}, soltar_concluir{concluir};
    // The first hold keeps the push from being armed until the second is
    // queued behind its arming; the write's completion, which the arming's
    // write queues on the strand, then waits behind the second.
    asio::post(stream->strand(), [f = armar.get_future().share()] { f.wait(); });
    PushEmCurso push(stream, jobs("35260000000000000000000000000000000000000001"), 5s);
    asio::post(stream->strand(), [f = concluir.get_future().share()] { f.wait(); });
    armar.set_value();

    MessageStorage m;
    ASSERT_FALSE(client.receive(m));
    ASSERT_TRUE(m.holds<msg::RespostaConectarPrintServiceConcluido>());
    client.close();
    ASSERT_TRUE(eventually([&] { return stream->peerClosed(); }));
    const auto antes = push.verificar();
    concluir.set_value();
    EXPECT_FALSE(antes.has_value()) << "ended before its write had: " << int(*antes);

    std::optional<ResultadoPush> resultado;
    while (!(resultado = push.verificar())) std::this_thread::sleep_for(kVerificacaoPush);
    EXPECT_EQ(*resultado, ResultadoPush::enviado);
    EXPECT_GT(push.recebidos(), 0u);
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
    EXPECT_EQ(PushPrintService(stream, std::move(big), 300ms), ResultadoPush::expirou);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // gives up; a loaded machine may be slow to get there

    // What the client reads now ends early: the server shut the connection.
    client.setTimeout(5s);
    MessageStorage m;
    EXPECT_TRUE(client.receive(m));
}

// Written is not taken. A push of 400 KB fits in this side's socket buffer
// at once, so its write ends whether the print service reads or not; the
// print service's receive buffer is 1 KiB. It is taken only once the print
// service's system has acknowledged all of it; otherwise the push's bound,
// or the stop's deadline when that comes first, resets the connection, so
// that the print service never reads the push given up whole.
TEST_F(PushTest, APushIsTakenOnlyOnceThePrintServiceAcknowledgedAllOfIt) {
    const struct {
        const char* caso;
        bool le;
        bool parada;  // the stop's deadline comes before the push's bound
        ResultadoPush esperado;
    } casos[] = {
        {"reads", true, false, ResultadoPush::enviado},
        {"never reads", false, false, ResultadoPush::expirou},
        {"never reads, the stop's deadline first", false, true, ResultadoPush::interrompido},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        Client client;
        asio::error_code ec;
        client.socket().open(asio::ip::tcp::v4(), ec);
        if (!ec) client.socket().set_option(asio::socket_base::receive_buffer_size(1024), ec);
        ASSERT_FALSE(ec) << ec.message();
        auto stream = registered(client);
        auto big = jobs("x");
        big.documentos.resize(1);
        big.documentos[0].xmlAutorizacao.assign(400 * 1024, 'x');
        LimitePush limite;
        if (c.parada) limite.definir(std::chrono::steady_clock::now() + 1s);
        std::future<std::error_condition> leitura;
        if (c.le)
            leitura = std::async(std::launch::async, [&client] {
                MessageStorage m;
                return client.receive(m);
            });
        EXPECT_EQ(PushPrintService(stream, std::move(big), c.parada ? 30s : 2s, &limite), c.esperado);
        if (c.le) {
            EXPECT_FALSE(leitura.get());
            continue;
        }
        // Read now: at most what the print service's system held, never the
        // whole push; what this side had still to send was discarded with
        // a reset.
        MessageStorage m;
        client.setTimeout(5s);
        const std::error_condition fim = client.receive(m);
        EXPECT_EQ(fim.value(), ECONNRESET) << fim.message();
    }
}

// A push goes on as long as the print service takes it, however much
// longer than its window (1 s here, so at least 1 KiB in each): one read at
// 20 KB/s takes 3 s and is taken. It is given up once a window passes in
// which the print service took less: one that reads part of it and then
// stops, about a window after it stopped; one that reads below the floor
// rate (300 bytes a second). The print service's receive buffer is 1 KiB.
TEST_F(PushTest, APushGoesOnWhileThePrintServiceTakesItAndNoLonger) {
    const struct {
        const char* caso;
        std::size_t taxa;  // bytes a second it reads at
        std::size_t le;    // bytes it reads in all
        ResultadoPush esperado;
    } casos[] = {
        {"reads at 20 KB/s", 20 * 1024, SIZE_MAX, ResultadoPush::enviado},
        {"reads 8 KB at 20 KB/s, then stops", 20 * 1024, 8 * 1024, ResultadoPush::expirou},
        {"reads at 300 bytes a second", 300, SIZE_MAX, ResultadoPush::expirou},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        Client client;
        asio::error_code ec;
        client.socket().open(asio::ip::tcp::v4(), ec);
        if (!ec) client.socket().set_option(asio::socket_base::receive_buffer_size(1024), ec);
        ASSERT_FALSE(ec) << ec.message();
        auto stream = registered(client);
        auto grande = jobs("x");
        grande.documentos.resize(1);
        grande.documentos[0].xmlAutorizacao.assign(60 * 1024, 'x');
        std::atomic<bool> fim{false};
        std::atomic<std::size_t> lidos{0};
        std::thread leitura([&] {
            const int fd = client.socket().native_handle();
            auto proxima = std::chrono::steady_clock::now();
            while (!fim && lidos < c.le) {
                std::this_thread::sleep_until(proxima);
                std::uint8_t bloco[256];
                const ssize_t n = ::recv(fd, bloco, std::min(sizeof bloco, c.le - lidos), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
                if (n < 0) {
                    proxima = std::chrono::steady_clock::now() + 5ms;
                    continue;
                }
                lidos += std::size_t(n);
                proxima += std::chrono::microseconds(std::size_t(n) * 1000000 / c.taxa);
            }
        });
        const auto inicio = std::chrono::steady_clock::now();
        PushEmCurso push(stream, std::move(grande), 1s);
        std::optional<ResultadoPush> resultado;
        while (!(resultado = push.verificar())) std::this_thread::sleep_for(kVerificacaoPush);
        const auto levou = std::chrono::steady_clock::now() - inicio;
        fim = true;
        leitura.join();
        EXPECT_EQ(*resultado, c.esperado) << lidos << " bytes read";
        if (c.esperado == ResultadoPush::enviado) EXPECT_GT(levou, 2s) << "longer than its window";
        EXPECT_GT(push.duracao(), std::chrono::steady_clock::duration::zero());
    }
}

// A push that never gets its turn on the connection (here the connection's
// I/O context never runs, as when every I/O thread is busy) is withdrawn
// once the bound has passed: the cycle is skipped, nothing is sent later,
// and the connection stays open.
TEST_F(PushTest, APushThatNeverStartsIsSkippedAndTheConnectionKept) {
    asio::io_context idle;  // declared first: it outlives the stream it holds in its queue
    asio::ip::tcp::acceptor acceptor(idle, {asio::ip::make_address("127.0.0.1"), 0});
    Client client;
    ASSERT_FALSE(client.connect("127.0.0.1", acceptor.local_endpoint().port()));
    asio::ip::tcp::socket socket(idle);
    acceptor.accept(socket);
    auto stream = std::make_shared<Stream>(std::move(socket));
    stream->setLoopIdle();
    EXPECT_EQ(PushPrintService(stream, jobs("k"), 200ms), ResultadoPush::adiado);
    EXPECT_TRUE(records().empty());

    // The withdrawn push stays unsent when the context runs at last, and the
    // loop is still the next push's to restart.
    idle.run_for(200ms);
    EXPECT_TRUE(stream->socket().is_open());
    EXPECT_TRUE(stream->claimIdleLoop());
    client.setTimeout(300ms);
    MessageStorage m;
    EXPECT_EQ(client.receive(m).value(), ETIMEDOUT);  // nothing arrived, and the connection was not shut down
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
    EXPECT_EQ(pushed.get(), ResultadoPush::enviado);
    ASSERT_TRUE(first.holds<msg::RespostaDownloadXMLConcluido>());
    EXPECT_EQ(first.get<msg::RespostaDownloadXMLConcluido>().arquivo.size(), 16u * 1024 * 1024);
    EXPECT_TRUE(second.holds<msg::RespostaConectarPrintServiceConcluido>());
}

}  // namespace
}  // namespace brisel_test
