// Every reply path, by a round trip to a real client: the reply functions
// with their statuses and texts, EndProcess for every response type, and
// the next request being read once the reply has left.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/message.h>

#include "platform/tovra-network/filler.h"
#include "app/brisel/endprocess.h"
#include "app/brisel/respostarecuperaempresas.h"
#include "app/brisel/respostas.h"
#include "harness.h"

namespace brisel_test {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
using namespace TOVRA::App::Brisel;
using Bytes = std::vector<std::uint8_t>;

class RespostasTest : public BriselTest {
public:
    // Runs send on a fresh server-side stream and returns what the client reads.
    MessageStorage roundTrip(const std::function<void(const std::shared_ptr<Stream>&)>& send) {
        Client client;
        auto stream = pair(client);
        send(stream);
        stream.reset();  // the pending send owns the connection now
        MessageStorage reply;
        EXPECT_FALSE(client.receive(reply));
        return reply;
    }
};

template <typename R>
struct Plain {
    static std::pair<std::int32_t, std::string> read(MessageStorage& m) {
        EXPECT_TRUE(m.holds<R>()) << "index " << m.index();
        if (!m.holds<R>()) return {-1, ""};
        auto& r = m.get<R>();
        if constexpr (std::is_same_v<decltype(r.mensagem), QString>) {
            return {r.status, r.mensagem.toStdString()};
        } else {
            return {r.status, r.mensagem};
        }
    }
};

struct Caso {
    const char* nome;
    std::function<void(const std::shared_ptr<Stream>&)> enviar;
    std::function<std::pair<std::int32_t, std::string>(MessageStorage&)> ler;
    std::int32_t status;
    std::string texto;
};

#define CASO_S(F, R, ST, TX) \
    Caso { #F, [](const std::shared_ptr<Stream>& s) { F(s, ST, TX); }, Plain<msg::R>::read, ST, TX }
#define CASO_Q(F, R, ST, TX) \
    Caso { #F, [](const std::shared_ptr<Stream>& s) { F(s, ST, QString::fromUtf8(TX)); }, Plain<msg::R>::read, ST, TX }

TEST_F(RespostasTest, ReplyFunctionsSendTheirStatusAndTextUnchanged) {
    const Caso casos[] = {
        CASO_S(SendRespostaAlteracaoModoEmissao, RespostaAlteracaoModoEmissao, 3, "falhou"),
        CASO_S(SendRespostaAlteraConfiguracaoGeral, RespostaAlteraConfiguracaoGeral, 0, ""),
        CASO_S(SendRespostaAlteraInformacoesEmpresa, RespostaAlteraInformacoesEmpresa, 3, "sem empresa"),
        CASO_S(SendRespostaAtualizaCertificado, RespostaAtualizaCertificado, 5, "senha inválida"),
        CASO_S(SendRespostaDescarteDocumentoEletronico, RespostaDescarteDocumentoEletronico, 4, "não"),
        CASO_S(SendRespostaInutilizacaoNumeracao, RespostaInutilizacaoNumeracao, 0, "Sucesso! Numeração já inutilizada."),
        CASO_S(SendRespostaMudancaAmbiente, RespostaMudancaAmbiente, 3, "x"),
        CASO_S(SendRespostaConfiguracaoStandBy, RespostaConfiguracaoStandBy, 0, ""),
        CASO_Q(SendRespostaConfiguracaoBackup, RespostaConfiguracaoBackup, 1, "diretório"),
        CASO_Q(SendRespostaConsultaDocumentoEletronicoFiltros, RespostaConsultaDocumentoEletronicoFiltros, 1, "datas"),
        CASO_Q(SendRespostaDownloadXML, RespostaDownloadXML, 2, "arquivo"),
        CASO_Q(SendRespostaEnvioEmail, RespostaEnvioEmail, 2, "fila"),
        CASO_Q(SendRespostaEnvioEmailCCe, RespostaEnvioEmailCCe, 1, "empresa"),
        CASO_Q(SendRespostaImportaXml, RespostaImportaXml, 0, ""),
        CASO_Q(SendRespostaImpressao, RespostaImpressao, 3, "impressora"),
        CASO_Q(SendRespostaImpressaoCartaCorrecao, RespostaImpressaoCartaCorrecao, 0, ""),
        CASO_Q(SendRespostaIniciarNovaInstalacao, RespostaIniciarNovaInstalacao, 8, "instalação"),
        CASO_Q(SendRespostaConsultaNumeracaoInutilizadaFiltros, RespostaConsultaNumeracaoInutilizadaFiltros, 0,
               "Preencha corretamente a faixa de numeracao"),
        CASO_Q(SendRespostaBackup, RespostaBackup, 0, "Backup feito com sucesso!"),
        {"SendRespostaAutorizacaoNFCe", [](auto& s) { SendRespostaAutorizacaoNFCe(s, "rejeitada"); },
         Plain<msg::RespostaAutorizacaoNFCe>::read, 13, "rejeitada"},
        {"SendRespostaAutorizacaoNFe", [](auto& s) { SendRespostaAutorizacaoNFe(s, "rejeitada"); },
         Plain<msg::RespostaAutorizacaoNFe>::read, 15, "rejeitada"},
        {"SendRespostaConsultaDocumentoEletronico",
         [](auto& s) { SendRespostaConsultaDocumentoEletronico(s, QString::fromUtf8("falha 'x'")); },
         Plain<msg::RespostaConsultaDocumentoEletronico>::read, 0, "falha 'x'"},
    };
    for (const auto& c : casos) {
        MessageStorage reply = roundTrip(c.enviar);
        EXPECT_EQ(c.ler(reply), std::make_pair(c.status, c.texto)) << c.nome;
    }
}

TEST_F(RespostasTest, BackupReplyLogsItsTextByStatus) {
    roundTrip([](auto& s) { SendRespostaBackup(s, 2, QString::fromUtf8("Falha no dump")); });
    roundTrip([](auto& s) { SendRespostaBackup(s, 0, QString::fromUtf8("Backup feito com sucesso!")); });
    const auto all = records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].category, "tovra.brisel.processo.backup");
    EXPECT_EQ(all[0].severity, lumo::log::v0::level::error);
    EXPECT_EQ(all[0].text, "Falha no dump");
    EXPECT_EQ(all[1].severity, lumo::log::v0::level::information);
}

TEST_F(RespostasTest, OutcomeRepliesSplitTheInstantAndKeepNullsNull) {
    const QDateTime instante(QDate(2026, 12, 1), QTime(14, 5, 6), Qt::OffsetFromUTC, -3 * 3600);
    MessageStorage nfce = roundTrip([&](auto& s) {
        SendRespostaAutorizacaoNFCeConcluido(s, 12345678, "chave", 100, "Autorizado", "135260000000001", instante, 3,
                                             "https://qr");
    });
    ASSERT_TRUE(nfce.holds<msg::RespostaAutorizacaoNFCeConcluido>());
    auto& a = nfce.get<msg::RespostaAutorizacaoNFCeConcluido>();
    EXPECT_EQ(a.codigoNumerico, 12345678u);
    EXPECT_EQ(a.codigoStatus, 100);
    EXPECT_EQ(a.dataRecebimento, QDate(2026, 12, 1));
    EXPECT_EQ(a.horaRecebimento, QTime(14, 5, 6));
    EXPECT_EQ(a.situacao, 3u);
    EXPECT_EQ(a.qrCode, "https://qr");

    MessageStorage canc = roundTrip(
        [](auto& s) { SendRespostaCancelamentoConcluido(s, 0, "", 501, "Prazo de cancelamento excedido", "", {}); });
    ASSERT_TRUE(canc.holds<msg::RespostaCancelamentoConcluido>());
    auto& c = canc.get<msg::RespostaCancelamentoConcluido>();
    EXPECT_EQ(c.codigoStatus, 501);
    EXPECT_TRUE(c.dataRegistroEvento.isNull());
    EXPECT_TRUE(c.horaRegistroEvento.isNull());
    EXPECT_TRUE(c.protocolo.empty());
}

TEST_F(RespostasTest, CompanyListIsCopiedIntoTheReply) {
    std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> empresas(2);
    empresas[0].cnpj.set_cnpj(std::uint64_t(11222333000181ull));
    empresas[0].razaoSocial = QString::fromUtf8("Padaria São João");
    MessageStorage reply = roundTrip([&](auto& s) { SendRespostaRecuperaEmpresas(s, empresas); });
    ASSERT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
    auto& back = reply.get<msg::RespostaRecuperaEmpresas>().empresas;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].razaoSocial, empresas[0].razaoSocial);
    EXPECT_EQ(empresas[0].razaoSocial, QString::fromUtf8("Padaria São João"));  // the caller's list is untouched
}

