// Requests per second and p50/p99 latency of the company list (index 26,
// an empty list: the transport, the dispatch and the reply, no database)
// with 1, 16 and 256 connections, beside a bare Asio server that echoes
// frames of the same sizes, measured in the same run.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include "app/brisel/server.h"

namespace {

using namespace TOVRA::Network::Brisel;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// One bare connection: read a frame, write back the reply's frame, prepared
// once: what the transport costs without decoding, dispatch or encoding.
class Echo : public std::enable_shared_from_this<Echo> {
public:
    Echo(tcp::socket s, const std::vector<std::uint8_t>& reply) : socket_(std::move(s)), reply_(reply) {}
    void start() { readHeader(); }

private:
    void readHeader() {
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(header_), [self](asio::error_code ec, std::size_t) {
            if (ec) return;
            const FrameHeader h = readFrameHeader(self->header_);
            self->payload_.resize(h.length);
            asio::async_read(self->socket_, asio::buffer(self->payload_), [self](asio::error_code ec2, std::size_t) {
                if (ec2) return;
                asio::async_write(self->socket_, asio::buffer(self->reply_), [self](asio::error_code ec3, std::size_t) {
                    if (!ec3) self->readHeader();
                });
            });
        });
    }
    tcp::socket socket_;
    std::uint8_t header_[kFrameHeaderSize];
    std::vector<std::uint8_t> payload_;
    std::vector<std::uint8_t> reply_;
};

class EchoServer {
public:
    EchoServer(asio::io_context& ctx, const std::vector<std::uint8_t>& reply)
        : acceptor_(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply_(reply) {
        accept();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    void stop() { acceptor_.close(); }

private:
    void accept() {
        acceptor_.async_accept([this](asio::error_code ec, tcp::socket s) {
            if (ec) return;
            s.set_option(tcp::no_delay(true));
            std::make_shared<Echo>(std::move(s), reply_)->start();
            accept();
        });
    }
    tcp::acceptor acceptor_;
    std::vector<std::uint8_t> reply_;
};

struct Result {
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

// Each connection sends the request and reads one frame back, as fast as it
// can, until the deadline.
Result run(std::uint16_t port, bool handshake, int connections, double seconds, const std::vector<std::uint8_t>& request) {
    std::vector<std::vector<double>> latencies(connections);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            Client client;
            if (client.connect("127.0.0.1", port) || (handshake && client.handshake())) {
                std::fprintf(stderr, "connection failed\n");
                std::exit(1);
            }
            ++ready;
            while (!go.load()) std::this_thread::yield();
            MessageStorage reply;
            while (Clock::now() < deadline) {
                const auto t0 = Clock::now();
                if (client.sendBytes(request) || client.receive(reply)) return;
                latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
        });
    }
    while (ready.load() < connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Result r;
    if (all.empty()) return r;
    r.perSecond = all.size() / elapsed;
    r.p50us = all[all.size() / 2];
    r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const unsigned ioThreads = std::max(2u, std::thread::hardware_concurrency());

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < ioThreads; ++i) threads.emplace_back([&] { context.run(); });

    TOVRA::App::Brisel::Server server(context, 0);
    if (!server.start()) return 1;

    std::vector<std::uint8_t> request, reply;
    encodeFrame(MessageStorage(message::RequisicaoRecuperaEmpresas{}), request);
    encodeFrame(MessageStorage(message::RespostaRecuperaEmpresas{}), reply);
    EchoServer echo(context, reply);

    std::printf("company list (index 26, empty list), %u I/O threads, %.1f s per case\n", ioThreads, seconds);
    std::printf("%11s | %12s %9s %9s | %12s %9s %9s | %s\n", "connections", "brisel req/s", "p50 us", "p99 us",
                "echo req/s", "p50 us", "p99 us", "brisel/echo");
    for (int connections : {1, 16, 256}) {
        const Result b = run(server.port(), true, connections, seconds, request);
        const Result e = run(echo.port(), false, connections, seconds, request);
        std::printf("%11d | %12.0f %9.1f %9.1f | %12.0f %9.1f %9.1f | %.2f\n", connections, b.perSecond, b.p50us,
                    b.p99us, e.perSecond, e.p50us, e.p99us, e.perSecond > 0 ? b.perSecond / e.perSecond : 0.0);
    }

    server.stop();
    echo.stop();
    work.reset();
    context.stop();
    for (auto& t : threads) t.join();
    return 0;
}
