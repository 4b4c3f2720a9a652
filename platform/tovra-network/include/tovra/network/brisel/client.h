// A small blocking Brisel client: connect, shake hands, send requests and
// read replies, one call at a time. What the tests, the benchmark and
// client writers use; the wire format is in docs/brisel-protocol.md.
//
//   TOVRA::Network::Brisel::Client client;
//   if (client.connect("127.0.0.1", 50333) || client.handshake()) ...;
//   message::RequisicaoRecuperaEmpresas pedido{{"11222333000181"}};
//   MessageStorage resposta;
//   client.call(std::move(pedido), resposta);
//   if (resposta.holds<message::RespostaRecuperaEmpresas>()) ...
//
// Not thread-safe: one thread uses a client at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/messagestorage.h>

namespace TOVRA::Network::Brisel {

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::error_condition connect(const std::string& host, std::uint16_t port);
    // Sends the handshake with version and checks the server's answer.
    std::error_condition handshake(std::uint32_t version = kProtocolVersion);

    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, MessageStorage>>>
    std::error_condition send(T&& message) {
        return send(MessageStorage(std::move(message)));
    }
    std::error_condition send(const MessageStorage& message);
    // Writes bytes as they are (for tests of malformed input).
    std::error_condition sendBytes(const std::vector<std::uint8_t>& bytes);

    // Reads one whole message. End of stream when the server closed.
    std::error_condition receive(MessageStorage& out, std::uint32_t maxPayload = kMaxPayload);

    // send() then receive().
    template <typename T>
    std::error_condition call(T&& request, MessageStorage& reply) {
        if (auto ec = send(std::move(request))) return ec;
        return receive(reply);
    }

    // Gives up a read or write that waits longer than timeout (0: never).
    void setTimeout(std::chrono::milliseconds timeout);
    void close();
    asio::ip::tcp::socket& socket() noexcept { return socket_; }

private:
    std::error_condition readExactly(std::uint8_t* data, std::size_t size);

    asio::io_context context_;
    asio::ip::tcp::socket socket_;
};

}  // namespace TOVRA::Network::Brisel