// EndProcess of every response type: the client reads the record under its
// own index, field for field.
template <std::size_t I>
void endProcessOne(RespostasTest& t, MessageStorage (RespostasTest::*roundTrip)(
                                         const std::function<void(const std::shared_ptr<Stream>&)>&)) {
    using T = TOVRA::Network::Brisel::AlternativeAt<I>;
    if constexpr (!TOVRA::Network::Brisel::isRequest(I) && !std::is_same_v<T, TOVRA::Network::Brisel::detail::SemTipo>) {
        T record{};
        Filler().fill(record);
        Bytes expected;
        T copy = record;
        TOVRA::Network::Brisel::encodeFrame(MessageStorage(std::move(copy)), expected);
        MessageStorage reply = (t.*roundTrip)([&](const std::shared_ptr<Stream>& s) { EndProcess(s, std::move(record)); });
        EXPECT_EQ(reply.index(), I);
        Bytes got;
        TOVRA::Network::Brisel::encodeFrame(reply, got);
        EXPECT_EQ(got, expected) << "index " << I;
    }
}

template <std::size_t... I>
void endProcessAll(RespostasTest& t, std::index_sequence<I...>) {
    (endProcessOne<I>(t, &RespostasTest::roundTrip), ...);
}

TEST_F(RespostasTest, EndProcessSendsEveryResponseTypeUnderItsIndex) {
    endProcessAll(*this, std::make_index_sequence<TOVRA::Network::Brisel::kAlternativeCount>());
}

