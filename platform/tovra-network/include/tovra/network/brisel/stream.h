// One Brisel connection: the TCP socket, its buffers and what the protocol
// learned about it. Always owned by std::shared_ptr; the connection closes
// when the last copy goes.
//
// Thread safety: every operation on the connection runs on its strand. The
// launch functions (async.h) may be called from any thread and hand the
// operation to the strand; the socket's completions and the operations'
// completions run on it too. So a receive, a reply written by a worker
// thread and a push from the print-service manager never touch the socket
// or its buffers at the same time. close(), closeInOrder(), the progress
// figures and the loop flags may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

namespace TOVRA::Network::detail {

// The bytes an operation encodes a message into.
using ContiguousDynamicBuffer = std::vector<std::uint8_t>;

class SocketBuffer {
public:
    // Input area: [data, data + filled) holds received bytes not yet taken;
    // the next read lands in [data + filled, data + capacity).
    std::uint8_t* data() noexcept { return input_.data(); }
    std::size_t filled() const noexcept { return filled_; }
    std::size_t capacity() const noexcept { return capacity_; }
    // Makes room to read up to n more bytes.
    void prepare(std::size_t n);
    void commitRead(std::size_t n) noexcept { filled_ += n; }
    // Takes n bytes from the front of the input.
    void consumeInput(std::size_t n);

    struct OutgoingBuffer {
        std::uint64_t consumed = 0;          // offset of the first unsent byte
        const std::uint8_t* data = nullptr;  // normally into owned, or into the sender's buffer
        std::uint64_t size = 0;
        std::vector<std::uint8_t> owned;
    };
    std::deque<OutgoingBuffer>& outgoing() noexcept { return outgoing_; }
    void queue(const std::uint8_t* data, std::size_t size);
    void queueOwned(std::vector<std::uint8_t>&& bytes);
    // Takes n written bytes from the front of the queue, dropping the
    // buffers that are sent completely.
    void consumeWritten(std::size_t n);

private:
    std::vector<std::uint8_t> input_;
    std::size_t filled_ = 0;
    std::size_t capacity_ = 0;
    std::deque<OutgoingBuffer> outgoing_;
};

class SocketContext {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit SocketContext(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)) {}

    SocketBuffer& active() noexcept { return buffer_; }
    // The strand that every operation of the connection runs on.
    const Strand& strand() const noexcept { return strand_; }

    std::uint32_t protocolVersion() const noexcept { return version_.load(); }
    void setProtocolVersion(std::uint32_t v) noexcept { version_.store(v); }

    // Sends run one at a time: the first starts at once, the others wait in
    // order and start when the one before has finished.
    template <typename Handler>
    void launchSend(Handler&& handler) {
        std::unique_lock<std::mutex> lock(sendMutex_);
        if (!sending_) {
            sending_ = true;
            lock.unlock();
            handler.start();
            return;
        }
        auto held = std::make_shared<Handler>(std::move(handler));
        waiting_.push_back([held] {
            Handler h(std::move(*held));
            h.start();
        });
    }
    // Called once by every send that finishes; starts the next one.
    void sendFinished();
    std::size_t sendsWaiting();
    // Whether a send is under way (the ones waiting start after it).
    bool sending();

    // Bytes the writes of the connection have handed to the kernel so far.
    std::uint64_t bytesWritten() const noexcept { return written_.load(); }
    void countWritten(std::size_t n) noexcept { written_ += n; }

private:
    // Constant after construction.
    Strand strand_;

    SocketBuffer buffer_;  // used on the strand only
    std::atomic<std::uint32_t> version_{0};
    std::atomic<std::uint64_t> written_{0};

    std::mutex sendMutex_;
    bool sending_ = false;                       // guarded by sendMutex_
    std::deque<std::function<void()>> waiting_;  // guarded by sendMutex_
};

}  // namespace TOVRA::Network::detail

namespace TOVRA::Network::Brisel::detail {
using TOVRA::Network::detail::SocketContext;
}

namespace TOVRA::Network::Brisel {

// How long an orderly close (Stream::closeInOrder) waits, at most, for the
// client to take what was sent and to close its side.
inline constexpr std::chrono::milliseconds kCloseDrain{2000};

class Stream : public std::enable_shared_from_this<Stream> {
public:
    using Socket = asio::ip::tcp::socket;

