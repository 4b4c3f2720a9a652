// An I/O context run by two threads, the daemon's Brisel server on a free
// loopback port, and server-side streams paired with a client, for the
// tests of the Brisel transport.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/stream.h>

#include "app/brisel/server.h"
#include "app/brisel/workerpool.h"
#include "support/memorylog.h"

namespace brisel_test {

using TOVRA::Network::Brisel::Client;
using TOVRA::Network::Brisel::MessageStorage;
using TOVRA::Network::Brisel::Stream;

// The I/O threads, the worker pool and the server of one test.
class BriselLoop {
public:
    static constexpr std::size_t kWorkers = 2;
    static constexpr std::size_t kWaiting = 2;

    BriselLoop() {
        work_.emplace(context_.get_executor());
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
        EXPECT_TRUE(TOVRA::App::Brisel::WorkerPool::instance().start(kWorkers, kWaiting));
    }
    ~BriselLoop() { stop(); }

    // Stops the server and the workers and waits for the I/O threads to run
    // out of work.
    void stop() {
        if (server_) server_->stop();
        TOVRA::App::Brisel::WorkerPool::instance().stop();
        work_.reset();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // The daemon's server on a free port.
    TOVRA::App::Brisel::Server& startServer() {
        server_ = std::make_unique<TOVRA::App::Brisel::Server>(context_, 0);
        EXPECT_TRUE(server_->start());
        return *server_;
    }

    // A client connected to the server and past the handshake.
    std::unique_ptr<Client> connect(bool handshake = true) {
        auto client = std::make_unique<Client>();
        client->setTimeout(std::chrono::seconds(10));
        EXPECT_FALSE(client->connect("127.0.0.1", server_->port()));
        if (handshake) {
            EXPECT_FALSE(client->handshake());
        }
        return client;
    }

    // A server-side stream and its connected client, without handshake and
    // without a request loop: for driving sends directly.
    std::shared_ptr<Stream> pair(Client& client) {
        asio::ip::tcp::acceptor acceptor(context_, {asio::ip::make_address("127.0.0.1"), 0});
        EXPECT_FALSE(client.connect("127.0.0.1", acceptor.local_endpoint().port()));
        client.setTimeout(std::chrono::seconds(10));
        asio::ip::tcp::socket socket(context_);
        acceptor.accept(socket);
        return std::make_shared<Stream>(std::move(socket));
    }

    asio::io_context& context() { return context_; }
    TOVRA::App::Brisel::Server& server() { return *server_; }

private:
    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<TOVRA::App::Brisel::Server> server_;
};

// Waits until pred holds, at most a few seconds.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class BriselTest : public tovra::test::MemoryLogTest {
protected:
    void SetUp() override {
        MemoryLogTest::SetUp();
        loop_ = std::make_unique<BriselLoop>();
    }
    void TearDown() override {
        loop_.reset();
        MemoryLogTest::TearDown();
    }

    TOVRA::App::Brisel::Server& startServer() { return loop_->startServer(); }
    std::unique_ptr<Client> connect(bool handshake = true) { return loop_->connect(handshake); }
    std::shared_ptr<Stream> pair(Client& client) { return loop_->pair(client); }

    // Number of log records whose text is text.
    static int count(const std::string& text) {
        int n = 0;
        for (const auto& r : records()) n += r.text == text;
        return n;
    }
    // Every record's text, one a line: for failure messages.
    static std::string texts() {
        std::string out;
        for (const auto& r : records()) out += r.text + "\n";
        return out;
    }
    static bool logged(const std::string& prefix) {
        for (const auto& r : records())
            if (r.text.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::unique_ptr<BriselLoop> loop_;
};

}  // namespace brisel_test
