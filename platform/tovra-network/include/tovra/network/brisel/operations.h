// The protocol steps of a connection as operations that do no I/O. Each
// step works on the connection's SocketBuffer and answers what it needs
// next: 0 finished (the outcome in the condition), 1 a read into the
// prepared input area, 2 a write of the outgoing queue, 3 room in the
// request budget (awaitRoom). The driver (async.h) performs the reads and
// writes and calls finish() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include <tovra/network/brisel/budget.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/messagestorage.h>
#include <tovra/network/brisel/stream.h>

namespace TOVRA::Network::Brisel::detail {

enum : std::uint32_t { kFinished = 0, kNeedsRead = 1, kNeedsWrite = 2, kNeedsRoom = 3 };

// Reads the client's handshake, checks it, records the version and answers
// with the server's handshake.
class ServerHandshakeOperation {
public:
    std::uint32_t start(SocketContext& ctx, std::error_condition& ec);
    std::uint32_t resume(SocketContext& ctx, std::size_t bytes, std::error_condition& ec);

    template <typename Executor, typename Completion>
    void finish(const Executor& ex, Completion& completion, const std::error_condition& ec) {
        asio::post(ex, [c = std::move(completion), ec]() mutable { c(ec); });
    }

private:
    std::uint32_t step(SocketContext& ctx, std::error_condition& ec);
    bool answered_ = false;
};

// Receives exactly one whole request: a frame over its index's limit
// (maxRequestPayload) fails before its payload is read; the payload is read
// only once its length has been taken from the request budget, and the
// budget has it back when the completion has returned.
class ReceiveMessageOperation {
public:
    explicit ReceiveMessageOperation(std::uint32_t maxPayload = kMaxRequestPayload,
                                     RequestBudget& budget = RequestBudget::instance())
        : maxPayload_(maxPayload), budget_(&budget) {}

    std::uint32_t start(SocketContext& ctx, std::error_condition& ec) { return step(ctx, ec); }
    std::uint32_t resume(SocketContext& ctx, std::size_t bytes, std::error_condition& ec);

    // After kNeedsRoom: true when the room is taken at once (step again);
    // otherwise ready(reservation) is called later, from any thread, and the
    // driver hands the reservation to roomGranted before it steps again.
    bool awaitRoom(RequestBudget::Ready ready) { return budget_->take(roomNeeded_, reservation_, std::move(ready)); }
    void roomGranted(RequestBudget::Reservation&& reservation) noexcept { reservation_ = std::move(reservation); }

    template <typename Executor, typename Completion>
    void finish(const Executor& ex, Completion& completion, const std::error_condition& ec) {
        asio::post(ex, [c = std::move(completion), m = std::move(message_), r = std::move(reservation_), ec]() mutable {
            c(std::move(m), ec);
        });
    }
    MessageStorage& message() noexcept { return message_; }

private:
    std::uint32_t step(SocketContext& ctx, std::error_condition& ec);
    std::uint32_t stepOrThrow(SocketContext& ctx, std::error_condition& ec);
    std::uint32_t maxPayload_;
    RequestBudget* budget_;
    std::size_t roomNeeded_ = 0;
    RequestBudget::Reservation reservation_;
    MessageStorage message_;
};

// Encodes one message and writes it. Sends of one stream run one at a time
// (SocketContext::launchSend); finish() lets the next one start.
class SendMessageOperation {
public:
    explicit SendMessageOperation(MessageStorage&& message) : message_(std::move(message)) {}
    SendMessageOperation(SendMessageOperation&&) = default;

    std::uint32_t start(SocketContext& ctx, std::error_condition& ec);
    std::uint32_t resume(SocketContext& ctx, std::size_t bytes, std::error_condition& ec);

    template <typename Executor, typename Completion>
    void finish(const Executor& ex, Completion& completion, const std::error_condition& ec) {
        asio::post(ex, [c = std::move(completion), ec]() mutable { c(ec); });
        if (context_) std::exchange(context_, nullptr)->sendFinished();
    }

private:
    MessageStorage message_;
    Network::detail::ContiguousDynamicBuffer buffer_;
    SocketContext* context_ = nullptr;
};

}  // namespace TOVRA::Network::Brisel::detail