// After the reply has been written the connection reads its next request;
// a request the client wrote before the reply left waits for it.
TEST_F(RespostasTest, TheNextRequestIsReadAfterTheReply) {
    Client client;
    auto stream = pair(client);
    Bytes pedido;
    TOVRA::Network::Brisel::encodeFrame(MessageStorage(msg::RequisicaoRecuperaEmpresas{}), pedido);
    ASSERT_FALSE(client.sendBytes(pedido));  // already waiting in the socket
    SendRespostaMudancaAmbiente(stream, 0, "");
    stream.reset();
    MessageStorage first, second;
    ASSERT_FALSE(client.receive(first));
    EXPECT_TRUE(first.holds<msg::RespostaMudancaAmbiente>());
    ASSERT_FALSE(client.receive(second));
    EXPECT_TRUE(second.holds<msg::RespostaRecuperaEmpresas>());
}

// A process that replies twice gets both replies out, but the connection
// still has one receive: the next request is answered once.
TEST_F(RespostasTest, TwoRepliesStillLeaveOneReceive) {
    Client client;
    auto stream = pair(client);
    SendRespostaMudancaAmbiente(stream, 0, "");
    SendRespostaMudancaAmbiente(stream, 3, "de novo");
    stream.reset();
    MessageStorage first, second;
    ASSERT_FALSE(client.receive(first));
    ASSERT_FALSE(client.receive(second));
    EXPECT_EQ(second.get<msg::RespostaMudancaAmbiente>().status, 3);
    EXPECT_TRUE(eventually([&] { return records().size() == 1; }));
    EXPECT_EQ(records()[0].text, "Recepção já pendente na conexão: nova recepção ignorada");

    ASSERT_FALSE(client.send(msg::RequisicaoRecuperaEmpresas{}));
    MessageStorage reply;
    ASSERT_FALSE(client.receive(reply));
    EXPECT_TRUE(reply.holds<msg::RespostaRecuperaEmpresas>());
    client.setTimeout(std::chrono::milliseconds(200));
    EXPECT_TRUE(client.receive(reply));  // nothing more comes
}

// A reply to a client that has gone ends the connection without a line.
TEST_F(RespostasTest, AFailedSendEndsTheConnectionSilently) {
    std::weak_ptr<Stream> watch;
    {
        Client client;
        auto stream = pair(client);
        watch = stream;
        client.close();
        msg::RespostaDownloadXMLConcluido big;
        big.arquivo.assign(8 * 1024 * 1024, 0x5A);
        EndProcess(stream, std::move(big));
    }
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace brisel_test
