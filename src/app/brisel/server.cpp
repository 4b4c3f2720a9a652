#include "app/brisel/server.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "app/brisel/connection.h"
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
        connections = connections_;
    }
    for (auto& weak : connections) {
        if (auto stream = weak.lock()) stream->refuseRequests();
    }
}

void Server::stop() {
    stopAccepting();
    while (requestUnderWay()) std::this_thread::sleep_for(kRequestPoll);

    std::vector<std::weak_ptr<TOVRA::Network::Brisel::Stream>> connections;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& weak : connections) {
        if (auto stream = weak.lock()) stream->close();
    }
}

bool Server::requestUnderWay() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(connections_.begin(), connections_.end(), [](const auto& weak) {
        const auto stream = weak.lock();
        return stream && stream->requestUnderWay();
    });
}

std::size_t Server::connectionCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (auto& weak : connections_) n += !weak.expired();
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
        std::vector<std::weak_ptr<TOVRA::Network::Brisel::Stream>> alive;
        for (auto& weak : connections_)
            if (!weak.expired()) alive.push_back(std::move(weak));
        connections_.swap(alive);
        pruneAt_ = std::max<std::size_t>(64, connections_.size() * 2);
    }
    connections_.push_back(stream);
    return true;
}

}  // namespace TOVRA::App::Brisel
