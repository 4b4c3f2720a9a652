// Framing of Brisel messages and the handshake (docs/brisel-protocol.md).
//
//   handshake   client -> server: magic "BRSL" (u32), protocol version (u32)
//               server -> client: magic "BRSL" (u32), the same version (u32)
//   frame       payload length (u32), variant index (u16), message code (u16),
//               then the payload: the message's fields in order
//
// Everything here is a pure function over bytes; it does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <tovra/network/brisel/messagestorage.h>

namespace TOVRA::Network::Brisel {

inline constexpr std::uint32_t kHandshakeMagic = 0x4252534C;  // "BRSL"
inline constexpr std::size_t kHandshakeSize = 8;
// The version this library's clients declare. The server accepts any version
// from 1 up; the version only tells the print-service manager which job
// kinds the client understands.
inline constexpr std::uint32_t kProtocolVersion = 17;

inline constexpr std::size_t kFrameHeaderSize = 8;
// Largest payload the server accepts in a request of any index (the XML
// import); each index has its own limit below it (maxRequestPayload).
inline constexpr std::uint32_t kMaxRequestPayload = 64u * 1024 * 1024;
// Largest payload either side ever sends or a client accepts.
inline constexpr std::uint32_t kMaxPayload = 1024u * 1024 * 1024;

// The library's own failures, in the category "tovra.brisel".
enum class Errc {
    handshake_invalido = 1,     // the peer's first bytes are not a Brisel handshake
    versao_invalida = 2,        // protocol version 0
    mensagem_muito_grande = 3,  // a frame longer than the limit
    codigo_invalido = 4,        // the message code does not match the index
    mensagem_malformada = 5,    // the payload does not decode as its type
    bytes_excedentes = 6,       // bytes left over after the message's fields
    mensagem_sem_tipo = 7,      // a message without a type cannot be sent
    envio_sem_resposta = 8,     // the peer did not take a pushed message in time
};
const std::error_category& brisel_category() noexcept;
std::error_condition make_error_condition(Errc e) noexcept;

// The condition of a peer that closed its connection.
std::error_condition endOfStream() noexcept;
bool isEndOfStream(const std::error_condition& c) noexcept;

struct FrameHeader {
    std::uint32_t length = 0;
    std::uint16_t index = 0;
    std::uint16_t code = 0;
};
FrameHeader readFrameHeader(const std::uint8_t* bytes) noexcept;

// Largest payload the server accepts in a frame of this index, fitted to
// what the message carries: the XML import 64 MiB; the notes and XMLs to
// authorize, the print-service registration and the company list 4 MiB;
// the certificate requests 1 MiB; every other request, every response
// index and every index beyond the catalogue 64 KiB.
std::uint32_t maxRequestPayload(std::uint16_t index) noexcept;

// Appends the frame of message to out. Fails (and appends nothing) for an
// empty storage, index 41 or a payload above kMaxPayload.
std::error_condition encodeFrame(const MessageStorage& message, std::vector<std::uint8_t>& out);

// Decodes a payload whose header has been read and checked against the size
// limit. Indexes beyond the catalogue and index 41 give a storage without a
// payload; every other index must carry exactly its type's fields.
std::error_condition decodePayload(const FrameHeader& header, const std::uint8_t* payload, MessageStorage& out);

// The handshake both sides send.
std::vector<std::uint8_t> encodeHandshake(std::uint32_t version);
// Checks a received handshake and gives its version.
std::error_condition decodeHandshake(const std::uint8_t* bytes, std::uint32_t& version) noexcept;

}  // namespace TOVRA::Network::Brisel

template <>
struct std::is_error_condition_enum<TOVRA::Network::Brisel::Errc> : std::true_type {};
