// Correction letters through the real daemon: gRPC NFe.CartaCorrecao and
// Brisel request 16, on NF-e authorized by NFe.Autorizar, against the
// simulated tax authority.
#include "daemonfiscal.h"

#include <optional>

#include "app/entidade/documentoeletronico.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace gd = TOVRA::Grpc::Data;
using Stub = TOVRA::Grpc::Service::NFe::Stub;

constexpr const char* evento = "NFeRecepcaoEvento4";
// The two texts tell a repeat from a conflict: the same sequence with the same text is answered as
// accepted, with the other text it is refused with 573.
constexpr const char* texto_correcao = "Corrigir o endereco do destinatario para Rua Dois, 200";
constexpr const char* outro_texto = "Corrigir o telefone do destinatario para 11 5555-0000";

// Adds the two ways to send a letter, gRPC and Brisel request 16, and two readers of the database
// that show what a letter left behind.
class CartaCorrecaoDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    // Takes a 32-bit sequence, which lets a test send values above 255. Transport and stub are
    // left to `chamar_grpc`; the caller judges the reply.
    gm::RespostaCartaCorrecao carta_grpc(const std::string& chave, std::uint32_t sequencia, bool imprimir = false,
                                         const char* correcao = texto_correcao) {
        gm::RequisicaoCartaCorrecao r;
        r.set_chave(chave);
        r.set_correcao(correcao);
        r.set_email("cliente@example.com");
        r.set_cnpj(kCnpjNumero);
        r.set_sequencia(sequencia);
        r.set_imprimir(imprimir);
        gm::RespostaCartaCorrecao resposta;
        chamar_grpc(&Stub::CartaCorrecao, r, resposta);
        return resposta;
    }
    // Request 16: the reply, 40 or 39.
    TOVRA::Network::Brisel::MessageStorage carta16(const std::string& chave, std::uint8_t sequencia,
                                                   std::optional<QString> impressora = std::nullopt,
                                                   const char* correcao = texto_correcao) {
        msg::RequisicaoCartaCorrecao r;
        r.cnpj = cnpj();
        r.chave = QString::fromStdString(chave);
        // Only 8 bits wide here, so the case of a sequence above 255 can be tried through gRPC
        // alone.
        r.sequencia = sequencia;
        r.correcao = QString::fromUtf8(correcao);
        r.email = QStringLiteral("cliente@example.com");
        // The printer's name is the single switch: with a name the flag is set and the name sent,
        // without one both stay off.
        r.imprimir = impressora.has_value();
        r.impressora = std::move(impressora);
        return chamar(std::move(r));
    }
    // `IFNULL` turns a null into "<NULL>", so a failed comparison tells a null column from an
    // empty one. The column name is pasted into the SQL, so pass only constants.
    QString coluna(const std::string& chave, const char* nome) {
        return scalar(main_db(), QString("SELECT IFNULL(%1, '<NULL>') FROM documento_eletronico WHERE chave = '%2'")
                                     .arg(QLatin1String(nome), QString::fromStdString(chave)));
    }
    // The filter on type 2 limits the count to the rows the letters leave, apart from other rows
    // the same key may have in these tables.
    QString contar(const char* tabela, const std::string& chave) {
        return scalar(main_db(), QString("SELECT COUNT(*) FROM %1 WHERE tipo_documento = 2 AND chave = '%2'")
                                     .arg(QLatin1String(tabela), QString::fromStdString(chave)));
    }
};

