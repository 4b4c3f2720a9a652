#include <tovra/network/brisel/stream.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/dispatch.hpp>
#include <asio/steady_timer.hpp>

namespace TOVRA::Network::detail {

namespace {
// Above this the input buffer is given back once it is empty again, so
// that one large request does not pin its memory for the connection's life.
constexpr std::size_t kKeptInput = 256 * 1024;
}  // namespace

void SocketBuffer::prepare(std::size_t n) {
    capacity_ = filled_ + n;
    if (input_.size() < capacity_) input_.resize(capacity_);
}

void SocketBuffer::consumeInput(std::size_t n) {
    n = std::min(n, filled_);
    if (n < filled_) std::memmove(input_.data(), input_.data() + n, filled_ - n);
    filled_ -= n;
    capacity_ = filled_;
    if (filled_ == 0 && input_.size() > kKeptInput) std::vector<std::uint8_t>().swap(input_);
}

void SocketBuffer::queue(const std::uint8_t* data, std::size_t size) {
    OutgoingBuffer b;
    b.data = data;
    b.size = size;
    outgoing_.push_back(std::move(b));
}

void SocketBuffer::queueOwned(std::vector<std::uint8_t>&& bytes) {
    outgoing_.emplace_back();
    OutgoingBuffer& b = outgoing_.back();
    b.owned = std::move(bytes);
    b.data = b.owned.data();
    b.size = b.owned.size();
}

void SocketBuffer::consumeWritten(std::size_t n) {
    while (n != 0 && !outgoing_.empty()) {
        OutgoingBuffer& front = outgoing_.front();
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, front.size - front.consumed));
        front.consumed += k;
        n -= k;
        if (front.consumed == front.size) outgoing_.pop_front();
    }
}

void SocketContext::sendFinished() {
    std::function<void()> next;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (waiting_.empty()) {
            sending_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    next();
}

std::size_t SocketContext::sendsWaiting() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return waiting_.size();
}

bool SocketContext::sending() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return sending_;
}

}  // namespace TOVRA::Network::detail

namespace TOVRA::Network::Brisel {

namespace {

// How often an orderly close looks whether the client has taken everything.
constexpr std::chrono::milliseconds kDrainPoll{20};

// Bytes sent on the socket that the client has not acknowledged yet.
std::uint64_t unacknowledged(int descriptor) {
    int bytes = 0;
    return ::ioctl(descriptor, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
}

// The end of an orderly close, on the stream's strand: every kDrainPoll
// until the deadline, discards what the client has sent, and ends when the
// client has closed or has taken everything sent. Input left unread when
// the descriptor is closed would make the kernel reset the connection and
// drop what the client has not taken yet. The input is read here with plain
// non-blocking reads: a second asynchronous read beside a receive or a
// handshake still pending would never complete, and while one of those is
// pending it reads the input itself.
class Drain : public std::enable_shared_from_this<Drain> {
public:
    Drain(std::shared_ptr<Stream> stream, std::chrono::milliseconds drain)
        : stream_(std::move(stream)), timer_(stream_->strand()), deadline_(Clock::now() + drain) {}

    void wait() {
        timer_.expires_after(std::min<Clock::duration>(kDrainPoll, deadline_ - Clock::now()));
        timer_.async_wait([self = shared_from_this()](const asio::error_code&) { self->look(); });
    }

private:
    using Clock = std::chrono::steady_clock;

    void look() {
        const int descriptor = stream_->socket().native_handle();
        const bool clientClosed = !readPending() && !discardInput(descriptor);
        if (clientClosed || unacknowledged(descriptor) == 0 || Clock::now() >= deadline_) {
            if (!readPending()) discardInput(descriptor);
            stream_->close();  // the descriptor closes with the last handle
            return;
        }
        wait();
    }

    // A receive, or the handshake (no version yet), reading the socket.
    bool readPending() const { return stream_->receiving() || stream_->protocolVersion() == 0; }

    // Reads what the client has sent; false when it has closed (or the
    // connection failed).
    static bool discardInput(int descriptor) {
        std::array<std::uint8_t, 4096> discarded;
        for (;;) {
            const ssize_t n = ::recv(descriptor, discarded.data(), discarded.size(), MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    std::shared_ptr<Stream> stream_;
    asio::steady_timer timer_;
    const Clock::time_point deadline_;
};

// An orderly close in the stream's send queue, so that it comes after the
// sends launched before it. It holds the queue only for the shutdown of the
// sending side: a send after it starts at once, and fails.
struct OrderlyClose {
    std::shared_ptr<Stream> stream;
    std::chrono::milliseconds drain;

    void start() {
        asio::error_code ignored;
        stream->socket().shutdown(Stream::Socket::shutdown_send, ignored);
        stream->context().sendFinished();
        std::make_shared<Drain>(std::move(stream), drain)->wait();
    }
};

}  // namespace

void Stream::close() noexcept {
    // shutdown() is one system call on the descriptor and safe beside the
    // operations pending on other threads; the descriptor itself is closed
    // by the socket's destructor, when nothing uses it any more.
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
}

void Stream::abort() noexcept {
    const int descriptor = socket_.native_handle();
    // No linger: the descriptor's own close, later, sends nothing more.
    const ::linger sem_espera{1, 0};
    ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &sem_espera, sizeof sem_espera);
    // Connecting a TCP socket to no address disconnects it at once: the
    // kernel sends a reset and drops what it still had to send, and the
    // operations pending on the socket fail with ECONNRESET.
    ::sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(descriptor, &unspec, sizeof unspec);
}

bool Stream::peerClosed() noexcept {
    ::tcp_info info{};
    ::socklen_t size = sizeof info;
    if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
    switch (info.tcpi_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:  // this side has shut down; the client may still read
    case TCP_FIN_WAIT2: return false;
    default:  // CLOSE_WAIT, LAST_ACK, CLOSING, TIME_WAIT, CLOSE
        return true;
    }
}

void Stream::closeInOrder(std::chrono::milliseconds drain) {
    if (closingInOrder_.exchange(true)) return;
    asio::dispatch(strand(), [self = shared_from_this(), drain]() mutable {
        detail::SocketContext& context = self->context();
        context.launchSend(OrderlyClose{std::move(self), drain});
    });
}

std::uint64_t Stream::outputTaken() noexcept {
    // A write that completes between the two reads can put one figure off;
    // a connection whose client takes nothing completes no write, and its
    // figure stands still. Off only low: the kernel holds a write's bytes
    // before the write counts them, so the figure never runs ahead of what
    // the client took (above all never wraps round past zero).
    const std::uint64_t written = context_.bytesWritten();
    const std::uint64_t unacked = unacknowledged(socket_.native_handle());
    return written > unacked ? written - unacked : 0;
}

}  // namespace TOVRA::Network::Brisel
