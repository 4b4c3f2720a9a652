#include <tovra/network/brisel/stream.h>

#include <algorithm>
#include <cstring>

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

}  // namespace TOVRA::Network::detail

namespace TOVRA::Network::Brisel {

void Stream::close() noexcept {
    // shutdown() is one system call on the descriptor and safe beside the
    // operations pending on other threads; the descriptor itself is closed
    // by the socket's destructor, when nothing uses it any more.
    asio::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
}

}  // namespace TOVRA::Network::Brisel
