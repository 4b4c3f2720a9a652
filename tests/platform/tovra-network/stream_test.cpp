// The orderly close of a connection and the progress figure of its output,
// with a real client socket on loopback.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <tovra/network/brisel/async.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/stream.h>

namespace {

using namespace std::chrono_literals;
using TOVRA::Network::Brisel::Stream;
namespace msg = TOVRA::Network::Brisel::message;

// A server-side stream past its handshake, a client socket with a 4 KiB
// receive buffer connected to it, and an I/O thread.
struct Conexao {
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
    std::shared_ptr<Stream> stream;
    asio::ip::tcp::socket client{context};
    std::thread io;

    Conexao() {
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        client.open(asio::ip::tcp::v4());
        client.set_option(asio::socket_base::receive_buffer_size(4096));
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket s(context);
        acceptor.accept(s);
        stream = std::make_shared<Stream>(std::move(s));
        stream->context().setProtocolVersion(TOVRA::Network::Brisel::kProtocolVersion);
        timeval tv{10, 0};
        ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        io = std::thread([this] { context.run(); });
    }
    ~Conexao() {
        stream.reset();
        work.reset();
        context.stop();
        io.join();
    }

    // Sends a reply whose frame is about `bytes` long; the outcome of the send.
    std::shared_future<std::error_condition> enviar(std::size_t bytes) {
        auto done = std::make_shared<std::promise<std::error_condition>>();
        msg::RespostaDownloadXMLConcluido reply;
        reply.arquivo.assign(bytes, 'x');
        TOVRA::Network::Brisel::AsyncSendMessage(*stream, std::move(reply),
                                                 [done](const std::error_condition& c) { done->set_value(c); });
        return done->get_future().share();
    }

    // Closes the stream in order and lets it go, as the request loop does:
    // its descriptor closes when the close lets go of it too.
    void fechar(std::chrono::milliseconds drain = TOVRA::Network::Brisel::kCloseDrain) {
        fechando = stream;
        stream->closeInOrder(drain);
        stream.reset();
        inicio = std::chrono::steady_clock::now();
    }

    // Waits for the stream closed by fechar() to be gone; the milliseconds
    // from fechar() to then.
    long aguardarFim() {
        while (!fechando.expired() && std::chrono::steady_clock::now() - inicio < 10s) std::this_thread::sleep_for(5ms);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
    }

    std::weak_ptr<Stream> fechando;
    std::chrono::steady_clock::time_point inicio;

    // Reads to the end at about `bytesPerMs`; the bytes read and the errno
    // that ended the reading (0: the end of the stream).
    std::pair<std::size_t, int> lerAteOFim(std::size_t bytesPerMs) {
        std::vector<std::uint8_t> block(16 * 1024);
        std::size_t total = 0;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const ssize_t n = ::recv(client.native_handle(), block.data(), block.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {total, n < 0 ? errno : 0};
            total += static_cast<std::size_t>(n);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(total / bytesPerMs));
        }
    }
};

constexpr std::size_t kGrande = 4 * 1024 * 1024;
// A drain far longer than the closes below that end before it take, even
// on a loaded machine: a close that ends in less than half of it did not
// wait for it.
constexpr auto kDrenoLongo = std::chrono::milliseconds(8000);

// The client writes its next bytes before it has read the reply, and reads
// slowly (about 1 s): the close waits for the reply's end, not for the
// drain, and the client gets all of it, then the end of the stream; a reset
// would drop what it had not taken.
TEST(OrderlyClose, ASlowClientWithUnreadInputGetsTheWholeReply) {
    Conexao c;
    auto sent = c.enviar(kGrande);
    const std::uint8_t next[64] = {};
    ASSERT_EQ(::send(c.client.native_handle(), next, sizeof next, MSG_NOSIGNAL), ssize_t(sizeof next));
    c.fechar(kDrenoLongo);
    const auto [total, erro] = c.lerAteOFim(4 * 1024);
    EXPECT_EQ(erro, 0) << std::strerror(erro) << " after " << total << " bytes";
    EXPECT_GT(total, kGrande);
    EXPECT_FALSE(sent.get());
    EXPECT_LT(c.aguardarFim(), kDrenoLongo.count() / 2);
}

// How long the close takes: until the client closes, or has taken everything
// sent, or the drain time has passed. The drain is long enough that what
// runs beside the test cannot make a close that ends at once look like one
// that waited for it.
TEST(OrderlyClose, EndsAsSoonAsNothingSentCanBeLost) {
    enum class Cliente { fecha, le_tudo, parado };
    const struct {
        const char* caso;
        std::size_t resposta;  // bytes sent before the close
        Cliente cliente;
        bool esperaODreno;
    } casos[] = {
        {"nothing sent, idle client", 0, Cliente::parado, false},
        {"the client closes", 1024 * 1024, Cliente::fecha, false},
        {"the client reads everything", 1024 * 1024, Cliente::le_tudo, false},
        {"the client takes nothing", 1024 * 1024, Cliente::parado, true},
    };
    constexpr long kDreno = 4000;
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        Conexao c;
        if (caso.resposta) c.enviar(caso.resposta);
        c.fechar(std::chrono::milliseconds(kDreno));
        if (caso.cliente == Cliente::fecha) c.client.close();
        if (caso.cliente == Cliente::le_tudo) {
            EXPECT_EQ(c.lerAteOFim(64 * 1024).second, 0);
        }
        const long ms = c.aguardarFim();
        if (caso.esperaODreno) {
            EXPECT_GE(ms, kDreno - 100);
            EXPECT_LT(ms, kDreno + kDreno / 2);
        } else {
            EXPECT_LT(ms, kDreno / 2);
        }
    }
}

TEST(OrderlyClose, ASendLaunchedAfterItFailsAndASecondCloseChangesNothing) {
    Conexao c;
    c.stream->closeInOrder(kDrenoLongo);
    auto sent = c.enviar(16);
    c.fechar();
    EXPECT_TRUE(sent.get());
    std::uint8_t byte;
    EXPECT_EQ(::recv(c.client.native_handle(), &byte, 1, 0), 0);  // the end of the stream, nothing else
    EXPECT_LT(c.aguardarFim(), kDrenoLongo.count() / 2);
}

// The figure stands still while the client reads nothing, however long,
// and grows as it reads.
TEST(OutputTaken, GrowsOnlyAsTheClientReads) {
    Conexao c;
    c.enviar(kGrande);
    // The buffers of the connection fill up: the figure stops growing.
    std::uint64_t parado = c.stream->outputTaken();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        const std::uint64_t agora = c.stream->outputTaken();
        if (agora == parado && agora > 0) break;
        parado = agora;
    }
    EXPECT_TRUE(c.stream->sending());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(c.stream->outputTaken(), parado);
    std::vector<std::uint8_t> block(256 * 1024);
    for (std::size_t lidos = 0; lidos < block.size();) {
        const ssize_t n = ::recv(c.client.native_handle(), block.data(), block.size() - lidos, 0);
        ASSERT_GT(n, 0);
        lidos += std::size_t(n);
    }
    // The client's TCP acknowledges what it read, perhaps a little later.
    for (int i = 0; i < 200 && c.stream->outputTaken() == parado; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(c.stream->outputTaken(), parado);
}

}  // namespace
