// The operation driver and the socket buffer it works on.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <tovra/network/brisel/async.h>
#include <tovra/network/brisel/stream.h>

namespace {

using namespace TOVRA::Network;
using Brisel::Stream;

// An operation that finishes at once with the result it was given.
struct ImmediateOperation {
    std::uint32_t result;
    std::uint32_t start(Brisel::detail::SocketContext&, std::error_condition&) { return result; }
    std::uint32_t resume(Brisel::detail::SocketContext&, std::size_t, std::error_condition&) { return result; }
    template <typename Executor, typename Completion>
    void finish(const Executor& ex, Completion& completion, const std::error_condition& ec) {
        asio::post(ex, [c = std::move(completion), ec]() mutable { c(ec); });
    }
};

struct Connected {
    asio::io_context context;
    std::shared_ptr<Stream> stream;
    asio::ip::tcp::socket peer{context};
    Connected() {
        asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
        peer.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket s(context);
        acceptor.accept(s);
        stream = std::make_shared<Stream>(std::move(s));
    }
};

template <typename Completion>
void drive(Stream& stream, std::uint32_t result, Completion&& completion) {
    detail::OperationHandler<Stream::Socket, Brisel::detail::SocketContext, ImmediateOperation, std::decay_t<Completion>>
        handler(stream.context(), stream.socket(), ImmediateOperation{result}, std::forward<Completion>(completion));
    handler.start();
}

TEST(OperationDriver, ACompletionIsNeverRunInsideTheLaunch) {
    Connected c;
    int calls = 0;
    drive(*c.stream, 0, [&calls, keep = c.stream](const std::error_condition&) { ++calls; });
    EXPECT_EQ(calls, 0);
    c.context.run();
    EXPECT_EQ(calls, 1);
}

TEST(OperationDriver, AResultOutsideTheStepsEndsTheDriveWithoutCompletion) {
    Connected c;
    int calls = 0;
    std::weak_ptr<Stream> watch = c.stream;
    drive(*c.stream, 7, [&calls, keep = c.stream](const std::error_condition&) { ++calls; });
    c.stream.reset();
    c.context.run();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(watch.expired());  // the completion's handle went with it
}

// Closed in order (FIN) or reset (RST, as a peer that closes with our reply
// unread in its socket does): both are the peer's close, the end of the stream.
TEST(OperationDriver, APeerThatClosesDuringAReceiveIsTheEndOfTheStream) {
    for (const bool reset : {false, true}) {
        Connected c;
        if (reset) c.peer.set_option(asio::socket_base::linger(true, 0));
        c.peer.close();
        std::error_condition got;
        bool engaged = true;
        Brisel::AsyncReceiveMessage(*c.stream, [&](Brisel::MessageStorage&& m, const std::error_condition& ec) {
            got = ec;
            engaged = m.engaged();
        });
        c.context.run();
        EXPECT_TRUE(Brisel::isEndOfStream(got)) << reset << ": " << got.message();
        EXPECT_FALSE(engaged);
        EXPECT_EQ(c.stream->context().active().filled(), 0u);
    }
}

struct Consumo {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t written;
    std::size_t left;             // buffers still queued
    std::uint64_t frontConsumed;  // of the first one left
};

TEST(SocketBuffer, WrittenBytesLeaveTheQueueBufferByBuffer) {
    const Consumo cases[] = {
        {"nothing", {4, 4}, 0, 2, 0},
        {"part of the first", {4, 4}, 3, 2, 3},
        {"exactly the first", {4, 4}, 4, 1, 0},
        {"into the second", {4, 4}, 6, 1, 2},
        {"all", {4, 4}, 8, 0, 0},
    };
    for (const auto& c : cases) {
        detail::SocketBuffer buffer;
        for (std::size_t n : c.sizes) buffer.queueOwned(std::vector<std::uint8_t>(n, 1));
        buffer.consumeWritten(c.written);
        ASSERT_EQ(buffer.outgoing().size(), c.left) << c.name;
        if (c.left) {
            EXPECT_EQ(buffer.outgoing().front().consumed, c.frontConsumed) << c.name;
        }
    }
}

TEST(SocketBuffer, InputKeepsWhatFollowsTheTakenBytes) {
    detail::SocketBuffer buffer;
    buffer.prepare(6);
    for (int i = 0; i < 6; ++i) buffer.data()[i] = std::uint8_t(i);
    buffer.commitRead(6);
    buffer.consumeInput(4);
    ASSERT_EQ(buffer.filled(), 2u);
    EXPECT_EQ(buffer.data()[0], 4);
    EXPECT_EQ(buffer.data()[1], 5);
}

}  // namespace