// Letters 1 and 2 are accepted first; every later step then checks that a repeat or a refusal
// leaves letter 2 in place. The replies `r1` and `r2` are kept for those comparisons.
TEST_F(CartaCorrecaoDaemonTest, GrpcCartasEmSequenciaERecusas) {
    const std::string chave = autorizar_nfe(101);
    auto r1 = carta_grpc(chave, 1, true);
    EXPECT_FALSE(r1.has_erro()) << r1.erro().DebugString();
    EXPECT_EQ(r1.codigo_status(), 135u) << r1.motivo();
    EXPECT_FALSE(r1.protocolo().empty());
    // `npos` means that no character other than a digit was found. An empty string would pass too,
    // hence the check for emptiness before it.
    EXPECT_EQ(r1.protocolo().find_first_not_of("0123456789"), std::string::npos) << r1.protocolo();
    // Marks the first print job as sent. Without this, `enviou` could still be 0 from letter 1,
    // and the check after letter 2 would not show that the job was queued again.
    exec(main_db(), QStringLiteral("UPDATE impressao SET enviou = 1"));

    auto r2 = carta_grpc(chave, 2, true);
    EXPECT_FALSE(r2.has_erro()) << r2.erro().DebugString();
    EXPECT_EQ(r2.codigo_status(), 135u);
    // Different protocols are needed for the checks below, which tell by the protocol which letter
    // is stored.
    EXPECT_NE(r2.protocolo(), r1.protocolo());
    // The document holds letter 2, its print job is pending again, one e-mail row per letter.
    EXPECT_EQ(coluna(chave, "protocolo_carta_correcao").toStdString(), r2.protocolo());
    // Printing keeps one row per document and reuses it, while e-mail gains a row with each
    // accepted letter: 1 against 2 after two letters.
    EXPECT_EQ(contar("impressao", chave), "1");
    EXPECT_EQ(scalar(main_db(), QStringLiteral("SELECT enviou FROM impressao WHERE tipo_documento = 2")), "0");
    EXPECT_EQ(contar("email", chave), "2");
    TOVRA::Sql::Error error;
    // Rebuilds the XML from the separate XML database, so the stored letter is checked there as
    // well as in the main table.
    const auto xmls = TOVRA::App::Entidade::DocumentoEletronico::montarXmlDistribuicao(
        xml_db(), QString::fromStdString(chave), error);
    const std::string xml = xmls.carta_correcao.to_string();
    EXPECT_NE(xml.find("<nProt>" + r2.protocolo() + "</nProt>"), std::string::npos) << xml;
    // `validar` returns the schema errors as text, so an empty string is the good result.
    EXPECT_EQ(amostras::validar(xml, "procCCeNFe_v1.00.xsd"), "") << xml;

    // Letter 2 again: the authority's duplicate, answered as accepted from
    // its query; letter 2 stays, no new job.
    auto r = carta_grpc(chave, 2, true);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 135u);
    EXPECT_EQ(r.protocolo(), r2.protocolo());
    EXPECT_EQ(contar("email", chave), "2");

    // Sequence 2 with another text: the authority's 573 beside `erro`; letter 2 stays, no new job.
    r = carta_grpc(chave, 2, true, outro_texto);
    ASSERT_TRUE(r.has_erro());
    // The general code says only that the authority refused; its own status and reason travel in
    // the fields checked next.
    EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_RECEITA_STATUS_ERRO) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 573u);
    EXPECT_EQ(r.motivo(), "Rejeicao: Duplicidade de Evento");
    EXPECT_TRUE(r.protocolo().empty());
    EXPECT_EQ(coluna(chave, "protocolo_carta_correcao").toStdString(), r2.protocolo());
    EXPECT_EQ(contar("email", chave), "2");

    // A refused batch: protocolo "0".
    sefaz().script(evento, R"({"cstat": 999, "xmotivo": "Rejeicao: lote"})");
    r = carta_grpc(chave, 3);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.codigo_status(), 999u);
    EXPECT_EQ(r.protocolo(), "0");

    // Refusals before sending: `erro` only.
    const int enviados = requisicoes(evento);
    r = carta_grpc(amostras::nota(lumo::erp::v0::erfb::modelo::nfe, 199).get_chave_44_digitos(), 3);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_DOCUMENTO_NAO_ENCONTRADO) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 0u);
    // Above 255 the sequence is held at 255, which the event builder refuses
    // (cut to 8 bits, 257 would be sequence 1 and sent).
    r = carta_grpc(chave, 257);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.codigo_status(), 0u);
    EXPECT_EQ(requisicoes(evento), enviados);
}

// Sends letter 1 through Brisel, then repeats its sequence under two refusals, and ends with a key
// that has no document. The first two outcomes share one reply type, the last uses the other.
TEST_F(CartaCorrecaoDaemonTest, BriselRequisicao16) {
    const std::string chave = autorizar_nfe(102);
    auto m = carta16(chave, 1, QStringLiteral("Balcao"));
    ASSERT_TRUE(m.holds<msg::RespostaCartaCorrecaoConcluido>()) << m.index();
    auto c = m.get<msg::RespostaCartaCorrecaoConcluido>();
    EXPECT_EQ(c.identificador, "");
    EXPECT_EQ(c.codigoStatus, 135);
    EXPECT_EQ(c.motivo, "Evento registrado e vinculado a NF-e");
    // The expected protocol is read from the database, so the reply and the stored letter must
    // agree.
    EXPECT_EQ(c.protocolo, coluna(chave, "protocolo_carta_correcao").toStdString());
    EXPECT_EQ(contar("email", chave), "1");
    EXPECT_EQ(scalar(main_db(), QStringLiteral("SELECT impressora FROM impressao WHERE tipo_documento = 2")), "Balcao");

    struct Caso {
        const char* caso;
        const char* script;  // null: none (the same sequence again)
        std::uint16_t status;
        const char* protocolo;
    };
    // The first row needs no script because letter 1 was accepted above with another text, and the
    // simulator finds the conflict itself. The second sends the same request but gets the scripted
    // 999.
    const Caso casos[] = {
        {"sequência repetida com outro texto", nullptr, 573, ""},
        {"lote recusado", R"({"cstat": 999, "xmotivo": "Rejeicao: lote"})", 999, "0"},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.caso);
        // Set just before the request it is meant for, so the row without a script is answered by
        // the simulator's normal rules.
        if (caso.script) sefaz().script(evento, caso.script);
        m = carta16(chave, 1, std::nullopt, outro_texto);
        ASSERT_TRUE(m.holds<msg::RespostaCartaCorrecaoConcluido>()) << m.index();
        c = m.get<msg::RespostaCartaCorrecaoConcluido>();
        EXPECT_EQ(c.codigoStatus, caso.status);
        EXPECT_FALSE(c.motivo.empty());
        EXPECT_EQ(c.protocolo, caso.protocolo);
    }
    // Still the one row of letter 1: neither refusal queued an e-mail.
    EXPECT_EQ(contar("email", chave), "1");

    // With no document nothing is sent, and the failure comes in `RespostaCartaCorrecao`, with a
    // service status and message in place of the authority's.
    m = carta16(amostras::nota(lumo::erp::v0::erfb::modelo::nfe, 199).get_chave_44_digitos(), 1);
    ASSERT_TRUE(m.holds<msg::RespostaCartaCorrecao>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaCartaCorrecao>().status, 3);
    EXPECT_EQ(m.get<msg::RespostaCartaCorrecao>().mensagem, "O documento eletrônico não foi encontrado");
}

}  // namespace
