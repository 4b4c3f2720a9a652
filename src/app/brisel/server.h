// The TCP listener of the Brisel front-end: accepts connections on every
// IPv4 address and starts the request loop of each.
//
// start(), stopAccepting() and stop() run on the daemon's main thread; the
// accept completions on the I/O threads. Stopping also closes the
// connections still open, once their requests under way have been
// answered, so that the I/O threads run out of work and can be joined.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

class Server {
public:
    // Once requests are refused, a reply whose client takes nothing of it
    // for this long is given up: its connection is shut down, and stop()
    // waits for it no more.
    static constexpr std::chrono::seconds kReplyStallLimit{10};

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
    // for a request is closed now, a request received from now on is not
    // processed, and a connection whose request is under way (on an I/O
    // thread or the worker pool) is closed once its reply has been written.
    // Each is closed in order (Stream::closeInOrder). Does nothing when not
    // running.
    void stopAccepting();
    // Whether the work of a request is still under way (running, or queued
    // for the worker pool), as opposed to its reply being written; a print
    // push that its connection is writing meanwhile does not make it a
    // reply (Stream::replying()). Once
    // requests are refused, also gives up the replies whose clients take
    // nothing of them for kReplyStallLimit. Called by the main thread while
    // it waits for the work of both front-ends to end.
    bool workUnderWay();
    // stopAccepting(), then waits until no request is under way or until
    // `deadline`, whichever comes first (the I/O threads and the worker
    // pool must still run): a reply whose client takes nothing of it for
    // kReplyStallLimit is given up, and so is every reply still being
    // written at the deadline (logged with its client and the bytes it
    // took). Then closes the connections still open in order. The caller
    // waits for the work first (workUnderWay()), so that only replies are
    // left to give up.
    void stop(std::chrono::steady_clock::time_point deadline);
    // Waits for the work under way, then stop(now + tovra::app::kReplyGrace).
    void stop();

    std::uint16_t port() const noexcept { return port_.load(); }
    // Connections accepted and still alive.
    std::size_t connectionCount();

private:
    void doAccept();
    void onAccept(const asio::error_code& ec, asio::ip::tcp::socket socket);
    bool track(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream);
    // What the connections still open have under way. Shuts down the
    // connections whose reply has stalled for kReplyStallLimit.
    struct UnderWay {
        bool work = false;     // a request whose reply is not handed to the send yet
        bool replies = false;  // a reply being written
    };
    UnderWay underWay();
    // Logs why the reply is given up, and shuts its connection down.
    enum class Reason { stalled, deadline };
    void giveUp(TOVRA::Network::Brisel::Stream& stream, Reason reason, std::uint64_t taken);

    // A connection and, once requests are refused, the progress of its
    // reply as underWay() last saw it.
    struct Connection {
        std::weak_ptr<TOVRA::Network::Brisel::Stream> stream;
        std::uint64_t atStop = 0;                          // Stream::outputTaken() when requests were refused
        std::uint64_t taken = 0;                           // Stream::outputTaken()
        std::chrono::steady_clock::time_point since = {};  // when that figure was first seen
    };

    // Constant after construction.
    asio::io_context& context_;

    std::atomic<std::uint16_t> port_;
    std::atomic<bool> running_{false};

    // State below is protected by mutex_.
    std::mutex mutex_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_;  // re-arms the accept after a failure
    std::vector<Connection> connections_;
    std::size_t pruneAt_ = 64;
};

}  // namespace TOVRA::App::Brisel
