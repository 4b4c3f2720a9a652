// The TCP listener of the Brisel front-end: accepts connections on every
// IPv4 address and starts the request loop of each.
//
// start(), stopAccepting() and stop() run on the daemon's main thread; the
// accept completions on the I/O threads. Stopping also shuts down the
// connections still open, once their requests under way have been
// answered, so that the I/O threads run out of work and can be joined.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

class Server {
public:
    // Port 0 takes a free port (for tests); port() tells which.
    Server(asio::io_context& context, std::uint16_t port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens, binds and listens (backlog 500), then accepts. Returns false,
    // after logging why on "tovra.brisel.server", when the port cannot be
    // used. A second start while running does nothing and returns true.
    bool start();
    // Stops accepting and taking requests, and returns: a connection waiting
    // for a request is shut down now, a request received from now on is not
    // processed, and a connection whose request is under way (on an I/O
    // thread or the worker pool) is shut down once its reply has been
    // written. Does nothing when not running.
    void stopAccepting();
    // stopAccepting(), then waits until no request is under way (the I/O
    // threads and the worker pool must still run) and shuts down the
    // connections still open.
    void stop();

    std::uint16_t port() const noexcept { return port_.load(); }
    // Connections accepted and still alive.
    std::size_t connectionCount();

private:
    void doAccept();
    void onAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
    bool track(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream);
    // Whether a connection still open has a request under way.
    bool requestUnderWay();

    // Constant after construction.
    asio::io_context& context_;

    std::atomic<std::uint16_t> port_;
    std::atomic<bool> running_{false};

    // State below is protected by mutex_.
    std::mutex mutex_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;  // re-arms the accept after a failure
    std::vector<std::weak_ptr<TOVRA::Network::Brisel::Stream>> connections_;
    std::size_t pruneAt_ = 64;
};

}  // namespace TOVRA::App::Brisel
