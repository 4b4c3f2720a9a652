#include <tovra/network/brisel/client.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <sys/time.h>
#include <algorithm>
#include <cerrno>

#include <asio/connect.hpp>

namespace TOVRA::Network::Brisel {

namespace {
std::error_condition lastError() {
    const int e = (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
    return std::error_condition(e, std::system_category());
}

std::error_condition toCondition(const asio::error_code& ec) {
    if (ec == asio::error::eof) return endOfStream();
    return std::error_condition(ec.value(), ec.category());
}
}  // namespace

Client::Client() : socket_(context_) {}
Client::~Client() { close(); }

std::error_condition Client::connect(const std::string& host, std::uint16_t port) {
    asio::error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return toCondition(ec);
    socket_.connect(asio::ip::tcp::endpoint(address, port), ec);
    if (!ec) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    return ec ? toCondition(ec) : std::error_condition();
}

std::error_condition Client::handshake(std::uint32_t version) {
    if (auto ec = sendBytes(encodeHandshake(version))) return ec;
    std::uint8_t answer[kHandshakeSize];
    if (auto ec = readExactly(answer, sizeof answer)) return ec;
    std::uint32_t accepted = 0;
    if (auto ec = decodeHandshake(answer, accepted)) return ec;
    return accepted == version ? std::error_condition() : make_error_condition(Errc::handshake_invalido);
}

std::error_condition Client::send(const MessageStorage& message) {
    std::vector<std::uint8_t> frame;
    if (auto ec = encodeFrame(message, frame)) return ec;
    return sendBytes(frame);
}

// Plain system calls, so that the socket's time-outs (setTimeout) apply:
// Asio's blocking calls wait again after a time-out.
std::error_condition Client::sendBytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_condition Client::readExactly(std::uint8_t* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(socket_.native_handle(), data + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0) return endOfStream();
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_condition Client::receive(MessageStorage& out, std::uint32_t maxPayload) {
    std::uint8_t head[kFrameHeaderSize];
    if (auto ec = readExactly(head, sizeof head)) return ec;
    const FrameHeader header = readFrameHeader(head);
    if (header.length > maxPayload) return Errc::mensagem_muito_grande;
    // The payload grows with the bytes that really arrive, so that a header
    // announcing a large reply allocates nothing until its bytes come.
    constexpr std::size_t kChunk = 1024 * 1024;
    std::vector<std::uint8_t> payload;
    while (payload.size() < header.length) {
        const std::size_t got = payload.size();
        payload.resize(got + std::min<std::size_t>(kChunk, header.length - got));
        if (auto ec = readExactly(payload.data() + got, payload.size() - got)) return ec;
    }
    return decodePayload(header, payload.data(), out);
}

void Client::setTimeout(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Client::close() {
    asio::error_code ignored;
    socket_.close(ignored);
}

}  // namespace TOVRA::Network::Brisel
