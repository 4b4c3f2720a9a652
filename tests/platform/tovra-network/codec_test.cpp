#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/messagestorage.h>

#include "filler.h"

namespace {

using namespace TOVRA::Network::Brisel;
using Bytes = std::vector<std::uint8_t>;

Bytes frameOf(const MessageStorage& m) {
    Bytes out;
    EXPECT_FALSE(encodeFrame(m, out));
    return out;
}

std::error_condition decodeFrame(const Bytes& frame, MessageStorage& out) {
    if (frame.size() < kFrameHeaderSize) return Errc::mensagem_malformada;
    FrameHeader h = readFrameHeader(frame.data());
    EXPECT_EQ(h.length, frame.size() - kFrameHeaderSize);
    return decodePayload(h, frame.data() + kFrameHeaderSize, out);
}

// Every typed alternative, filled field by field, survives encode and decode
// byte for byte, under its own index and code.
template <std::size_t I>
void roundTripAlternative() {
    using T = AlternativeAt<I>;
    if constexpr (!std::is_same_v<T, detail::SemTipo>) {
        T message{};
        brisel_test::Filler().fill(message);
        const MessageStorage original(std::move(message));
        const Bytes frame = frameOf(original);
        const FrameHeader h = readFrameHeader(frame.data());
        EXPECT_EQ(h.index, I);
        EXPECT_EQ(h.code, messageCode(I));

        MessageStorage decoded;
        ASSERT_FALSE(decodeFrame(frame, decoded)) << "index " << I;
        ASSERT_TRUE(decoded.holds<T>()) << "index " << I;
        EXPECT_EQ(frameOf(decoded), frame) << "index " << I;
    }
}

template <std::size_t... I>
void roundTripAll(std::index_sequence<I...>) {
    (roundTripAlternative<I>(), ...);
}

TEST(BriselCodec, EveryAlternativeRoundTrips) { roundTripAll(std::make_index_sequence<kAlternativeCount>()); }

TEST(BriselCodec, CatalogueCodesAndKinds) {
    EXPECT_EQ(codeOf<message::RespostaAlteracaoModoEmissao>, 6);
    EXPECT_EQ(codeOf<message::RespostaConsultaNumeracaoInutilizadaFiltrosConcluido>, 81);
    EXPECT_EQ(messageCode(41), 48);
    EXPECT_EQ(codeOf<message::RespostaConectarPrintServiceConcluido>, 49);
    EXPECT_EQ(indexOf<message::RespostaRecuperaEmpresas>, 61u);
    EXPECT_EQ(indexOf<message::RequisicaoConsultaNumeracaoInutilizadaFiltros>, 77u);
    int requests = 0;
    for (std::uint64_t i = 0; i < kAlternativeCount; ++i) requests += isRequest(i);
    EXPECT_EQ(requests, 35);
    for (std::uint64_t i : {67, 68, 70, 73, 74, 77}) EXPECT_TRUE(isRequest(i)) << i;
    for (std::uint64_t i : {66, 69, 71, 72, 75, 76, 78, 79}) EXPECT_FALSE(isRequest(i)) << i;
}

// The documented layout of one frame, byte by byte.
TEST(BriselCodec, FrameLayoutIsTheDocumentedOne) {
    message::RespostaAlteraConfiguracaoGeral r;
    r.mensagem = "ok";
    r.status = 3;
    const Bytes expected = {0, 0, 0, 10, 0, 30, 0, 8, 0, 0, 0, 2, 'o', 'k', 0, 0, 0, 3};
    EXPECT_EQ(frameOf(MessageStorage(std::move(r))), expected);

    message::RespostaConsultaVencimentoCertificadoConcluido d;
    d.dataVencimento = QDate(2027, 2, 28);
    const Bytes date = {0, 0, 0, 4, 0, 49, 0, 46, 0x07, 0xEB, 2, 28};
    EXPECT_EQ(frameOf(MessageStorage(std::move(d))), date);

    EXPECT_EQ(encodeHandshake(17), (Bytes{'B', 'R', 'S', 'L', 0, 0, 0, 17}));

    // The conversation the protocol page shows.
    message::RequisicaoRecuperaEmpresas pedido;
    pedido.cnpjs = {"11222333000181"};
    const Bytes request = {0, 0, 0, 0x16, 0, 0x1A, 0, 0x7E, 0, 0, 0, 1, 0, 0, 0, 0x0E, '1', '1', '2', '2', '2',
                           '3', '3', '3', '0', '0', '0', '1', '8', '1'};
    EXPECT_EQ(frameOf(MessageStorage(std::move(pedido))), request);
    message::RespostaRecuperaEmpresas resposta;
    resposta.empresas.resize(1);
    resposta.empresas[0].cnpj.set_cnpj(std::uint64_t(11222333000181ull));
    resposta.empresas[0].razaoSocial = "Loja";
    const Bytes reply = {0, 0, 0, 0x19, 0, 0x3D, 0, 0x41, 0, 0, 0, 1, 0, 0, 0x0A, 0x34, 0xE7, 0x2C, 0x09, 0xF5,
                         0, 0, 0, 4, 'L', 'o', 'j', 'a', 0, 0, 0, 0, 0};
    EXPECT_EQ(frameOf(MessageStorage(std::move(resposta))), reply);
}

TEST(BriselCodec, NullAndAbsentValuesStayNullAndAbsent) {
    message::RespostaPedidoCancelamentoConcluido r;  // null date-time, absent optional
    MessageStorage decoded;
    ASSERT_FALSE(decodeFrame(frameOf(MessageStorage(std::move(r))), decoded));
    auto& back = decoded.get<message::RespostaPedidoCancelamentoConcluido>();
    EXPECT_FALSE(back.dataPedido.isValid());
    EXPECT_FALSE(back.dataResposta.has_value());

    message::RespostaAutorizacaoNFCeConcluido a;
    a.horaRecebimento = QTime(0, 0);  // midnight is a time, not null
    ASSERT_FALSE(decodeFrame(frameOf(MessageStorage(std::move(a))), decoded));
    auto& nfce = decoded.get<message::RespostaAutorizacaoNFCeConcluido>();
    EXPECT_TRUE(nfce.dataRecebimento.isNull());
    EXPECT_EQ(nfce.horaRecebimento, QTime(0, 0));
}

TEST(BriselCodec, DateTimeKeepsItsOffset) {
    message::RespostaPedidoCancelamentoConcluido r;
    r.dataPedido = QDateTime(QDate(2026, 12, 12), QTime(8, 30, 1, 250), Qt::OffsetFromUTC, -4 * 3600);
    r.dataResposta = QDateTime(QDate(1999, 1, 2), QTime(23, 59, 59), Qt::OffsetFromUTC, 0);
    const QDateTime pedido = r.dataPedido;
    MessageStorage decoded;
    ASSERT_FALSE(decodeFrame(frameOf(MessageStorage(std::move(r))), decoded));
    auto& back = decoded.get<message::RespostaPedidoCancelamentoConcluido>();
    EXPECT_EQ(back.dataPedido, pedido);
    EXPECT_EQ(back.dataPedido.offsetFromUtc(), -4 * 3600);
    EXPECT_EQ(back.dataPedido.time(), QTime(8, 30, 1, 250));
}

TEST(BriselCodec, InvalidCnpjArrivesEmpty) {
    Bytes frame = {0, 0, 0, 8, 0, 5, 0, 105, 0, 0, 0, 0, 0, 0, 0, 7};  // request 5, cnpj 7
    MessageStorage decoded;
    ASSERT_FALSE(decodeFrame(frame, decoded));
    EXPECT_TRUE(decoded.get<message::RequisicaoConsultaVencimentoCertificado>().cnpj.empty());
}

// Every prefix of a valid payload is refused, never read past its end.
TEST(BriselCodec, TruncatedPayloadsAreRefused) {
    message::RequisicaoImportaXml request;
    brisel_test::Filler().fill(request);
    const Bytes frame = frameOf(MessageStorage(std::move(request)));
    const FrameHeader full = readFrameHeader(frame.data());
    for (std::uint32_t n = 0; n < full.length; ++n) {
        FrameHeader h = full;
        h.length = n;
        const Bytes payload(frame.begin() + kFrameHeaderSize, frame.begin() + kFrameHeaderSize + n);
        MessageStorage out;
        EXPECT_EQ(decodePayload(h, payload.data(), out), Errc::mensagem_malformada) << n;
        EXPECT_FALSE(out.engaged());
    }
}

struct BadFrame {
    const char* name;
    Bytes frame;
    Errc expected;
};

TEST(BriselCodec, MalformedPayloadsAreRefused) {
    const BadFrame cases[] = {
        {"trailing byte", {0, 0, 0, 9, 0, 5, 0, 105, 0, 0, 0, 0, 0, 0, 0, 0, 1}, Errc::bytes_excedentes},
        {"code of another message", {0, 0, 0, 8, 0, 5, 0, 106, 0, 0, 0, 0, 0, 0, 0, 0}, Errc::codigo_invalido},
        {"string longer than the payload", {0, 0, 0, 4, 0, 33, 0, 14, 0, 0, 0, 9}, Errc::mensagem_malformada},
        {"list count beyond the payload",
         {0, 0, 0, 4, 0, 26, 0, 126, 0xFF, 0xFF, 0xFF, 0xFF},
         Errc::mensagem_malformada},
        {"bool neither 0 nor 1",
         {0, 0, 0, 10, 0, 17, 0, 117, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0},
         Errc::mensagem_malformada},
        {"optional flag 2",
         {0, 0, 0, 13, 0, 22, 0, 122, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
         Errc::mensagem_malformada},
        {"month 13", {0, 0, 0, 4, 0, 49, 0, 46, 0x07, 0xEB, 13, 1}, Errc::mensagem_malformada},
        {"time past midnight",
         {0, 0, 0, 8, 0, 18, 0, 118, 0, 0, 0, 1, 0x05, 0x26, 0x5C, 0x00},
         Errc::mensagem_malformada},
    };
    for (const auto& c : cases) {
        MessageStorage out;
        EXPECT_EQ(decodeFrame(c.frame, out), c.expected) << c.name;
        EXPECT_FALSE(out.engaged()) << c.name;
    }
}

TEST(BriselCodec, IndexesWithoutTypeArriveWithoutPayload) {
    for (std::uint16_t index : {41, 80, 200, 65535}) {
        Bytes frame = {0, 0, 0, 0, std::uint8_t(index >> 8), std::uint8_t(index), 0, 48};
        MessageStorage out;
        ASSERT_FALSE(decodeFrame(frame, out)) << index;
        EXPECT_FALSE(out.engaged());
        EXPECT_EQ(out.index(), index);
    }
}

TEST(BriselCodec, HandshakeChecksMagicAndVersion) {
    std::uint32_t version = 0;
    EXPECT_FALSE(decodeHandshake(encodeHandshake(2).data(), version));
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(decodeHandshake(encodeHandshake(0).data(), version), Errc::versao_invalida);
    const Bytes http = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
    EXPECT_EQ(decodeHandshake(http.data(), version), Errc::handshake_invalido);
}

TEST(BriselCodec, EmptyStorageAndIndex41CannotBeSent) {
    Bytes out;
    EXPECT_EQ(encodeFrame(MessageStorage(), out), Errc::mensagem_sem_tipo);
    EXPECT_EQ(encodeFrame(MessageStorage::withoutPayload(41), out), Errc::mensagem_sem_tipo);
    EXPECT_TRUE(out.empty());
}

// ---- the variant itself

TEST(MessageStorage, MoveLeavesAMovedFromPayloadThatIsDestroyedOnce) {
    message::RespostaAutorizacaoNFCe r;
    r.mensagem = std::string(100, 'x');  // beyond the small-string buffer
    r.status = 13;
    MessageStorage first(std::move(r));
    EXPECT_EQ(first.index(), 33u);
    MessageStorage second(std::move(first));
    EXPECT_TRUE(first.engaged());
    EXPECT_TRUE(first.get<message::RespostaAutorizacaoNFCe>().mensagem.empty());
    EXPECT_EQ(first.get<message::RespostaAutorizacaoNFCe>().status, 13);
    EXPECT_EQ(second.get<message::RespostaAutorizacaoNFCe>().mensagem, std::string(100, 'x'));
}

TEST(MessageStorage, MoveKeepsPlainValuesInBoth) {
    message::RespostaAutorizacaoNFCeConcluido r;
    r.dataRecebimento = QDate(2026, 1, 2);
    r.horaRecebimento = QTime(3, 4, 5);
    r.codigoStatus = 100;
    r.chave = "35261211222333000181650010000000011000000010";
    MessageStorage first(std::move(r));
    MessageStorage second(std::move(first));
    for (auto* s : {&first, &second}) {
        auto& m = s->get<message::RespostaAutorizacaoNFCeConcluido>();
        EXPECT_EQ(m.dataRecebimento, QDate(2026, 1, 2));
        EXPECT_EQ(m.horaRecebimento, QTime(3, 4, 5));
        EXPECT_EQ(m.codigoStatus, 100);
    }
    EXPECT_TRUE(first.get<message::RespostaAutorizacaoNFCeConcluido>().chave.empty());
}

TEST(MessageStorage, EmptyStaysEmptyAndThePushFits) {
    MessageStorage empty;
    MessageStorage moved(std::move(empty));
    EXPECT_FALSE(moved.engaged());
    EXPECT_GE(MessageStorage::kPayloadSize, sizeof(message::RespostaConectarPrintServiceConcluido));
    EXPECT_EQ(sizeof(message::RespostaConectarPrintServiceConcluido), 240u);
}

}  // namespace

namespace {

// The structured note of the authorization requests: every member arrives,
// and an enumeration out of its range is refused like any malformed value.
TEST(BriselCodec, StructuredNoteTravelsWhole) {
    message::RequisicaoAutorizacaoNFe request;
    brisel_test::Filler().fill(request);
    request.notaFiscal.ide.uf = lumo::erp::v0::estado::TO;
    request.notaFiscal.ide.data_saida.reset();
    const Bytes frame = frameOf(MessageStorage(std::move(request)));
    MessageStorage decoded;
    ASSERT_FALSE(decodeFrame(frame, decoded));
    const auto& nota = decoded.get<message::RequisicaoAutorizacaoNFe>().notaFiscal;
    EXPECT_EQ(nota.ide.uf, lumo::erp::v0::estado::TO);
    EXPECT_FALSE(nota.ide.data_saida.has_value());
    EXPECT_EQ(nota.itens.size(), 2u);
    EXPECT_FALSE(nota.ide.data_emissao.is_empty());
    EXPECT_EQ(nota.ide.data_emissao.get_offset(), -3 * 3600);

    // cUF is the first value of the note: after cnpj (8), opcoes (2),
    // textoAdicional (1 + 4 + its text).
    Bytes bad = frame;
    const std::size_t textLength = (bad[19] << 24) | (bad[20] << 16) | (bad[21] << 8) | bad[22];
    const std::size_t uf = kFrameHeaderSize + 8 + 2 + 1 + 4 + textLength;
    ASSERT_EQ(bad[uf + 3], 26);  // TO
    bad[uf + 3] = 27;
    EXPECT_EQ(decodeFrame(bad, decoded), Errc::mensagem_malformada);
}

}  // namespace
