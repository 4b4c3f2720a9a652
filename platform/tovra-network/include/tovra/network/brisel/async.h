// The driver of Brisel operations over an Asio TCP socket, and its three
// launch functions. A launch may be called from any thread and returns at
// once; the operation runs on the stream's strand, and its completion is
// called exactly once, later, from a task posted to that strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include <tovra/network/brisel/budget.h>
#include <tovra/network/brisel/messagestorage.h>
#include <tovra/network/brisel/operations.h>
#include <tovra/network/brisel/stream.h>

namespace TOVRA::Network::detail {

// Runs one operation from start to finish. The handler lives in exactly
// one place at a time: the launch, a pending read or write, or nowhere once
// finish() has posted the completion. The stream must outlive it; the
// completions keep a handle to it for that. Its reads and writes complete
// on the socket context's strand, and so does finish().
template <typename Socket, typename SocketContext, typename Operation, typename Completion>
class OperationHandler {
public:
    using executor_type = typename SocketContext::Strand;
    executor_type get_executor() const noexcept { return context_->strand(); }

    OperationHandler(SocketContext& context, Socket& socket, Operation&& operation, Completion&& completion)
        : context_(&context), socket_(&socket), operation_(std::move(operation)), completion_(std::move(completion)) {}
    OperationHandler(OperationHandler&&) = default;
    OperationHandler& operator=(OperationHandler&&) = default;

    void start() {
        std::error_condition condition;
        state_ = operation_.start(*context_, condition);
        dispatch(condition);
    }

    // Asio's completion of the read or write in flight.
    void operator()(const std::error_code& ec, std::size_t bytes) {
        std::error_condition condition;
        if (ec) {
            condition = std::error_condition(ec.value(), ec.category());
        } else if (bytes == 0 && state_ == Brisel::detail::kNeedsRead) {
            condition = Brisel::endOfStream();
        }
        auto& buffer = context_->active();
        if (state_ == Brisel::detail::kNeedsRead) buffer.commitRead(bytes);
        if (state_ == Brisel::detail::kNeedsWrite) {
            buffer.consumeWritten(bytes);
            context_->countWritten(bytes);
        }
        state_ = operation_.resume(*context_, bytes, condition);
        dispatch(condition);
    }

private:
    static constexpr std::size_t kMaxGather = 16;

    void dispatch(std::error_condition& condition) {
        switch (state_) {
        case Brisel::detail::kNeedsRead: {
            auto& b = context_->active();
            auto target = asio::buffer(b.data() + b.filled(), b.capacity() - b.filled());
            Socket& socket = *socket_;
            socket.async_read_some(target, std::move(*this));
            return;
        }
        case Brisel::detail::kNeedsWrite: {
            std::array<asio::const_buffer, kMaxGather> gather;
            std::size_t n = 0;
            for (const auto& out : context_->active().outgoing()) {
                if (n == kMaxGather) break;
                gather[n++] = asio::const_buffer(out.data + out.consumed, out.size - out.consumed);
            }
            Socket& socket = *socket_;
            socket.async_write_some(GatherBuffers{gather, n}, std::move(*this));
            return;
        }
        case Brisel::detail::kNeedsRoom:
            if constexpr (WaitsForRoom<Operation>::value) awaitRoom();
            return;
        case Brisel::detail::kFinished:
            operation_.finish(context_->strand(), completion_, condition);
            return;
        default:
            return;  // the drive ends without a completion
        }
    }

    template <typename Op, typename = void>
    struct WaitsForRoom : std::false_type {};
    template <typename Op>
    struct WaitsForRoom<Op, std::void_t<decltype(&Op::awaitRoom)>> : std::true_type {};

    // Waits for the operation's room in the request budget, then steps on
    // on the stream's strand. The wait counts as work of the I/O context, so
    // that the context is not left while a request is waiting.
    void awaitRoom() {
        auto held = std::make_shared<OperationHandler>(std::move(*this));
        auto work = asio::prefer(held->context_->strand(), asio::execution::outstanding_work.tracked);
        const bool now = held->operation_.awaitRoom([held, work](Brisel::RequestBudget::Reservation&& room) {
            asio::post(work, [held, room = std::make_shared<Brisel::RequestBudget::Reservation>(std::move(room))] {
                held->operation_.roomGranted(std::move(*room));
                held->stepOn();
            });
        });
        if (now) held->stepOn();
    }
    void stepOn() {
        std::error_condition condition;
        state_ = operation_.resume(*context_, 0, condition);
        dispatch(condition);
    }

    // A buffer sequence over the first n entries of a fixed array.
    struct GatherBuffers {
        std::array<asio::const_buffer, kMaxGather> buffers;
        std::size_t count;
        const asio::const_buffer* begin() const noexcept { return buffers.data(); }
        const asio::const_buffer* end() const noexcept { return buffers.data() + count; }
    };

    SocketContext* context_;
    Socket* socket_;
    Operation operation_;
    Completion completion_;
    std::uint32_t state_ = 0;
};

}  // namespace TOVRA::Network::detail

namespace TOVRA::Network::Brisel {

template <typename Operation, typename Completion>
using HandlerFor = Network::detail::OperationHandler<Stream::Socket, detail::SocketContext, Operation,
                                                     std::decay_t<Completion>>;

namespace detail {
// Starts the handler on the stream's strand: at once when the caller runs
// on it already, otherwise from a task posted to it.
template <typename Handler>
void startOnStrand(Stream& stream, Handler&& handler) {
    asio::dispatch(stream.strand(), [h = std::move(handler)]() mutable { h.start(); });
}
}  // namespace detail

// Runs the server handshake; completion(std::error_condition const&).
template <typename Completion>
void AsyncServerHandshake(Stream& stream, Completion&& completion) {
    HandlerFor<detail::ServerHandshakeOperation, Completion> handler(
        stream.context(), stream.socket(), detail::ServerHandshakeOperation{}, std::forward<Completion>(completion));
    detail::startOnStrand(stream, std::move(handler));
}

// Receives one message; completion(MessageStorage&&, std::error_condition const&).
template <typename Completion>
void AsyncReceiveMessage(Stream& stream, Completion&& completion) {
    HandlerFor<detail::ReceiveMessageOperation, Completion> handler(
        stream.context(), stream.socket(), detail::ReceiveMessageOperation{}, std::forward<Completion>(completion));
    detail::startOnStrand(stream, std::move(handler));
}

// Sends one message, after the sends launched on the stream before it;
// completion(std::error_condition const&).
template <typename Message, typename Completion>
void AsyncSendMessage(Stream& stream, Message&& message, Completion&& completion) {
    static_assert(std::is_rvalue_reference_v<Message&&>, "the message is moved into the send");
    HandlerFor<detail::SendMessageOperation, Completion> handler(
        stream.context(), stream.socket(), detail::SendMessageOperation(MessageStorage(std::move(message))),
        std::forward<Completion>(completion));
    detail::SocketContext& context = stream.context();
    asio::dispatch(stream.strand(), [&context, h = std::move(handler)]() mutable { context.launchSend(std::move(h)); });
}

}  // namespace TOVRA::Network::Brisel
