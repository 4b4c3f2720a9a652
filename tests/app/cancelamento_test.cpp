// Cancellations through the real daemon: gRPC NFe.Cancelar and the Brisel
// requests 0 and 74, on documents authorized by NFe.Autorizar, against the
// simulated tax authority.
#include "cancelamento_daemon.h"

#include <QDateTime>

#include "amostras.h"

namespace tovra::test::cancelamento {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace erfb = lumo::erp::v0::erfb;
using TOVRA::Network::Brisel::MessageStorage;

// The stored flag is compared for equality, not tested as a bit. `situacao` gives 0 for a key
// without a row, so a missing row fails against both values.
constexpr unsigned autorizado = 8, cancelado = 64;
// Used both to script the authority's answer and to count the events that reached it.
constexpr const char* evento = "NFeRecepcaoEvento4";

// Leaves the substitute key unset. Tests that need another company or a substitute change the
// returned struct before sending it.
msg::RequisicaoCancelamento pedido0(const std::string& chave) {
    msg::RequisicaoCancelamento r;
    r.cnpj = cnpj();
    r.chave = QString::fromStdString(chave);
    r.justificativa = QString::fromUtf8(kJustificativa);
    return r;
}

// Same fields as request 0 but another type, so the daemon takes the path that stores the request
// instead of sending an event.
msg::RequisicaoPedidoCancelamento pedido74(const std::string& chave) {
    msg::RequisicaoPedidoCancelamento r;
    r.cnpj = cnpj();
    r.chave = QString::fromStdString(chave);
    r.justificativa = QString::fromUtf8(kJustificativa);
    return r;
}

// Covers both models in the good case, then the refusals made before sending, then one made by the
// authority. Later steps reuse the state left by earlier ones, so their order matters.
TEST_F(CancelamentoDaemonTest, GrpcCancelaNFeENFCe) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    for (const auto modelo : {erfb::modelo::nfe, erfb::modelo::nfce}) {
        const std::string chave = autorizar(modelo, modelo == erfb::modelo::nfe ? 101 : 102);
        const auto r = cancelar_grpc(chave);
        EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
        EXPECT_EQ(r.codigo_status(), 135u) << r.motivo();
        EXPECT_NE(r.protocolo(), 0u);
        ASSERT_TRUE(r.has_data_evento());
        // `rfind` with position 0 can match only at the start, so this is a prefix test that does
        // not scan the whole XML.
        EXPECT_EQ(r.xml().rfind("<procEventoNFe", 0), 0u) << r.xml().substr(0, 80);
        EXPECT_EQ(situacao(chave), cancelado);
    }

    // Already cancelled, a missing substitute, a bad CNPJ: `erro` only.
    const std::string nfe = autorizar(erfb::modelo::nfe, 103);
    // Built from a sample that no step authorizes, so the key is well formed but has no document
    // behind it.
    const std::string inexistente = amostras::nota(erfb::modelo::nfe, 199).get_chave_44_digitos();
    // Taken after the loop, whose two cancellations already reached the authority. The next three
    // calls must leave this count as it is.
    const int enviados = requisicoes(evento);
    // The sample for number 101 gives the same key as the NF-e cancelled in the loop, so the key
    // need not be kept from there.
    auto r = cancelar_grpc(amostras::nota(erfb::modelo::nfe, 101).get_chave_44_digitos());
    EXPECT_TRUE(r.has_erro());
    EXPECT_EQ(r.codigo_status(), 0u);
    r = cancelar_grpc(nfe, inexistente);
    EXPECT_TRUE(r.has_erro());
    EXPECT_TRUE(r.xml().empty());
    // The check digits are wrong: 12345678 with branch 0001 calls for 95, not 90. The document
    // itself is cancellable, so the CNPJ alone causes the refusal.
    r = cancelar_grpc(nfe, "", 12345678000190ull);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), 21);
    EXPECT_EQ(requisicoes(evento), enviados);
    EXPECT_EQ(situacao(nfe), autorizado);

    // A refusal by the authority: its fields beside `erro`.
    sefaz().script(evento, R"({"cstat_evento": 222, "xmotivo": "Rejeicao: protocolo difere"})");
    // The document is still authorized after the three refusals, so this call passes the local
    // checks and gets the scripted 222.
    r = cancelar_grpc(nfe);
    EXPECT_TRUE(r.has_erro());
    EXPECT_EQ(r.codigo_status(), 222u);
    EXPECT_EQ(r.motivo(), "Rejeicao: protocolo difere");
    EXPECT_EQ(r.protocolo(), 0u);
    // A refusal by the authority still hands back XML, unlike the missing substitute above, which
    // never left the daemon.
    EXPECT_FALSE(r.xml().empty());
    EXPECT_EQ(situacao(nfe), autorizado);
}

