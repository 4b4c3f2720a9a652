#include <tovra/network/brisel/codec.h>

#include <array>
#include <utility>

#include <asio/error.hpp>

namespace TOVRA::Network::Brisel {

namespace {

class BriselCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tovra.brisel"; }
    std::string message(int code) const override {
        switch (static_cast<Errc>(code)) {
        case Errc::handshake_invalido: return "Handshake inválido: o cliente não falou o protocolo Brisel";
        case Errc::versao_invalida: return "Handshake inválido: versão do protocolo 0";
        case Errc::mensagem_muito_grande: return "Mensagem maior que o tamanho máximo permitido";
        case Errc::codigo_invalido: return "Código da mensagem não corresponde ao seu índice";
        case Errc::mensagem_malformada: return "Mensagem malformada";
        case Errc::bytes_excedentes: return "Bytes excedentes no fim da mensagem";
        case Errc::mensagem_sem_tipo: return "Mensagem sem tipo não pode ser enviada";
        case Errc::envio_sem_resposta: return "O cliente não recebeu a mensagem no tempo limite";
        }
        return "Erro desconhecido do protocolo Brisel";
    }
};

std::uint32_t readU32(const std::uint8_t* p) noexcept {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t readU16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Per-type encode and decode, in one table indexed by the variant index.
using Encoder = void (*)(const MessageStorage&, wire::Writer&);
using Decoder = bool (*)(wire::Reader&, MessageStorage&);

template <typename T>
void encodeAs(const MessageStorage& s, wire::Writer& w) {
    wire::encode(w, s.get<T>());
}
template <typename T>
bool decodeAs(wire::Reader& r, MessageStorage& out) {
    T message{};
    if (!wire::decode(r, message)) return false;
    out = MessageStorage(std::move(message));
    return true;
}
template <>
void encodeAs<detail::SemTipo>(const MessageStorage&, wire::Writer&) {}
template <>
bool decodeAs<detail::SemTipo>(wire::Reader&, MessageStorage& out) {
    out = MessageStorage::withoutPayload(indexOf<detail::SemTipo>);
    return true;
}

template <std::size_t... I>
constexpr std::array<Encoder, kAlternativeCount> makeEncoders(std::index_sequence<I...>) {
    return {&encodeAs<AlternativeAt<I>>...};
}
template <std::size_t... I>
constexpr std::array<Decoder, kAlternativeCount> makeDecoders(std::index_sequence<I...>) {
    return {&decodeAs<AlternativeAt<I>>...};
}
const auto kEncoders = makeEncoders(std::make_index_sequence<kAlternativeCount>());
const auto kDecoders = makeDecoders(std::make_index_sequence<kAlternativeCount>());

}  // namespace

const std::error_category& brisel_category() noexcept {
    static const BriselCategory category;
    return category;
}

std::error_condition make_error_condition(Errc e) noexcept { return {static_cast<int>(e), brisel_category()}; }

std::error_condition endOfStream() noexcept {
    return {static_cast<int>(asio::error::eof), asio::error::get_misc_category()};
}

bool isEndOfStream(const std::error_condition& c) noexcept { return c == endOfStream(); }

FrameHeader readFrameHeader(const std::uint8_t* bytes) noexcept {
    return {readU32(bytes), readU16(bytes + 4), readU16(bytes + 6)};
}

std::uint32_t maxRequestPayload(std::uint16_t index) noexcept {
    constexpr std::uint32_t KiB = 1024, MiB = 1024 * KiB;
    switch (index) {
    case 21:  // RequisicaoImportaXml: documents with their XMLs
        return kMaxRequestPayload;
    case 12:  // RequisicaoAutorizacaoNFCe: the structured note
    case 13:  // RequisicaoAutorizacaoNFCeXml
    case 14:  // RequisicaoAutorizacaoNFe: the structured note
    case 15:  // RequisicaoAutorizacaoNFeXml
    case 17:  // RequisicaoConectarPrintService: companies and printers
    case 26:  // RequisicaoRecuperaEmpresas: a list of CNPJs
        return 4 * MiB;
    case 11:  // RequisicaoAtualizaCertificado: a PKCS#12 container
    case 23:  // RequisicaoIniciarNovaInstalacao: a PKCS#12 container
        return 1 * MiB;
    default:
        return 64 * KiB;
    }
}

std::error_condition encodeFrame(const MessageStorage& message, std::vector<std::uint8_t>& out) {
    if (!message.engaged() || message.index() >= kAlternativeCount) return Errc::mensagem_sem_tipo;
    const std::size_t start = out.size();
    wire::Writer w(out);
    w.putUnsigned(std::uint32_t(0));  // length, filled below
    w.putUnsigned(static_cast<std::uint16_t>(message.index()));
    w.putUnsigned(messageCode(message.index()));
    kEncoders[message.index()](message, w);
    const std::size_t length = out.size() - start - kFrameHeaderSize;
    if (length > kMaxPayload) {
        out.resize(start);
        return Errc::mensagem_muito_grande;
    }
    for (int i = 0; i < 4; ++i) out[start + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    return {};
}

std::error_condition decodePayload(const FrameHeader& header, const std::uint8_t* payload, MessageStorage& out) {
    if (header.index >= kAlternativeCount) {
        out = MessageStorage::withoutPayload(header.index);
        return {};
    }
    if (header.code != messageCode(header.index)) return Errc::codigo_invalido;
    wire::Reader r(payload, header.length);
    if (!kDecoders[header.index](r, out)) {
        out = MessageStorage();
        return Errc::mensagem_malformada;
    }
    if (r.left() != 0) {
        out = MessageStorage();
        return Errc::bytes_excedentes;
    }
    return {};
}

std::vector<std::uint8_t> encodeHandshake(std::uint32_t version) {
    std::vector<std::uint8_t> bytes;
    wire::Writer w(bytes);
    w.putUnsigned(kHandshakeMagic);
    w.putUnsigned(version);
    return bytes;
}

std::error_condition decodeHandshake(const std::uint8_t* bytes, std::uint32_t& version) noexcept {
    if (readU32(bytes) != kHandshakeMagic) return Errc::handshake_invalido;
    const std::uint32_t v = readU32(bytes + 4);
    if (v == 0) return Errc::versao_invalida;
    version = v;
    return {};
}

}  // namespace TOVRA::Network::Brisel
