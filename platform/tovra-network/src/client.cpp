#include <tovra/network/brisel/client.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace TOVRA::Network::Brisel {

namespace {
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

std::error_condition Client::sendBytes(const std::vector<std::uint8_t>& bytes) {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return ec ? toCondition(ec) : std::error_condition();
}

std::error_condition Client::readExactly(std::uint8_t* data, std::size_t size) {
    asio::error_code ec;
    asio::read(socket_, asio::buffer(data, size), ec);
    return ec ? toCondition(ec) : std::error_condition();
}

std::error_condition Client::receive(MessageStorage& out, std::uint32_t maxPayload) {
    std::uint8_t head[kFrameHeaderSize];
    if (auto ec = readExactly(head, sizeof head)) return ec;
    const FrameHeader header = readFrameHeader(head);
    if (header.length > maxPayload) return Errc::mensagem_muito_grande;
    std::vector<std::uint8_t> payload(header.length);
    if (auto ec = readExactly(payload.data(), payload.size())) return ec;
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