// Walks through the three kinds of answer to request 0: the authority's result, a rule of the
// service put in the same reply type, and a general failure in the other type.
TEST_F(CancelamentoDaemonTest, BriselCancelaERespondeAsRegrasDoServico) {
    daemon_->write_config("canc_timer.json", R"([{"notaTecnica": "DFE.NFCE.CANC", "uf": "BR",
        "dataInicial": "2019-01-01", "descricao": "HOMOLOGACAO.MINUTOS.30"}])");
    // The daemon's zone is far from the company's: the deadline reads the
    // stored time at the company's offset all the same.
    daemon_->set_env("TZ", "Asia/Tokyo");
    // The timer file and the zone are set before this call because it starts the process, and a
    // process takes its environment at start.
    ASSERT_NO_FATAL_FAILURE(iniciar());

    // This fresh note guards the offset. A time stored as 11:00 at UTC-3 is 14:00 UTC; read as
    // Tokyo time it would be 02:00 UTC, 720 minutes older, and the 30-minute rule would refuse the
    // cancellation.
    const std::string nfce = autorizar(erfb::modelo::nfce, 201);
    auto m = chamar(pedido0(nfce));
    ASSERT_TRUE(m.holds<msg::RespostaCancelamentoConcluido>()) << m.index();
    const auto& ok = m.get<msg::RespostaCancelamentoConcluido>();
    EXPECT_EQ(ok.codigoStatus, 135) << ok.motivo;
    EXPECT_EQ(ok.chave, nfce);
    EXPECT_FALSE(ok.protocolo.empty());
    EXPECT_EQ(ok.codigoNumerico, amostras::codigo_numerico());
    EXPECT_TRUE(ok.dataRegistroEvento.isValid());
    EXPECT_TRUE(ok.horaRegistroEvento.isValid());
    EXPECT_EQ(situacao(nfce), cancelado);

    // 31 minutes after its authorization an NFC-e is past the 30-minute rule: 501, nothing sent.
    const std::string velha = autorizar(erfb::modelo::nfce, 202);
    autorizada_ha(velha, 31);
    const int enviados = requisicoes(evento);
    m = chamar(pedido0(velha));
    ASSERT_TRUE(m.holds<msg::RespostaCancelamentoConcluido>()) << m.index();
    // The rule answers in the "Concluido" type although no event was sent. The empty key and the
    // invalid date below tell it from an answer of the authority.
    EXPECT_EQ(m.get<msg::RespostaCancelamentoConcluido>().codigoStatus, 501);
    EXPECT_EQ(m.get<msg::RespostaCancelamentoConcluido>().motivo,
              "[TOVRA] Prazo de cancelamento superior ao previsto na Legislação");
    EXPECT_TRUE(m.get<msg::RespostaCancelamentoConcluido>().chave.empty());
    EXPECT_FALSE(m.get<msg::RespostaCancelamentoConcluido>().dataRegistroEvento.isValid());
    EXPECT_EQ(requisicoes(evento), enviados);
    EXPECT_EQ(situacao(velha), autorizado);

    // An NF-e is never limited.
    const std::string nfe = autorizar(erfb::modelo::nfe, 203);
    // 3 * 24 * 60 is 4320 minutes, far past the 30 allowed to an NFC-e.
    autorizada_ha(nfe, 3 * 24 * 60);
    auto substituicao = pedido0(nfe);
    substituicao.chaveSubstituta = QString::fromStdString(amostras::nota(erfb::modelo::nfe, 299).get_chave_44_digitos());
    m = chamar(substituicao);
    ASSERT_TRUE(m.holds<msg::RespostaCancelamentoConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaCancelamentoConcluido>().codigoStatus, 912);
    EXPECT_EQ(m.get<msg::RespostaCancelamentoConcluido>().motivo, "[TOVRA] NF-e Substituta inexistente");
    // The 912 above left the document authorized, so the same key without a substitute now goes
    // through.
    m = chamar(pedido0(nfe));
    ASSERT_TRUE(m.holds<msg::RespostaCancelamentoConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaCancelamentoConcluido>().codigoStatus, 135);

    // Every other failure: 37, status 6, with the failure's text.
    auto desconhecida = pedido0(nfe);
    // The check digits of this CNPJ are right, so the failure comes from the company lookup and
    // not from the number's format.
    desconhecida.cnpj.set_cnpj(std::string_view("11444777000161"));
    m = chamar(desconhecida);
    ASSERT_TRUE(m.holds<msg::RespostaCancelamento>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaCancelamento>().status, 6);
    EXPECT_NE(m.get<msg::RespostaCancelamento>().mensagem.find("A empresa não está cadastrada no servidor"),
              std::string::npos)
        << m.get<msg::RespostaCancelamento>().mensagem;
    m = chamar(pedido0(nfce));  // cancelled already
    ASSERT_TRUE(m.holds<msg::RespostaCancelamento>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaCancelamento>().status, 6);
}

