#include <tovra/network/brisel/operations.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include <asio/error.hpp>

namespace TOVRA::Network::Brisel::detail {

namespace {
// Reads ask for what the current frame still lacks, at least a small block
// (so that requests written back to back arrive in one read) and at most a
// large one (so that memory grows only with the bytes that really arrive).
constexpr std::size_t kMinRead = 4096;
constexpr std::size_t kMaxRead = 1024 * 1024;

std::size_t readSize(std::size_t missing) { return std::clamp(missing, kMinRead, kMaxRead); }

// A peer that closes while our reply still sits unread in its socket
// resets the connection instead of ending it, and a write to a peer that
// has gone breaks the pipe. Either way the peer has closed: the operation
// reports the end of the stream, which the connection loop passes silently.
// So does an operation on a connection this side has reset
// (Stream::abort()), which is no longer connected.
void peerCloseIsEndOfStream(std::error_condition& ec) {
    const auto& category = ec.category();
    const bool system = category == asio::error::get_system_category() || category == std::system_category() ||
                        category == std::generic_category();
    if (system && (ec.value() == ECONNRESET || ec.value() == EPIPE || ec.value() == ENOTCONN)) ec = endOfStream();
}
}  // namespace

// ---- handshake

std::uint32_t ServerHandshakeOperation::start(SocketContext& ctx, std::error_condition& ec) { return step(ctx, ec); }

std::uint32_t ServerHandshakeOperation::resume(SocketContext& ctx, std::size_t, std::error_condition& ec) {
    if (ec) {
        peerCloseIsEndOfStream(ec);
        if (answered_) ctx.active().outgoing().clear();
        return kFinished;
    }
    return step(ctx, ec);
}

std::uint32_t ServerHandshakeOperation::step(SocketContext& ctx, std::error_condition& ec) {
    auto& buffer = ctx.active();
    if (answered_) return buffer.outgoing().empty() ? kFinished : kNeedsWrite;
    if (buffer.filled() < kHandshakeSize) {
        // Exactly the handshake: what the client writes after it belongs to
        // the receive that follows.
        buffer.prepare(kHandshakeSize - buffer.filled());
        return kNeedsRead;
    }
    std::uint32_t version = 0;
    ec = decodeHandshake(buffer.data(), version);
    if (ec) return kFinished;
    buffer.consumeInput(kHandshakeSize);
    ctx.setProtocolVersion(version);
    buffer.queueOwned(encodeHandshake(version));
    answered_ = true;
    return kNeedsWrite;
}

// ---- receive

std::uint32_t ReceiveMessageOperation::resume(SocketContext& ctx, std::size_t, std::error_condition& ec) {
    if (ec) {
        peerCloseIsEndOfStream(ec);
        return kFinished;
    }
    return step(ctx, ec);
}

// A request that the memory left cannot hold (its buffer, or the records it
// decodes into) ends its own connection, not the I/O thread.
std::uint32_t ReceiveMessageOperation::step(SocketContext& ctx, std::error_condition& ec) {
    try {
        return stepOrThrow(ctx, ec);
    } catch (const std::bad_alloc&) {
        message_ = MessageStorage();
        ec = Errc::mensagem_muito_grande;
        return kFinished;
    }
}

std::uint32_t ReceiveMessageOperation::stepOrThrow(SocketContext& ctx, std::error_condition& ec) {
    auto& buffer = ctx.active();
    if (buffer.filled() < kFrameHeaderSize) {
        buffer.prepare(readSize(kFrameHeaderSize - buffer.filled()));
        return kNeedsRead;
    }
    const FrameHeader header = readFrameHeader(buffer.data());
    if (header.length > std::min(maxPayload_, maxRequestPayload(header.index))) {
        ec = Errc::mensagem_muito_grande;
        return kFinished;
    }
    if (!reservation_ && header.length > 0) {
        roomNeeded_ = header.length;
        return kNeedsRoom;
    }
    const std::size_t total = kFrameHeaderSize + std::size_t(header.length);
    if (buffer.filled() < total) {
        buffer.prepare(readSize(total - buffer.filled()));
        return kNeedsRead;
    }
    ec = decodePayload(header, buffer.data() + kFrameHeaderSize, message_);
    buffer.consumeInput(total);
    return kFinished;
}

// ---- send

std::uint32_t SendMessageOperation::start(SocketContext& ctx, std::error_condition& ec) {
    context_ = &ctx;
    // A reply that cannot be encoded for want of memory fails like any
    // other send: the completion hears of it and the next send may start.
    try {
        ec = encodeFrame(message_, buffer_);
    } catch (const std::bad_alloc&) {
        Network::detail::ContiguousDynamicBuffer().swap(buffer_);
        ec = Errc::mensagem_muito_grande;
    }
    if (ec) return kFinished;
    ctx.active().queue(buffer_.data(), buffer_.size());
    return kNeedsWrite;
}

std::uint32_t SendMessageOperation::resume(SocketContext& ctx, std::size_t, std::error_condition& ec) {
    auto& outgoing = ctx.active().outgoing();
    if (ec) {
        // What is left in the queue points into this operation's buffer.
        outgoing.clear();
        return kFinished;
    }
    return outgoing.empty() ? kFinished : kNeedsWrite;
}

}  // namespace TOVRA::Network::Brisel::detail
