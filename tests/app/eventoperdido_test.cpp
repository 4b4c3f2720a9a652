// Events whose answer died with the daemon: the authority holds a
// cancellation or a correction letter for 3 s, the daemon gets SIGKILL
// meanwhile and starts again, the authority registers the event all the
// same, and the client asks for the same event again through the real
// daemon (gRPC and Brisel), against the simulated tax authority.
#include "daemonfiscal.h"

#include "apoio.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <thread>

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace gd = TOVRA::Grpc::Data;
using Stub = TOVRA::Grpc::Service::NFe::Stub;

constexpr const char* kEvento = "NFeRecepcaoEvento4";
constexpr const char* kJustificativa = "Cancelamento de teste por erro de digitacao";
constexpr const char* kCorrecao = "Corrigir o endereco do destinatario para Rua Dois, 200";
constexpr const char* kOutraCorrecao = "Corrigir o telefone do destinatario para 11 5555-0000";
// The situation column holds the flag's bit number + 1.
constexpr const char* kColunaAutorizado = "4";
constexpr const char* kColunaCancelado = "7";

// The text of the first <tag> element of xml; "" without one.
std::string entre(const std::string& xml, const std::string& tag) {
    const std::string abre = "<" + tag + ">";
    const auto inicio = xml.find(abre);
    if (inicio == std::string::npos) return "";
    const auto fim = xml.find("</" + tag + ">", inicio);
    return fim == std::string::npos ? "" : xml.substr(inicio + abre.size(), fim - inicio - abre.size());
}

class EventoPerdidoDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    static gm::RequisicaoCancelamento pedido_cancelamento(const std::string& chave) {
        gm::RequisicaoCancelamento r;
        r.set_chave(chave);
        r.set_justificativa(kJustificativa);
        r.set_cnpj(kCnpjNumero);
        return r;
    }

    static gm::RequisicaoCartaCorrecao pedido_carta(const std::string& chave, const char* correcao) {
        gm::RequisicaoCartaCorrecao r;
        r.set_chave(chave);
        r.set_correcao(correcao);
        r.set_email("cliente@example.com");
        r.set_cnpj(kCnpjNumero);
        r.set_sequencia(1);
        return r;
    }

    // The event request the authority received before the kill, and what it answered.
    struct Registrado {
        std::string corpo, resposta;
    };

    // Sends an event through `enviar` (given the daemon's gRPC address) while
    // the authority holds it 3 s, kills the daemon as soon as the authority
    // has it, starts another and waits until the authority has answered.
    Registrado cortar(const std::function<void(const std::string&)>& enviar) {
        sefaz().script(kEvento, R"({"atraso_ms": 3000})");
        const int antes = requisicoes(kEvento);
        std::thread cliente(enviar, "127.0.0.1:" + std::to_string(daemon_->grpc_port()));
        for (int i = 0; i < 500 && requisicoes(kEvento) == antes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(requisicoes(kEvento), antes);
        matar_e_reiniciar();
        cliente.join();
        Registrado r;
        for (int i = 0; i < 1000 && r.resposta.empty(); ++i) {
            r = evento_recebido(antes);
            if (r.resposta.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(r.resposta.empty()) << sefaz().requests();
        return r;
    }
    // The event request of that position among those the authority received.
    Registrado evento_recebido(int posicao) {
        const auto lista = QJsonDocument::fromJson(QByteArray::fromStdString(sefaz().requests())).array();
        int n = 0;
        for (const auto& item : lista) {
            const auto o = item.toObject();
            if (o.value("servico").toString() != kEvento || n++ != posicao) continue;
            return {o.value("corpo").toString().toStdString(), o.value("resposta").toString().toStdString()};
        }
        return {};
    }

    QString coluna(const std::string& chave, const char* nome) {
        return scalar(main_db(), QString("SELECT IFNULL(%1, '<NULL>') FROM documento_eletronico WHERE chave = '%2'")
                                     .arg(QLatin1String(nome), QString::fromStdString(chave)));
    }
    std::string coluna_xml(const std::string& chave, const char* nome) {
        return scalar(xml_db(), QString("SELECT IFNULL(%1, '<NULL>') FROM doce_xml WHERE chave = '%2'")
                                    .arg(QLatin1String(nome), QString::fromStdString(chave)))
            .toStdString();
    }
    QString emails(const std::string& chave) {
        return scalar(main_db(), QString("SELECT COUNT(*) FROM email WHERE tipo_documento = 2 AND chave = '%1'")
                                     .arg(QString::fromStdString(chave)));
    }
};

// The call whose answer the kill took, made on a channel of its own; its
// outcome does not matter.
template <typename Requisicao, typename Resposta>
std::function<void(const std::string&)> chamada_perdida(
    ::grpc::Status (Stub::*metodo)(::grpc::ClientContext*, const Requisicao&, Resposta*), Requisicao r) {
    return [metodo, r](const std::string& endereco) {
        auto stub = TOVRA::Grpc::Service::NFe::NewStub(
            ::grpc::CreateChannel(endereco, ::grpc::InsecureChannelCredentials()));
        ::grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        Resposta resposta;
        ((*stub).*metodo)(&contexto, r, &resposta);
    };
}

// Cancelling again meets the authority's duplicate: the document takes the
// cancellation the authority registered, both front-ends answer it, and the
// buyer's e-mail, sent at the authorization, is pending again to tell of
// the cancellation, once: a cancellation asked for again later is refused
// and leaves it as the print services left it.
TEST_F(EventoPerdidoDaemonTest, CancelamentoRegistradoAntesDoKillEGuardadoAoCancelarDeNovo) {
    std::uint32_t numero = 10;
    for (const bool pelo_brisel : {false, true}) {
        SCOPED_TRACE(pelo_brisel ? "Brisel" : "gRPC");
        const std::string chave = autorizar_nfe(++numero);
        exec(main_db(), tovra::test::companies::sql_email_enviado(chave));
        const auto registrado = cortar(chamada_perdida(&Stub::Cancelar, pedido_cancelamento(chave)));
        const std::string protocolo = entre(registrado.resposta, "nProt");
        ASSERT_FALSE(protocolo.empty()) << registrado.resposta;
        ASSERT_EQ(coluna(chave, "situacao"), kColunaAutorizado);

        if (pelo_brisel) {
            msg::RequisicaoCancelamento r;
            r.cnpj = cnpj();
            r.chave = QString::fromStdString(chave);
            r.justificativa = QString::fromUtf8(kJustificativa);
            const auto m = chamar(std::move(r));
            ASSERT_TRUE(m.holds<msg::RespostaCancelamentoConcluido>()) << m.index();
            const auto& c = m.get<msg::RespostaCancelamentoConcluido>();
            EXPECT_EQ(c.codigoStatus, 135) << c.motivo;
            EXPECT_EQ(c.protocolo, protocolo);
            EXPECT_EQ(c.chave, chave);
            EXPECT_TRUE(c.dataRegistroEvento.isValid());
        } else {
            gm::RespostaCancelamento r;
            chamar_grpc(&Stub::Cancelar, pedido_cancelamento(chave), r);
            EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
            EXPECT_EQ(r.codigo_status(), 135u) << r.motivo();
            EXPECT_EQ(std::to_string(r.protocolo()), protocolo);
            EXPECT_TRUE(r.has_data_evento());
            EXPECT_EQ(r.xml().rfind("<procEventoNFe", 0), 0u) << r.xml().substr(0, 80);
            EXPECT_NE(r.xml().find(entre(registrado.corpo, "dhEvento")), std::string::npos);
        }
        EXPECT_EQ(coluna(chave, "situacao"), kColunaCancelado);
        EXPECT_EQ(coluna(chave, "protocolo_cancelamento").toStdString(), protocolo);
        EXPECT_NE(coluna(chave, "data_cancelamento"), "<NULL>");
        // The request stored is the one the authority registered, not the second one.
        const std::string envio = coluna_xml(chave, "xml_envio_cancelamento");
        EXPECT_EQ(envio.rfind("<evento", 0), 0u) << envio;
        EXPECT_EQ(entre(envio, "dhEvento"), entre(registrado.corpo, "dhEvento"));
        EXPECT_EQ(entre(envio, "SignatureValue"), entre(registrado.corpo, "SignatureValue"));
        EXPECT_NE(coluna_xml(chave, "xml_resposta_cancelamento").find("<nProt>" + protocolo + "</nProt>"),
                  std::string::npos);

        EXPECT_EQ(scalar(main_db(), tovra::test::companies::sql_emails(chave)), "0");
        exec(main_db(), "UPDATE email SET enviado = 1");
        gm::RespostaCancelamento outra;
        chamar_grpc(&Stub::Cancelar, pedido_cancelamento(chave), outra);
        EXPECT_TRUE(outra.has_erro());
        EXPECT_EQ(scalar(main_db(), tovra::test::companies::sql_emails(chave)), "1");
    }
}

// Sending the letter again meets the duplicate: the document takes the
// letter the authority registered; the same text is answered as accepted
// (with its e-mail job), another text on that sequence with the 573.
TEST_F(EventoPerdidoDaemonTest, CartaRegistradaAntesDoKillEGuardadaAoEnviarDeNovo) {
    struct Caso {
        const char* caso;
        const char* correcao;  // of the second request
        bool pelo_brisel;
        bool aceita;
    };
    const Caso casos[] = {
        {"mesmo texto, gRPC", kCorrecao, false, true},
        {"mesmo texto, Brisel", kCorrecao, true, true},
        {"outro texto na mesma sequência", kOutraCorrecao, false, false},
    };
    std::uint32_t numero = 20;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const std::string chave = autorizar_nfe(++numero);
        const auto registrado = cortar(chamada_perdida(&Stub::CartaCorrecao, pedido_carta(chave, kCorrecao)));
        const std::string protocolo = entre(registrado.resposta, "nProt");
        ASSERT_FALSE(protocolo.empty()) << registrado.resposta;
        ASSERT_EQ(coluna(chave, "protocolo_carta_correcao"), "<NULL>");

        if (c.pelo_brisel) {
            msg::RequisicaoCartaCorrecao r;
            r.cnpj = cnpj();
            r.chave = QString::fromStdString(chave);
            r.sequencia = 1;
            r.correcao = QString::fromUtf8(c.correcao);
            r.email = QStringLiteral("cliente@example.com");
            const auto m = chamar(std::move(r));
            ASSERT_TRUE(m.holds<msg::RespostaCartaCorrecaoConcluido>()) << m.index();
            const auto& resposta = m.get<msg::RespostaCartaCorrecaoConcluido>();
            EXPECT_EQ(resposta.codigoStatus, 135) << resposta.motivo;
            EXPECT_EQ(resposta.protocolo, protocolo);
        } else {
            gm::RespostaCartaCorrecao r;
            chamar_grpc(&Stub::CartaCorrecao, pedido_carta(chave, c.correcao), r);
            if (c.aceita) {
                EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
                EXPECT_EQ(r.codigo_status(), 135u) << r.motivo();
                EXPECT_EQ(r.protocolo(), protocolo);
            } else {
                ASSERT_TRUE(r.has_erro());
                EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_RECEITA_STATUS_ERRO) << r.erro().DebugString();
                EXPECT_EQ(r.codigo_status(), 573u);
                EXPECT_EQ(r.motivo(), "Rejeicao: Duplicidade de Evento");
            }
        }
        EXPECT_EQ(coluna(chave, "protocolo_carta_correcao").toStdString(), protocolo);
        EXPECT_NE(coluna(chave, "data_autorizacao_carta_correcao"), "<NULL>");
        const std::string envio = coluna_xml(chave, "xml_envio_cartacorrecao");
        EXPECT_EQ(entre(envio, "xCorrecao"), kCorrecao);
        EXPECT_EQ(entre(envio, "SignatureValue"), entre(registrado.corpo, "SignatureValue"));
        EXPECT_NE(coluna_xml(chave, "xml_resposta_cartacorrecao").find("<nProt>" + protocolo + "</nProt>"),
                  std::string::npos);
        EXPECT_EQ(emails(chave), c.aceita ? "1" : "0");
    }
}

}  // namespace