// Request 74 only records a wish to cancel: the tests below look for a row in the database and for
// no event at the authority.
TEST_F(CancelamentoDaemonTest, BriselGuardaPedidoDeCancelamento) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string chave = autorizar(erfb::modelo::nfe, 301);
    auto m = chamar(pedido74(chave));
    ASSERT_TRUE(m.holds<msg::RespostaPedidoCancelamentoConcluido>()) << m.index();
    const QDateTime primeiro = m.get<msg::RespostaPedidoCancelamentoConcluido>().dataPedido;
    EXPECT_TRUE(primeiro.isValid());
    EXPECT_FALSE(m.get<msg::RespostaPedidoCancelamentoConcluido>().dataResposta);

    // A second request changes nothing and gets the same instant.
    auto outra = pedido74(chave);
    // A different text shows which of the two requests the table keeps.
    outra.justificativa = QStringLiteral("Outra justificativa qualquer");
    m = chamar(outra);
    ASSERT_TRUE(m.holds<msg::RespostaPedidoCancelamentoConcluido>()) << m.index();
    // Whole seconds are compared, so a difference in milliseconds between the two replies does not
    // count.
    EXPECT_EQ(m.get<msg::RespostaPedidoCancelamentoConcluido>().dataPedido.toSecsSinceEpoch(),
              primeiro.toSecsSinceEpoch());
    // One scalar carries both facts: "1|" for a single row, then the first justification. `MAX`
    // lets the text stand beside `COUNT` without grouping.
    EXPECT_EQ(scalar(main_db(), "SELECT CONCAT(COUNT(*), '|', MAX(justificativa)) FROM pedido_cancelamento"),
              QString("1|") + kJustificativa);
    EXPECT_EQ(situacao(chave), autorizado);
    // Zero and not a difference from an earlier count, because this test makes no cancellation at
    // all.
    EXPECT_EQ(requisicoes(evento), 0);

    auto desconhecida = pedido74(chave);
    desconhecida.cnpj.set_cnpj(std::string_view("11444777000161"));
    m = chamar(desconhecida);
    ASSERT_TRUE(m.holds<msg::RespostaPedidoCancelamento>()) << m.index();
    // The same unknown company gives status 0 here and status 6 for request 0, and here the
    // message is compared whole.
    EXPECT_EQ(m.get<msg::RespostaPedidoCancelamento>().status, 0);
    EXPECT_EQ(m.get<msg::RespostaPedidoCancelamento>().mensagem, "A empresa não está cadastrada no servidor");
}

}  // namespace
}  // namespace tovra::test::cancelamento