    explicit Stream(Socket&& socket) : socket_(std::move(socket)), context_(socket_.get_executor()) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The version the client declared in its handshake; 0 before it.
    std::uint32_t protocolVersion() const noexcept { return context_.protocolVersion(); }

    Socket& socket() noexcept { return socket_; }
    detail::SocketContext& context() noexcept { return context_; }
    const detail::SocketContext& context() const noexcept { return context_; }
    // The connection's strand: work posted here runs one at a time with the
    // connection's own operations.
    const detail::SocketContext::Strand& strand() const noexcept { return context_.strand(); }

    // Shuts the connection down from any thread: the pending receive and
    // send fail, their completions run, and the stream goes with the last
    // handle. The one call that does not go through the strand: it is a
    // single system call on the descriptor, and must work while the strand
    // is busy.
    void close() noexcept;
    // Ends the connection at once with a reset, from any thread: what the
    // client has not acknowledged yet, in this side's socket or still on the
    // way, is discarded, so that it never reads it; the client reads at
    // most what its system had received, then the reset. The pending
    // receive and send fail. A single system call on the descriptor, as
    // close() is.
    void abort() noexcept;
    // Whether the client has closed its side (the end of its stream came)
    // or the connection has ended (a reset, a failure): nothing sent from
    // now on can be taken. It reads the connection's state and takes
    // nothing from it. A connection this side has shut down, while the
    // client has not, is still open.
    bool peerClosed() noexcept;
    // Closes the connection in order, so that no reset cuts what was sent:
    // once the sends launched before it have ended, shuts down the sending
    // side (the client reads what was sent, then the end of the stream),
    // reads and discards whatever the client still sends, and closes when
    // the client has closed, or has taken everything sent, or `drain` has
    // passed. A send launched after it fails. Only the first call counts.
    void closeInOrder(std::chrono::milliseconds drain = kCloseDrain);

    // Bytes sent on the connection that the client has taken (acknowledged)
    // so far: a figure that grows while the client reads and stands still
    // while it does not. It may lag behind a moment, never run ahead.
    std::uint64_t outputTaken() noexcept;
    // Whether a send (a reply, a push) is under way on the connection.
    bool sending() { return context_.sending(); }

    // The request loop of a connection stops, with nothing pending, when a
    // request hands the connection over (the print-service registration).
    // Whoever restarts the loop claims it first, so that it is restarted
    // once and a connection never has two receives pending.
    void setLoopIdle() noexcept { loopIdle_.store(true); }
    bool claimIdleLoop() noexcept {
        bool idle = true;
        return loopIdle_.compare_exchange_strong(idle, false);
    }

    // At most one receive is pending on a connection: whoever starts one
    // claims it first; the receive's completion gives it back.
    bool beginReceive() noexcept {
        bool pending = false;
        return receiving_.compare_exchange_strong(pending, true);
    }
    void endReceive() noexcept { receiving_.store(false); }
    bool receiving() const noexcept { return receiving_.load(); }

    // A request is under way from the end of the receive that took it (set
    // before endReceive()) until its reply has been written or the
    // connection has been handed over; a server that stops waits for it.
    // Its work goes on until its process hands the reply to the send
    // (beginReply()), whatever else the connection is writing meanwhile (a
    // print push); from then on the reply is being delivered.
    void beginRequest() noexcept {
        replying_.store(false);
        requestUnderWay_.store(true);
    }
    void beginReply() noexcept { replying_.store(true); }
    void endRequest() noexcept { requestUnderWay_.store(false); }
    bool requestUnderWay() const noexcept { return requestUnderWay_.load(); }
    // Whether the reply of the request under way has been handed to the send.
    bool replying() const noexcept { return replying_.load(); }

    // The server takes no further request on the connection: a connection
    // waiting for one (a receive pending) is closed in order now; the
    // request loop closes it in order instead of receiving or handing over
    // the next request.
    // Every flag here is sequentially consistent, so that a receive that
    // ends as this is called either sees the refusal or is left alone.
    void refuseRequests() {
        refusing_.store(true);
        if (receiving_.load()) closeInOrder();
    }
    bool refusesRequests() const noexcept { return refusing_.load(); }

private:
    Socket socket_;
    detail::SocketContext context_;
    std::atomic<bool> loopIdle_{false};
    std::atomic<bool> receiving_{false};
    std::atomic<bool> requestUnderWay_{false};
    std::atomic<bool> replying_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<bool> closingInOrder_{false};
};

}  // namespace TOVRA::Network::Brisel
