#include "app/brisel/server.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "app/brisel/connection.h"
#include "app/encerramento.h"
#include "app/log.h"

namespace TOVRA::App::Brisel {

namespace {
namespace categories = tovra::app::log::categories;
using lumo::log::v0::level;
using asio::ip::tcp;

constexpr int kBacklog = 500;
// Pause before accepting again after a failed accept (no descriptors
// left, for example), so that the failure is not retried in a busy loop.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often stop() looks again for a request under way.
constexpr std::chrono::milliseconds kRequestPoll{10};

// Bytes taken between two readings of Stream::outputTaken(), which may be
// put off by a write completing as it is read.
std::uint64_t since(std::uint64_t before, std::uint64_t now) { return now > before ? now - before : 0; }
}  // namespace

Server::Server(asio::io_context& context, std::uint16_t port)
    : context_(context), port_(port), acceptor_(context), retry_(context) {}

Server::~Server() {
    std::lock_guard<std::mutex> lock(mutex_);
    asio::error_code ignored;
    if (acceptor_.is_open()) acceptor_.close(ignored);
}

bool Server::start() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return true;

    std::lock_guard<std::mutex> lock(mutex_);
    asio::error_code ec;
    const tcp::endpoint endpoint(tcp::v4(), port_.load());
    const char* step = "open";
    acceptor_.open(endpoint.protocol(), ec);
    // The connections of the daemon that stopped before this one linger in
    // TIME-WAIT for a minute; without address reuse they would hold the
    // port for as long. Linux still refuses a second listener on the port.
    if (!ec) {
        step = "setsockopt";
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
        step = "bind";
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        step = "listen";
        acceptor_.listen(kBacklog, ec);
    }
    if (ec) {
        tovra::app::log::write(categories::brisel_server, level::error,
                               "Falha ao iniciar o servidor na porta {0} ({1}): {2}", port_.load(), step,
                               ec.message());
        asio::error_code ignored;
        acceptor_.close(ignored);
        running_.store(false);
        return false;
    }
    port_.store(acceptor_.local_endpoint(ec).port());
    doAccept();
    return true;
}

void Server::stopAccepting() {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return;

    std::vector<std::weak_ptr<TOVRA::Network::Brisel::Stream>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asio::error_code ignored;
        retry_.cancel();
        acceptor_.cancel(ignored);
        acceptor_.close(ignored);
        // The replies' progress counts from here.
        const auto now = std::chrono::steady_clock::now();
        for (auto& c : connections_) {
            if (auto stream = c.stream.lock()) c.atStop = c.taken = stream->outputTaken();
            c.since = now;
            connections.push_back(c.stream);
        }
    }
    for (auto& weak : connections) {
        if (auto stream = weak.lock()) stream->refuseRequests();
    }
}

bool Server::workUnderWay() { return underWay().work; }

void Server::stop() {
    stopAccepting();
    while (workUnderWay()) std::this_thread::sleep_for(kRequestPoll);
    stop(std::chrono::steady_clock::now() + tovra::app::kReplyGrace);
}

void Server::stop(std::chrono::steady_clock::time_point deadline) {
    stopAccepting();
    for (;;) {
        const UnderWay found = underWay();
        if (!found.work && !found.replies) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& c : connections_) {
                const auto stream = c.stream.lock();
                if (stream && stream->requestUnderWay())
                    giveUp(*stream, Reason::deadline, since(c.atStop, stream->outputTaken()));
            }
            break;
        }
        std::this_thread::sleep_for(kRequestPoll);
    }

    std::vector<Connection> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& c : connections) {
        if (auto stream = c.stream.lock()) stream->closeInOrder();
    }
}

Server::UnderWay Server::underWay() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    UnderWay found;
    for (auto& c : connections_) {
        const auto stream = c.stream.lock();
        if (!stream || !stream->requestUnderWay()) continue;
        // Work still under way: its reply not handed to the send yet,
        // whatever else the connection is writing (a print push).
        if (!stream->replying()) {
            found.work = true;
            c.taken = stream->outputTaken();
            c.since = now;
            continue;
        }
        found.replies = true;
        // A client that took something since the last look: the reply has
        // not stalled.
        const std::uint64_t taken = stream->outputTaken();
        if (taken != c.taken) {
            c.taken = taken;
            c.since = now;
        } else if (now - c.since >= kReplyStallLimit) {
            giveUp(*stream, Reason::stalled, since(c.atStop, taken));
            c.since = now;
        }
    }
    return found;
}

// Only the writing is given up: the work of the request is done and stored.
// The send fails, and its completion ends the request.
void Server::giveUp(TOVRA::Network::Brisel::Stream& stream, Reason reason, std::uint64_t taken) {
    asio::error_code ec;
    const auto peer = stream.socket().remote_endpoint(ec);
    const std::string client = ec ? std::string("desconhecido")
                                  : peer.address().to_string() + ":" + std::to_string(peer.port());
    if (reason == Reason::stalled) {
        tovra::app::log::write(categories::brisel_server, level::warning,
                               "Resposta abandonada no encerramento: o cliente {0} não recebeu nada dela em {1} s",
                               client, kReplyStallLimit.count());
    } else {
        tovra::app::log::write(categories::brisel_server, level::warning,
                               "Resposta abandonada no encerramento: o prazo de {0} s acabou e o cliente {1} recebeu "
                               "{2} bytes desde o início do encerramento",
                               tovra::app::kReplyGrace.count(), client, taken);
    }
    stream.close();
}

std::size_t Server::connectionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (auto& c : connections_) n += !c.stream.expired();
    return n;
}

// Called with mutex_ held.
void Server::doAccept() {
    acceptor_.async_accept(context_, [this](const asio::error_code& ec, tcp::socket socket) {
        onAccept(ec, std::move(socket));
    });
}

void Server::onAccept(const asio::error_code& ec, tcp::socket socket) {
    if (ec) {
        const bool silent = ec == asio::error::eof || (ec == asio::error::operation_aborted && !running_.load());
        if (!silent) {
            tovra::app::log::write(categories::brisel_server, level::error, "Accept error({0}): {1}", ec.value(),
                                   ec.message());
        }
    } else {
        // A connection accepted while stop() runs is dropped at once: stop()
        // shuts down only the connections it finds tracked.
        auto stream = std::make_shared<TOVRA::Network::Brisel::Stream>(std::move(socket));
        if (track(stream)) StartConnection(std::move(stream));
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_.load()) return;
    if (!ec) {
        doAccept();
        return;
    }
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([this](const asio::error_code& waitError) {
        if (waitError) return;
        std::lock_guard<std::mutex> relock(mutex_);
        if (running_.load()) doAccept();
    });
}

bool Server::track(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_.load()) return false;
    if (connections_.size() >= pruneAt_) {
        std::vector<Connection> alive;
        for (auto& c : connections_)
            if (!c.stream.expired()) alive.push_back(std::move(c));
        connections_.swap(alive);
        pruneAt_ = std::max<std::size_t>(64, connections_.size() * 2);
    }
    connections_.push_back({stream});
    return true;
}

}  // namespace TOVRA::App::Brisel
