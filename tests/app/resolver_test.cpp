// Resolution through the real daemon: gRPC NFe.Resolver and Brisel request
// 28, on documents the daemon left half-way (killed with SIGKILL while it
// waited on the authority, a lost batch, a lost or late cancellation),
// against the simulated tax authority.
#include "daemonfiscal.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTime>
#include <thread>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"
#include "apoio.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace data = TOVRA::Network::Brisel::data;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;
using Stub = TOVRA::Grpc::Service::NFe::Stub;
using lumo::erp::v0::fiscal::nota_fiscal;

constexpr const char* kIdToken = "000001";
constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";
constexpr const char* kEnvio = "NFeAutorizacao4";
constexpr const char* kConsulta = "NFeConsultaProtocolo4";
constexpr const char* kEvento = "NFeRecepcaoEvento4";

// The situation column holds the flag's bit number + 1.
constexpr const char* kColunaAutorizado = "4";

std::string texto(const lumo::core::v0::byte_array& b) { return std::string(b.chars(), b.size()); }

// A note's unsigned NFe element, as a client sends it.
std::string xml_de(const nota_fiscal& n) {
    lumo::core::v0::result::stack s;
    const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00,
                                                                                         s);
    const std::string xml = texto(d.get_xml().to_byte_array(s));
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    return xml;
}

class ResolverDaemonTest : public tovra::test::DaemonFiscalTest {
protected:
    void SetUp() override {
        DaemonFiscalTest::SetUp();
        if (HasFatalFailure()) return;
        sefaz().set_csc(kCnpj, kIdToken, kCsc);
        exec(main_db(), "UPDATE configuracao SET fuso_horario = -3");
    }

    gm::RespostaResolverDocumento resolver_grpc(const std::string& chave, std::uint64_t cnpj = kCnpjNumero) {
        gm::RequisicaoResolverDocumento r;
        r.set_chave(chave);
        r.set_cnpj(cnpj);
        gm::RespostaResolverDocumento resposta;
        chamar_grpc(&Stub::Resolver, r, resposta);
        return resposta;
    }
    TOVRA::Network::Brisel::MessageStorage resolver_brisel(const std::string& chave) {
        msg::RequisicaoResolverDocumentoEletronico r;
        r.cnpj = cnpj();
        r.chave = chave;
        return chamar(std::move(r));
    }

    gm::RespostaAutorizacao autorizar(const nota_fiscal& n) {
        gm::RequisicaoAutorizacao r;
        r.set_xml(xml_de(n));
        r.set_cnpj(kCnpjNumero);
        if (n.ide.modelo == erfb::modelo::nfce) {
            r.set_csc(kCsc);
            r.set_id_token(kIdToken);
        }
        gm::RespostaAutorizacao resposta;
        chamar_grpc(&Stub::Autorizar, r, resposta);
        return resposta;
    }
    gm::RespostaCancelamento cancelar(const std::string& chave) {
        gm::RequisicaoCancelamento r;
        r.set_chave(chave);
        r.set_justificativa("Cancelamento de teste por erro de digitacao");
        r.set_cnpj(kCnpjNumero);
        gm::RespostaCancelamento resposta;
        chamar_grpc(&Stub::Cancelar, r, resposta);
        return resposta;
    }

    // Sends an NF-e through Brisel request 15 and returns as soon as the
    // document stands in the situation column given and the authority has
    // its batch (the daemon still at work).
    std::unique_ptr<TOVRA::Network::Brisel::Client> enviar_ate(const nota_fiscal& n, const char* coluna_situacao) {
        msg::RequisicaoAutorizacaoNFeXml r;
        r.cnpj = cnpj();
        const std::string xml = xml_de(n);
        r.xml = std::vector<char>(xml.begin(), xml.end());
        r.chave = n.get_chave_44_digitos();
        r.serie = 1;
        r.numero = n.ide.numero;
        r.codigoNumerico = n.ide.codigo_numerico;
        r.dataEmissao = QDate(2026, 12, 1);
        r.horaEmissao = QTime(10, 0);
        const int recebidos = requisicoes(kEnvio);
        auto c = std::make_unique<TOVRA::Network::Brisel::Client>();
        EXPECT_FALSE(c->connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())));
        EXPECT_FALSE(c->handshake());
        EXPECT_FALSE(c->send(r));
        for (int i = 0; i < 1000 && situacao(n.get_chave_44_digitos()) != coluna_situacao; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(situacao(n.get_chave_44_digitos()), coluna_situacao);
        // The situation 2 is stored before the batch leaves: wait until the authority has it.
        for (int i = 0; i < 1000 && requisicoes(kEnvio) == recebidos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(requisicoes(kEnvio), recebidos);
        return c;
    }

    QString situacao(const std::string& chave) {
        return scalar(
            main_db(),
            QString("SELECT situacao FROM documento_eletronico WHERE chave = '%1'").arg(QString::fromStdString(chave)));
    }
    QString coluna(const std::string& chave, const char* nome) {
        return scalar(main_db(), QString("SELECT %1 FROM documento_eletronico WHERE chave = '%2'")
                                     .arg(QLatin1String(nome), QString::fromStdString(chave)));
    }
    QString coluna_xml(const std::string& chave, const char* nome) {
        return scalar(xml_db(), QString("SELECT %1 FROM doce_xml WHERE chave = '%2'")
                                    .arg(QLatin1String(nome), QString::fromStdString(chave)));
    }
    // The simulator's protocol number of an authorized key ("" when it has none).
    std::string protocolo_receita(const std::string& chave) { return sefaz().protocolo(chave); }

    // The import entry (Brisel 21) of the note n with the XML proc.
    static data::DocumentoEletronicoImportado importada(const nota_fiscal& n, const QByteArray& proc) {
        data::DocumentoEletronicoImportado d;
        d.cnpj = cnpj();
        d.chave = QString::fromStdString(n.get_chave_44_digitos());
        d.modelo = 55;
        d.serie = 1;
        d.numero = n.ide.numero;
        d.codigoNumerico = n.ide.codigo_numerico;
        d.dataEmissao = QDate::currentDate();
        d.horaEmissao = QTime(10, 0);
        d.xml = std::vector<std::uint8_t>(proc.begin(), proc.end());
        return d;
    }
    msg::RespostaImportaXml importar(std::vector<data::DocumentoEletronicoImportado> documentos) {
        const auto m = chamar(msg::RequisicaoImportaXml{std::move(documentos), {}});
        EXPECT_TRUE(m.holds<msg::RespostaImportaXml>()) << m.index();
        return m.holds<msg::RespostaImportaXml>() ? m.get<msg::RespostaImportaXml>() : msg::RespostaImportaXml{};
    }
    // The stored document of the key: its row and a digest of its XMLs.
    QString armazenado(const std::string& chave) {
        const QString q = QString::fromStdString(chave);
        return scalar(main_db(), QString("SELECT CONCAT_WS(' ', idempresa, situacao, protocolo_autorizacao, "
                                         "IFNULL(protocolo_cancelamento, '-'), motivo, data_autorizacao) FROM "
                                         "documento_eletronico WHERE chave = '%1'")
                                     .arg(q)) +
               " | " +
               scalar(xml_db(), QString("SELECT MD5(CONCAT_WS('|', xml_envio_autorizacao, xml_resposta_autorizacao, "
                                        "IFNULL(xml_envio_cancelamento, ''), IFNULL(xml_resposta_cancelamento, ''))) "
                                        "FROM doce_xml WHERE chave = '%1'")
                                    .arg(q));
    }

    // A note authorized through the daemon, as stored: the note sent, the
    // authority's protNFe and the note's vNF element.
    struct Autorizada {
        QByteArray enviada, protNFe, vNF;
    };
    Autorizada autorizar_e_ler(const lumo::erp::v0::fiscal::nota_fiscal& n) {
        const std::string chave = n.get_chave_44_digitos();
        const auto a = autorizar(n);
        EXPECT_EQ(a.codigo_status(), 100u) << a.motivo() << a.erro().DebugString();
        Autorizada lida;
        lida.enviada = coluna_xml(chave, "xml_envio_autorizacao").toUtf8();
        lida.protNFe = coluna_xml(chave, "xml_resposta_autorizacao").toUtf8();
        EXPECT_TRUE(lida.enviada.startsWith("<NFe") && lida.protNFe.startsWith("<protNFe"));
        const QString texto = QString::fromUtf8(lida.enviada);
        lida.vNF = QRegularExpression("<vNF>[^<]+</vNF>").match(texto).captured(0).toUtf8();
        EXPECT_FALSE(lida.vNF.isEmpty());
        return lida;
    }

    // A number issued again after the database was restored from a backup
    // older than its first note: note Y authorized (and cancelled, when
    // asked), its rows gone, then note X under the same key, which the
    // authority refuses as a duplicate (204, stored rejected). The key; the
    // protocol of Y in protocolo.
    std::string reemitida_apos_restauracao(std::uint32_t numero, bool cancelada, std::string& protocolo) {
        const auto y = amostras::nota(erfb::modelo::nfe, numero);
        const std::string chave = y.get_chave_44_digitos();
        const QString qchave = QString::fromStdString(chave);
        const auto a = autorizar(y);
        EXPECT_EQ(a.codigo_status(), 100u) << a.motivo() << a.erro().DebugString();
        protocolo = protocolo_receita(chave);
        if (cancelada) {
            EXPECT_FALSE(cancelar(chave).has_erro());
        }
        exec(main_db(), QString("DELETE FROM documento_eletronico WHERE chave = '%1'").arg(qchave));
        exec(xml_db(), QString("DELETE FROM doce_xml WHERE chave = '%1'").arg(qchave));

        auto x = y;
        x.ide.natureza_operacao = "VENDA DE OUTRA NOTA";
        const auto b = autorizar(x);
        EXPECT_EQ(b.codigo_status(), 204u) << b.motivo();
        EXPECT_EQ(situacao(chave).toStdString(), "5");
        return chave;
    }
};

// SIGKILL while the daemon polls an asynchronous receipt (BA: the document
// at 4) or while the authority holds its batch (at 2); after the restart
// the resolution records what the authority decided meanwhile.
TEST_F(ResolverDaemonTest, DocumentoDeUmDaemonMortoResolveComOProtocoloDaReceita) {
    struct Caso {
        const char* caso;
        const char* uf;
        const char* script;  // for the batch
        const char* coluna_ao_matar;
        std::uint32_t status;
        const char* coluna_depois;  // 4 authorized, 6 denied
        bool pelo_brisel;
    };
    const Caso casos[] = {
        {"recibo, BA", "BA", R"({"processando": 1000})", "3", 100, "4", false},
        {"recibo, BA, denegado 301", "BA", R"({"processando": 1000, "cstat_protocolo": 301})", "3", 301, "6", true},
        {"lote retido", "SP", R"({"atraso_ms": 2500})", "2", 100, "4", true},
    };
    std::uint32_t numero = 10;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        exec(main_db(), QString("UPDATE empresa SET uf = '%1'").arg(c.uf));
        const auto n = amostras::nota(erfb::modelo::nfe, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        sefaz().script(kEnvio, c.script);
        auto cliente = enviar_ate(n, c.coluna_ao_matar);
        ASSERT_NO_FATAL_FAILURE(matar_e_reiniciar());
        cliente.reset();
        EXPECT_EQ(situacao(chave), c.coluna_ao_matar);
        // The authority ends its work on the batch whatever became of the daemon.
        for (int i = 0; i < 500 && protocolo_receita(chave).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string protocolo = protocolo_receita(chave);
        ASSERT_FALSE(protocolo.empty()) << sefaz().state();
        const int enviados = requisicoes(kEnvio);

        if (c.pelo_brisel) {
            const auto m = resolver_brisel(chave);
            ASSERT_TRUE(m.holds<msg::RespostaResolverDocumentoEletronicoConcluido>()) << m.index();
            const auto& r = m.get<msg::RespostaResolverDocumentoEletronicoConcluido>();
            EXPECT_EQ(r.codigoStatus, c.status) << r.motivo;
            EXPECT_EQ(r.protocolo, protocolo);
            EXPECT_EQ(r.chave, chave);
            EXPECT_EQ(r.codigoNumerico, n.ide.codigo_numerico);
            EXPECT_TRUE(r.dataProtocolo.isValid());
            EXPECT_TRUE(r.horaProtocolo.isValid());
            EXPECT_EQ(QString::number(r.situacao + 1), c.coluna_depois);
        } else {
            const auto r = resolver_grpc(chave);
            EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
            EXPECT_EQ(r.codigo_status(), c.status) << r.motivo();
            EXPECT_EQ(std::to_string(r.protocolo()), protocolo);
            EXPECT_TRUE(r.has_data());
            EXPECT_EQ(QString::number(static_cast<int>(r.situacao()) + 1), c.coluna_depois);
        }
        EXPECT_EQ(situacao(chave), c.coluna_depois);
        EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), protocolo);
        EXPECT_NE(coluna(chave, "data_autorizacao"), "<NULL>");
        EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
        EXPECT_EQ(requisicoes(kEnvio), enviados);  // nothing sent again
    }
}

// A batch whose connection dropped never reached the authority: the query
// answers 217 and the stored request is sent again.
TEST_F(ResolverDaemonTest, LotePerdidoEReenviadoPelaResolucao) {
    const auto n = amostras::nota(erfb::modelo::nfe, 30);
    const std::string chave = n.get_chave_44_digitos();
    sefaz().script(kEnvio, R"({"derrubar": true})");
    const auto a = autorizar(n);
    ASSERT_TRUE(a.has_erro());
    ASSERT_EQ(situacao(chave), "2");

    const auto r = resolver_grpc(chave);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 100u) << r.motivo();
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SituacaoDocumento(3));
    EXPECT_EQ(std::to_string(r.protocolo()), protocolo_receita(chave));
    EXPECT_EQ(situacao(chave), kColunaAutorizado);
    EXPECT_EQ(requisicoes(kEnvio), 2);
}

// Stored 32 and 64 are answered from the database alone.
TEST_F(ResolverDaemonTest, DenegadoECanceladoSemConsulta) {
    const auto negada = amostras::nota(erfb::modelo::nfe, 40);
    sefaz().script(kEnvio, R"({"cstat_protocolo": 110})");
    autorizar(negada);
    const auto cancelada = amostras::nota(erfb::modelo::nfe, 41);
    ASSERT_FALSE(autorizar(cancelada).has_erro());
    ASSERT_FALSE(cancelar(cancelada.get_chave_44_digitos()).has_erro());

    auto r = resolver_grpc(negada.get_chave_44_digitos());
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 110u);
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SituacaoDocumento(5));
    EXPECT_EQ(std::to_string(r.protocolo()), protocolo_receita(negada.get_chave_44_digitos()));

    const auto m = resolver_brisel(cancelada.get_chave_44_digitos());
    ASSERT_TRUE(m.holds<msg::RespostaResolverDocumentoEletronicoConcluido>()) << m.index();
    const auto& b = m.get<msg::RespostaResolverDocumentoEletronicoConcluido>();
    EXPECT_EQ(b.codigoStatus, 101u);
    EXPECT_EQ(b.situacao, 6u);
    EXPECT_EQ(QString::fromStdString(b.protocolo), coluna(cancelada.get_chave_44_digitos(), "protocolo_cancelamento"));
    EXPECT_TRUE(b.dataProtocolo.isValid());
    EXPECT_EQ(requisicoes(kConsulta), 0);
}

// NFC-e cancellations the daemon did not see through: registered by the
// authority after the daemon gave up, lost on the way, or refused. A
// resolution that cancels the document (from the authority's query, or by
// sending the event again) makes the buyer's e-mail, sent at the
// authorization, pending again to tell of the cancellation, once: a second
// resolution of the cancelled document leaves it as the print services did.
TEST_F(ResolverDaemonTest, CancelamentoTardioPerdidoOuRecusado) {
    ASSERT_EQ(daemon_->terminate(), 0);
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_TIMEOUT_RECEITA", "1000ms"}}));
    struct Caso {
        const char* caso;
        const char* script;
        std::uint32_t status;
        const char* coluna_depois;  // 7 cancelled, 4 authorized
        int eventos;                // sent by the resolution
        const char* email_depois;   // its e-mail job: 0 pending, 1 sent
    };
    const Caso casos[] = {
        {"tardio", R"({"atraso_ms": 2000})", 135, "7", 0, "0"},
        {"perdido", R"({"derrubar": true})", 135, "7", 1, "0"},
        {"recusado", R"({"cstat_evento": 222, "xmotivo": "Rejeicao: protocolo difere"})", 100, "4", 0, "1"},
    };
    const auto emails = [&](const std::string& chave) {
        return scalar(main_db(), tovra::test::companies::sql_emails(chave));
    };
    std::uint32_t numero = 50;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const auto n = amostras::nota(erfb::modelo::nfce, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        ASSERT_FALSE(autorizar(n).has_erro());
        exec(main_db(), tovra::test::companies::sql_email_enviado(chave));
        sefaz().script(kEvento, c.script);
        ASSERT_TRUE(cancelar(chave).has_erro());
        ASSERT_EQ(situacao(chave), kColunaAutorizado);
        // The late event lands at the authority.
        if (c.eventos == 0 && QString(c.coluna_depois) == "7") {
            ASSERT_TRUE(sefaz().aguardar_evento(chave, "110111"));
        }
        const int eventos = requisicoes(kEvento);

        const auto r = resolver_grpc(chave);
        EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
        EXPECT_EQ(r.codigo_status(), c.status) << r.motivo();
        EXPECT_EQ(situacao(chave), c.coluna_depois);
        EXPECT_EQ(requisicoes(kEvento), eventos + c.eventos);
        EXPECT_EQ(emails(chave), c.email_depois);
        if (QString(c.coluna_depois) == "7") {
            EXPECT_EQ(QString::number(r.protocolo()), coluna(chave, "protocolo_cancelamento"));
            EXPECT_TRUE(coluna_xml(chave, "xml_envio_cancelamento").startsWith("<evento"));
            EXPECT_TRUE(coluna_xml(chave, "xml_resposta_cancelamento").startsWith("<retEvento"));
            exec(main_db(), "UPDATE email SET enviado = 1");
            EXPECT_EQ(resolver_grpc(chave).codigo_status(), 101u);
            EXPECT_EQ(emails(chave), "1");
        }
    }
}

// The query's answer decides by the stored situation: an authorized
// document keeps its XMLs; 999 resends only a document stored as 2; an
// answer without protocol sends protocolo "0" and no date over Brisel.
TEST_F(ResolverDaemonTest, RespostasDaConsultaPorSituacao) {
    struct Caso {
        const char* caso;
        bool conhecido;  // the authority holds the document
        const char* coluna_armazenada;
        const char* script;  // for the query
        std::uint32_t status;
        const char* coluna_depois;
    };
    const Caso casos[] = {
        {"8, 656", true, "4", R"({"cstat": 656})", 656, "4"},
        {"8, 217", true, "4", R"({"cstat": 217})", 217, "4"},
        {"2, 999", false, "2", R"({"cstat": 999})", 100, "4"},
        {"4, 999", false, "3", R"({"cstat": 999})", 999, "3"},
    };
    std::uint32_t numero = 60;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        const auto n = amostras::nota(erfb::modelo::nfe, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        if (!c.conhecido) sefaz().script(kEnvio, R"({"derrubar": true})");
        autorizar(n);
        exec(main_db(), QString("UPDATE documento_eletronico SET situacao = %1 WHERE chave = '%2'")
                            .arg(c.coluna_armazenada, QString::fromStdString(chave)));
        const QString resposta = coluna_xml(chave, "xml_resposta_autorizacao");
        sefaz().script(kConsulta, c.script);

        const auto m = resolver_brisel(chave);
        ASSERT_TRUE(m.holds<msg::RespostaResolverDocumentoEletronicoConcluido>()) << m.index();
        const auto& r = m.get<msg::RespostaResolverDocumentoEletronicoConcluido>();
        EXPECT_EQ(r.codigoStatus, c.status) << r.motivo;
        EXPECT_EQ(QString::number(r.situacao + 1), c.coluna_depois);
        EXPECT_EQ(situacao(chave), c.coluna_depois);
        if (QString(c.coluna_depois) == "3") {
            EXPECT_EQ(r.protocolo, "0");
            EXPECT_TRUE(r.dataProtocolo.isNull());
            EXPECT_TRUE(r.horaProtocolo.isNull());
        } else {
            EXPECT_EQ(r.protocolo, coluna(chave, "protocolo_autorizacao").toStdString());
            EXPECT_TRUE(r.dataProtocolo.isValid());
        }
        if (c.conhecido) {
            EXPECT_EQ(coluna_xml(chave, "xml_resposta_autorizacao"), resposta);
        }
    }
}

// The instant a gRPC DateTime names.
QDateTime instante(const TOVRA::Grpc::Data::DateTime& d) {
    return QDateTime(QDate(d.date().year(), d.date().month(), d.date().day()),
                     QTime(d.time().hour(), d.time().minute(), d.time().second(), d.time().millisecond()),
                     Qt::OffsetFromUTC, d.offset());
}

// The authority's times are stored at the company's wall clock: given back
// from the stored row they carry the company's offset, whatever the zone of
// the daemon's host, and name the instant the authority gave. Brisel gives
// them as the company's date and time.
TEST_F(ResolverDaemonTest, HorariosArmazenadosVoltamNoFusoDaEmpresa) {
    struct Caso {
        const char* tz;  // of the daemon
        int empresa;     // hours
        int receita;     // hours
    };
    const Caso casos[] = {
        {"UTC", -3, -3},                // a server in UTC
        {"UTC", -4, -4},                //
        {"UTC", -4, -3},                // the authority answers at another offset
        {"America/Sao_Paulo", -3, -3},  // the host's zone is the company's
        {"America/Sao_Paulo", -4, -4},  //
    };
    std::uint32_t numero = 80;
    std::string tz;
    for (const auto& c : casos) {
        SCOPED_TRACE(::testing::Message()
                     << "TZ " << c.tz << ", empresa " << c.empresa << " h, receita " << c.receita << " h");
        if (tz != c.tz) {
            ASSERT_EQ(daemon_->terminate(), 0);
            ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TZ", c.tz}}));
            tz = c.tz;
        }
        exec(main_db(), QString("UPDATE configuracao SET fuso_horario = %1").arg(c.empresa));
        sefaz().set_fuso(c.receita * 60);
        const int fuso = c.empresa * 3600;
        const auto n = amostras::nota(erfb::modelo::nfe, ++numero);
        const std::string chave = n.get_chave_44_digitos();
        const auto a = autorizar(n);
        ASSERT_FALSE(a.has_erro()) << a.erro().DebugString();
        ASSERT_TRUE(a.has_data());
        const QDateTime autorizacao = instante(a.data());
        // An authorized document asked about again, the authority answering
        // without a protocol: the answer comes from the stored row.
        sefaz().script(kConsulta, R"({"cstat": 656})");
        const auto ra = resolver_grpc(chave);
        EXPECT_FALSE(ra.has_erro()) << ra.erro().DebugString();
        EXPECT_EQ(ra.codigo_status(), 656u);
        ASSERT_TRUE(ra.has_data());
        EXPECT_EQ(ra.data().offset(), fuso);
        EXPECT_EQ(instante(ra.data()).toMSecsSinceEpoch(), autorizacao.toMSecsSinceEpoch()) << ra.data().DebugString();

        const auto cancelamento = cancelar(chave);
        ASSERT_FALSE(cancelamento.has_erro()) << cancelamento.erro().DebugString();
        ASSERT_TRUE(cancelamento.has_data_evento());
        const QDateTime evento = instante(cancelamento.data_evento());
        const int consultas = requisicoes(kConsulta);
        const auto rc = resolver_grpc(chave);
        EXPECT_FALSE(rc.has_erro()) << rc.erro().DebugString();
        EXPECT_EQ(rc.codigo_status(), 101u);
        ASSERT_TRUE(rc.has_data());
        EXPECT_EQ(rc.data().offset(), fuso);
        EXPECT_EQ(instante(rc.data()).toMSecsSinceEpoch(), evento.toMSecsSinceEpoch())
            << rc.data().DebugString() << cancelamento.data_evento().DebugString();
        EXPECT_EQ(requisicoes(kConsulta), consultas);

        const auto m = resolver_brisel(chave);
        ASSERT_TRUE(m.holds<msg::RespostaResolverDocumentoEletronicoConcluido>()) << m.index();
        const auto& b = m.get<msg::RespostaResolverDocumentoEletronicoConcluido>();
        EXPECT_EQ(b.dataProtocolo, evento.toOffsetFromUtc(fuso).date());
        EXPECT_EQ(b.horaProtocolo, evento.toOffsetFromUtc(fuso).time());
        msg::RequisicaoConsultaDocumentoEletronico consulta;
        consulta.cnpj = cnpj();
        consulta.chave = QString::fromStdString(chave);
        const auto l = chamar(std::move(consulta));
        ASSERT_TRUE(l.holds<msg::RespostaConsultaDocumentoEletronicoConcluido>()) << l.index();
        const auto& documento = l.get<msg::RespostaConsultaDocumentoEletronicoConcluido>().documento;
        EXPECT_EQ(documento.dataAutorizacao, autorizacao.toOffsetFromUtc(fuso).date());
        EXPECT_EQ(documento.dataCancelamento, evento.toOffsetFromUtc(fuso).date());
    }
}

// A resolution asked while the authorization of the document is still with
// the authority is answered at once, as a second authorization is: gRPC
// codigo_geral 3, Brisel 64 status 15 with the same text. The authorization
// goes on to its end.
TEST_F(ResolverDaemonTest, ResolucaoDuranteAAutorizacaoRespondeEmProcessamento) {
    const auto n = amostras::nota(erfb::modelo::nfe, 80);
    const std::string chave = n.get_chave_44_digitos();
    sefaz().script(kEnvio, R"({"atraso_ms": 3000})");
    auto cliente = enviar_ate(n, "2");
    const auto r = resolver_grpc(chave);
    const auto m = resolver_brisel(chave);
    // Still with the authority: neither waited for the key's lock, which
    // the authorization holds to its end.
    const QString durante = situacao(chave);

    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_DOCUMENTO_JA_CADASTRADO)
        << r.erro().DebugString();
    ASSERT_TRUE(m.holds<msg::RespostaResolverDocumentoEletronico>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaResolverDocumentoEletronico>().status, 15);
    EXPECT_EQ(m.get<msg::RespostaResolverDocumentoEletronico>().mensagem,
              "O documento informado já está cadastrado no servidor");
    EXPECT_EQ(durante, "2");

    TOVRA::Network::Brisel::MessageStorage fim;
    ASSERT_FALSE(cliente->receive(fim));
    EXPECT_TRUE(fim.holds<msg::RespostaAutorizacaoNFeConcluido>()) << fim.index();
    EXPECT_EQ(situacao(chave), kColunaAutorizado);
    EXPECT_EQ(requisicoes(kEnvio), 1);
    EXPECT_EQ(requisicoes(kConsulta), 0);
}

// The authority holds another note under the key: the database was restored
// from a backup older than the first note (its rows gone) and the number was
// issued again, or a document left open names a key the authority holds
// with another note. The resolution stores nothing of that note (its
// protocol, its cancellation): an open or rejected document ends rejected,
// one authorized here stays as it is, and 204 says why.
TEST_F(ResolverDaemonTest, OutraNotaDaChaveNaReceitaNaoEGuardada) {
    struct Caso {
        const char* caso;
        bool cancelada;             // the authority's note was cancelled
        const char* coluna_antes;   // set on the row left by the 204 (nullptr: as it left it)
        const char* coluna_depois;  // 5 rejected, 4 authorized
    };
    const Caso casos[] = {
        {"restaurado e reemitido", false, nullptr, "5"},
        {"restaurado e reemitido, a outra nota cancelada", true, nullptr, "5"},
        {"em aberto, a resposta perdida", false, "2", "5"},
        {"autorizado aqui com o protocolo da outra", false, "4", "4"},
    };
    std::uint32_t numero = 90;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        std::string protocolo;
        const std::string chave = reemitida_apos_restauracao(++numero, c.cancelada, protocolo);
        ASSERT_FALSE(HasFailure());
        const QString qchave = QString::fromStdString(chave);
        if (c.coluna_antes) {
            const bool autorizado = QString(c.coluna_antes) == kColunaAutorizado;
            exec(main_db(), QString("UPDATE documento_eletronico SET situacao = %1, protocolo_autorizacao = %2, "
                                    "data_autorizacao = %3 WHERE chave = '%4'")
                                .arg(c.coluna_antes)
                                .arg(autorizado ? QString::fromStdString(protocolo) : QString("NULL"))
                                .arg(autorizado ? QString("NOW()") : QString("NULL"))
                                .arg(qchave));
        }
        const QString nota_x = coluna_xml(chave, "xml_envio_autorizacao");
        const QString resposta_x = coluna_xml(chave, "xml_resposta_autorizacao");
        const QString protocolo_antes = coluna(chave, "protocolo_autorizacao");
        const int consultas = requisicoes(kConsulta);
        const int envios = requisicoes(kEnvio);

        const auto r = resolver_grpc(chave);
        EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
        EXPECT_EQ(r.codigo_status(), 204u) << r.motivo();
        EXPECT_NE(r.motivo().find("outra nota"), std::string::npos) << r.motivo();
        EXPECT_EQ(std::to_string(static_cast<int>(r.situacao()) + 1), c.coluna_depois);
        EXPECT_EQ(situacao(chave).toStdString(), c.coluna_depois);
        EXPECT_EQ(requisicoes(kConsulta), consultas + 1);
        EXPECT_EQ(requisicoes(kEnvio), envios);
        // Nothing of the other note: its protocol, its protNFe, its cancellation.
        EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), protocolo_antes.toStdString());
        EXPECT_EQ(coluna(chave, "protocolo_cancelamento").toStdString(), "<NULL>");
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao") == nota_x);
        EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao") == resposta_x);
        EXPECT_EQ(coluna_xml(chave, "xml_resposta_cancelamento").toStdString(), "<NULL>");
        EXPECT_EQ(r.protocolo() == 0 ? std::string("<NULL>") : std::to_string(r.protocolo()),
                  protocolo_antes.toStdString());
    }
}

// A cancellation answered 573 whose query shows the cancellation of another
// note under the key (the document stored here with that note's protocol,
// as a resolution used to leave it) takes nothing of it: the 573 is
// answered and the document stays authorized.
TEST_F(ResolverDaemonTest, CancelamentoDuplicadoDeOutraNotaNaoEGuardado) {
    std::string protocolo;
    const std::string chave = reemitida_apos_restauracao(99, true, protocolo);
    ASSERT_FALSE(HasFailure());
    exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 4, protocolo_autorizacao = %1, "
                            "data_autorizacao = NOW() WHERE chave = '%2'")
                        .arg(QString::fromStdString(protocolo), QString::fromStdString(chave)));

    const auto r = cancelar(chave);
    EXPECT_TRUE(r.has_erro());
    EXPECT_EQ(r.codigo_status(), 573u) << r.motivo();
    EXPECT_EQ(situacao(chave).toStdString(), kColunaAutorizado);
    EXPECT_EQ(coluna(chave, "protocolo_cancelamento").toStdString(), "<NULL>");
    // The answer kept is the refusal of this request, not the other note's event.
    EXPECT_TRUE(coluna_xml(chave, "xml_resposta_cancelamento").contains("<cStat>573</cStat>"));
}

// A document sent whose answer was lost (its row left as sent) takes by
// import only the note it sent, with the authority's protNFe: the same note
// changed under its signature is refused and nothing is written, and the
// resolution that follows keeps the note sent. So is the note sent with the
// Signature and the protNFe of another signature (another DigestValue and
// digVal than the note sent): stored, its protocol would sit beside a note
// it is not for. A rejected document takes any note of its key, as before.
TEST_F(ResolverDaemonTest, ImportacaoSobreDocumentoEnviadoSoTomaANotaEnviada) {
    const auto n = amostras::nota(erfb::modelo::nfe, 95);
    const std::string chave = n.get_chave_44_digitos();
    const QString qchave = QString::fromStdString(chave);
    const Autorizada autorizada = autorizar_e_ler(n);
    ASSERT_FALSE(autorizada.vNF.isEmpty());
    const QByteArray& enviada = autorizada.enviada;
    const QByteArray& protNFe = autorizada.protNFe;
    const QByteArray& vNF = autorizada.vNF;
    ASSERT_NE(vNF, "<vNF>9.00</vNF>");
    const QByteArray alterada = QByteArray(enviada).replace(vNF, "<vNF>9.00</vNF>");
    // The note sent, re-indented as archives write it: as it is, with a
    // value changed, with a blank added inside a text.
    const QByteArray reindentada = QByteArray(enviada).replace("><", ">\n    <");
    const QByteArray reindentadaAlterada = QByteArray(reindentada).replace(vNF, "<vNF>9.00</vNF>");
    const QByteArray reindentadaComEspaco = QByteArray(reindentada).replace("<natOp>VENDA DE", "<natOp>VENDA  DE");
    ASSERT_NE(reindentadaComEspaco, reindentada);
    // The note sent, its content as it was, under another signature, and
    // the protNFe of that signature.
    const QString digestEnviada =
        QRegularExpression("<DigestValue>([^<]+)</DigestValue>").match(QString::fromUtf8(enviada)).captured(1);
    ASSERT_FALSE(digestEnviada.isEmpty());
    ASSERT_TRUE(protNFe.contains("<digVal>" + digestEnviada.toUtf8() + "</digVal>")) << protNFe.toStdString();
    const QByteArray outroDigest = "T3V0cmFOb3RhRGVPdXRyb0NOUEo=";
    const QByteArray outraAssinatura = QByteArray(enviada).replace("<DigestValue>" + digestEnviada.toUtf8(),
                                                                   "<DigestValue>" + outroDigest);
    const QByteArray protOutraAssinatura = QByteArray(protNFe).replace("<digVal>" + digestEnviada.toUtf8(),
                                                                       "<digVal>" + outroDigest);
    const auto importar = [&](const QByteArray& nota, const QByteArray& prot) {
        return this->importar({importada(
            n, "<nfeProc versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\">" + nota + prot + "</nfeProc>")});
    };

    struct Caso {
        const char* caso;
        const char* coluna_antes;  // 2 sent, 5 rejected
        const QByteArray* nota;
        std::int32_t status;
        const char* coluna_depois;
        const QByteArray* prot = nullptr;  // the authority's protNFe when null
    };
    const Caso casos[] = {
        {"enviado, a nota alterada", "2", &alterada, 1, "2"},
        {"enviado, a nota reindentada e alterada", "2", &reindentadaAlterada, 1, "2"},
        {"enviado, a nota reindentada com um espaço a mais num texto", "2", &reindentadaComEspaco, 1, "2"},
        {"enviado, a nota enviada com outra assinatura e o protNFe dela", "2", &outraAssinatura, 1, "2",
         &protOutraAssinatura},
        {"enviado, a nota enviada reindentada", "2", &reindentada, 0, kColunaAutorizado},
        {"enviado, a nota enviada", "2", &enviada, 0, kColunaAutorizado},
        {"rejeitado, a nota alterada", "5", &alterada, 0, kColunaAutorizado},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        // The answer lost: no protocol, no protNFe.
        exec(main_db(), QString("UPDATE documento_eletronico SET situacao = %1, protocolo_autorizacao = NULL, "
                                "data_autorizacao = NULL, motivo = NULL WHERE chave = '%2'")
                            .arg(c.coluna_antes)
                            .arg(qchave));
        exec(xml_db(), QString("UPDATE doce_xml SET xml_resposta_autorizacao = NULL WHERE chave = '%1'").arg(qchave));
        const QString nota_antes = coluna_xml(chave, "xml_envio_autorizacao");

        const auto r = importar(*c.nota, c.prot ? *c.prot : protNFe);
        EXPECT_EQ(r.status, c.status) << r.mensagem.toStdString();
        EXPECT_EQ(situacao(chave).toStdString(), c.coluna_depois);
        if (c.status != 0) {
            EXPECT_TRUE(r.mensagem.contains(qchave)) << r.mensagem.toStdString();
            if (c.prot) {
                const QString esperada = "A nota " + qchave + " tem um protNFe de outra assinatura (digVal " +
                                         QString::fromUtf8(outroDigest) +
                                         "), e a nota enviada à receita, que aguarda a sua resposta, tem o "
                                         "DigestValue " +
                                         digestEnviada;
                EXPECT_EQ(r.mensagem.toStdString(), esperada.toStdString());
            }
            EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao") == nota_antes);
            EXPECT_EQ(coluna_xml(chave, "xml_resposta_autorizacao").toStdString(), "<NULL>");
            EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), "<NULL>");
            continue;
        }
        EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), protocolo_receita(chave));
        EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
        // A document sent keeps the note it sent, byte for byte, in whatever layout it came back.
        if (QString(c.coluna_antes) == "2") {
            EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao") == nota_antes);
        }
        if (c.nota != &enviada) continue;
        // The authority decided on this note: the resolution agrees and keeps it.
        const auto resolvido = resolver_grpc(chave);
        EXPECT_FALSE(resolvido.has_erro()) << resolvido.erro().DebugString();
        EXPECT_EQ(resolvido.codigo_status(), 100u) << resolvido.motivo();
        EXPECT_EQ(situacao(chave).toStdString(), kColunaAutorizado);
        EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao").contains(QString::fromUtf8(vNF)));
    }
}

// A digest OpenSSL does not compute (support/falhacripto) over a document
// still waiting for the authority's answer: the note sent cannot be told
// from the one imported, so the import refuses it, says why, and stores
// nothing, whichever of the two digests failed. Before, an empty digest
// skipped the comparison and a changed note was stored as authorized.
TEST_F(ResolverDaemonTest, ImportacaoSemDigestNaoGuardaNada) {
    const char* biblioteca = std::getenv("TOVRA_FALHA_CRIPTO_LIB");
    ASSERT_NE(biblioteca, nullptr) << "TOVRA_FALHA_CRIPTO_LIB is set by CTest";
    const auto n = amostras::nota(erfb::modelo::nfe, 97);
    const std::string chave = n.get_chave_44_digitos();
    const QString qchave = QString::fromStdString(chave);
    const Autorizada autorizada = autorizar_e_ler(n);
    ASSERT_FALSE(autorizada.vNF.isEmpty());
    const QByteArray& enviada = autorizada.enviada;
    const QByteArray& protNFe = autorizada.protNFe;
    const QByteArray& vNF = autorizada.vNF;
    ASSERT_NE(vNF, "<vNF>9.00</vNF>");
    const QByteArray reindentada = QByteArray(enviada).replace("><", ">\n    <");
    const QByteArray alterada = QByteArray(enviada).replace(vNF, "<vNF>9.00</vNF>");
    // The answer lost: the document sent, no protocol, no protNFe.
    exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 2, protocolo_autorizacao = NULL, "
                            "data_autorizacao = NULL, motivo = NULL WHERE chave = '%1'")
                        .arg(qchave));
    exec(xml_db(), QString("UPDATE doce_xml SET xml_resposta_autorizacao = NULL WHERE chave = '%1'").arg(qchave));
    const QString antes = armazenado(chave);

    const struct {
        const char* caso;
        const QByteArray* nota;
        QByteArray falha;  // what the failing digest reads
    } casos[] = {
        {"o resumo de ambas", &reindentada, vNF},
        {"o resumo só da nota armazenada", &alterada, vNF},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.caso);
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(
            iniciar_daemon({{"LD_PRELOAD", biblioteca}, {"TOVRA_FALHAR_RESUMO", QString::fromUtf8(c.falha)}}));
        const auto r = importar({importada(n, "<nfeProc versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\">" +
                                                  *c.nota + protNFe + "</nfeProc>")});
        EXPECT_EQ(r.status, 1) << r.mensagem.toStdString();
        EXPECT_EQ(r.mensagem.toStdString(),
                  "A nota " + chave + " não pôde ser conferida: não foi possível calcular o DigestValue do infNFe");
        EXPECT_EQ(armazenado(chave).toStdString(), antes.toStdString());
        EXPECT_TRUE(daemon_->wait_for("falhacripto: o resumo", std::chrono::seconds(5))) << daemon_->log();
    }
}

// Archives and exports re-indent a note after it was signed. Imported over
// the note stored for its key, the note in another layout is that note: 0,
// nothing stored changes and the documents after it in the batch are
// imported. Stored as authorized here (compact) or restored from a
// re-indented copy, or only with its protNFe, the note with a value changed
// or a blank added inside a text is refused in either layout, and the
// refusal quotes the signed DigestValue of the stored note.
TEST_F(ResolverDaemonTest, ImportacaoDaNotaEmOutroLeiauteEAMesmaNota) {
    const auto n = amostras::nota(erfb::modelo::nfe, 96), outra = amostras::nota(erfb::modelo::nfe, 97);
    const std::string chave = n.get_chave_44_digitos(), chaveOutra = outra.get_chave_44_digitos();
    for (const auto& nota : {n, outra}) {
        const auto a = autorizar(nota);
        ASSERT_EQ(a.codigo_status(), 100u) << a.motivo() << a.erro().DebugString();
    }
    const auto recuperada = [&](const std::string& k) {
        const auto m = chamar(msg::RequisicaoRecuperaXml{cnpj(), k});
        EXPECT_TRUE(m.holds<msg::RespostaRecuperaXmlConcluido>()) << m.index();
        return m.holds<msg::RespostaRecuperaXmlConcluido>() ? m.get<msg::RespostaRecuperaXmlConcluido>().xml.toUtf8()
                                                            : QByteArray();
    };
    const QByteArray compacta = recuperada(chave), daOutra = recuperada(chaveOutra);
    ASSERT_TRUE(compacta.contains("<nfeProc") && compacta.contains("<natOp>VENDA DE")) << compacta.toStdString();
    const QByteArray vNF =
        QRegularExpression("<vNF>[^<]+</vNF>").match(QString::fromUtf8(compacta)).captured(0).toUtf8();
    const QString assinado =
        QRegularExpression("<DigestValue>([^<]+)</DigestValue>").match(QString::fromUtf8(compacta)).captured(1);
    ASSERT_FALSE(vNF.isEmpty() || assinado.isEmpty());
    ASSERT_NE(vNF, "<vNF>9.00</vNF>");
    const auto reindentar = [](QByteArray x) { return x.replace("><", ">\n    <"); };
    const auto alterar = [&](QByteArray x) { return x.replace(vNF, "<vNF>9.00</vNF>"); };
    const auto comEspaco = [](QByteArray x) { return x.replace("<natOp>VENDA DE", "<natOp>VENDA  DE"); };
    const QByteArray reindentada = reindentar(compacta);

    struct Caso {
        const char* caso;
        QByteArray nota;
        std::int32_t status;
    };
    const auto conferir = [&](const Caso& c) {
        SCOPED_TRACE(c.caso);
        const QString antes = armazenado(chave);
        const auto r = importar({importada(n, c.nota), importada(outra, daOutra)});
        EXPECT_EQ(r.status, c.status) << r.mensagem.toStdString();
        EXPECT_EQ(armazenado(chave), antes);
        if (c.status != 0) {
            EXPECT_TRUE(r.mensagem.contains(QString::fromStdString(chave))) << r.mensagem.toStdString();
            EXPECT_TRUE(r.mensagem.contains("DigestValue " + assinado + ",")) << r.mensagem.toStdString();
            EXPECT_EQ(situacao(chaveOutra).toStdString(), "<no row>");  // not reached
            return;
        }
        // The note after it in the batch, imported with its protocol.
        EXPECT_EQ(situacao(chaveOutra).toStdString(), kColunaAutorizado);
        EXPECT_EQ(coluna(chaveOutra, "protocolo_autorizacao").toStdString(), protocolo_receita(chaveOutra));
    };
    const auto apagar = [&](const std::string& k) {
        exec(main_db(), QString("DELETE FROM documento_eletronico WHERE chave = '%1'").arg(QString::fromStdString(k)));
        exec(xml_db(), QString("DELETE FROM doce_xml WHERE chave = '%1'").arg(QString::fromStdString(k)));
    };

    // Stored as authorized here.
    apagar(chaveOutra);
    const Caso aqui[] = {
        {"autorizada aqui, reindentada com um valor alterado", alterar(reindentada), 1},
        {"autorizada aqui, reindentada com um espaço a mais num texto", comEspaco(reindentada), 1},
        {"autorizada aqui, reindentada", reindentada, 0},
    };
    for (const auto& c : aqui) conferir(c);

    // The rows gone (an older backup restored), then the re-indented copy
    // imported: stored as it came.
    apagar(chave);
    apagar(chaveOutra);
    ASSERT_EQ(importar({importada(n, reindentada)}).status, 0);
    ASSERT_TRUE(coluna_xml(chave, "xml_envio_autorizacao").contains(">\n    <"));
    const Caso restaurada[] = {
        {"restaurada reindentada, a original com um valor alterado", alterar(compacta), 1},
        {"restaurada reindentada, a original com um espaço a mais num texto", comEspaco(compacta), 1},
        {"restaurada reindentada, a original", compacta, 0},
    };
    for (const auto& c : restaurada) conferir(c);

    // A row that holds only the authority's answer: its digVal is the
    // digest of the note as signed, which every layout of the note gives.
    apagar(chaveOutra);
    exec(xml_db(), QString("UPDATE doce_xml SET xml_envio_autorizacao = NULL WHERE chave = '%1'")
                       .arg(QString::fromStdString(chave)));
    const Caso soProtocolo[] = {
        {"só o protNFe, reindentada com um valor alterado", alterar(reindentada), 1},
        {"só o protNFe, reindentada", reindentada, 0},
    };
    for (const auto& c : soProtocolo) conferir(c);
}

// DigestValue and digVal are base64, which ignores whitespace: a line break
// or blanks around their text (or inside it) leave the value they stand
// for. The note is taken wherever the same note without them is taken, and
// a value of another signature is refused however it is spaced: on a key
// without a row, on a document sent and still waiting for the authority's
// answer, on a note stored with its protocol, on a row that holds only the
// authority's protNFe.
TEST_F(ResolverDaemonTest, ImportacaoComparaDigestValueEDigValComoValores) {
    const auto n = amostras::nota(erfb::modelo::nfe, 98);
    const std::string chave = n.get_chave_44_digitos();
    const QString qchave = QString::fromStdString(chave);
    const Autorizada autorizada = autorizar_e_ler(n);
    const QByteArray& enviada = autorizada.enviada;
    const QByteArray& protNFe = autorizada.protNFe;
    const QByteArray digest =
        QRegularExpression("<DigestValue>([^<]+)</DigestValue>").match(QString::fromUtf8(enviada)).captured(1).toUtf8();
    ASSERT_FALSE(digest.isEmpty());
    ASSERT_TRUE(protNFe.contains("<digVal>" + digest + "</digVal>")) << protNFe.toStdString();
    const auto assinatura = [&](const QByteArray& valor) {
        return QByteArray(enviada).replace("<DigestValue>" + digest + "</DigestValue>",
                                           "<DigestValue>" + valor + "</DigestValue>");
    };
    const auto protocolo = [&](const QByteArray& valor) {
        return QByteArray(protNFe).replace("<digVal>" + digest + "</digVal>", "<digVal>" + valor + "</digVal>");
    };
    const QByteArray emVolta = "\n        " + digest + "\n      ";
    const QByteArray quebrado = digest.left(12) + "\r\n" + digest.mid(12);
    const QByteArray outro = "\n T3V0cmFOb3RhRGVPdXRyb0NOUEo= \n";

    enum Situacao { sem_linha, enviado, autorizado, so_protocolo };
    const struct {
        const char* caso;
        QByteArray nota, prot;
        bool aceita;
        bool recusadaSeEnviado = false;  // refused only over the note sent
    } variantes[] = {
        {"DigestValue com quebra de linha e brancos em volta", assinatura(emVolta), protNFe, true},
        {"digVal com quebra de linha e brancos em volta", enviada, protocolo(emVolta), true},
        {"ambos com brancos em volta", assinatura(" " + digest + "\t"), protocolo(emVolta), true},
        {"DigestValue quebrado no meio", assinatura(quebrado), protNFe, true},
        {"DigestValue de outra assinatura com brancos em volta", assinatura(outro), protNFe, false},
        {"digVal de outra assinatura com brancos em volta", enviada, protocolo(outro), false},
        {"ambos de outra assinatura com brancos em volta", assinatura(outro), protocolo(outro), true, true},
    };
    const auto apagar = [&] {
        exec(main_db(), QString("DELETE FROM documento_eletronico WHERE chave = '%1'").arg(qchave));
        exec(xml_db(), QString("DELETE FROM doce_xml WHERE chave = '%1'").arg(qchave));
    };
    const auto proc = [](const QByteArray& nota, const QByteArray& prot) {
        return "<nfeProc versao=\"4.00\" xmlns=\"http://www.portalfiscal.inf.br/nfe\">" + nota + prot + "</nfeProc>";
    };
    for (const Situacao onde : {sem_linha, enviado, autorizado, so_protocolo}) {
        const char* nomes[] = {"sem linha", "enviado", "autorizado", "só o protNFe"};
        for (const auto& v : variantes) {
            SCOPED_TRACE(std::string(nomes[onde]) + ", " + v.caso);
            // The situation, from the note as the authority took it.
            apagar();
            if (onde != sem_linha) {
                ASSERT_EQ(importar({importada(n, proc(enviada, protNFe))}).status, 0);
            }
            if (onde == enviado) {
                exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 2, protocolo_autorizacao = NULL, "
                                        "data_autorizacao = NULL, motivo = NULL WHERE chave = '%1'")
                                    .arg(qchave));
                exec(xml_db(),
                     QString("UPDATE doce_xml SET xml_resposta_autorizacao = NULL WHERE chave = '%1'").arg(qchave));
            }
            if (onde == so_protocolo) {
                exec(xml_db(),
                     QString("UPDATE doce_xml SET xml_envio_autorizacao = NULL WHERE chave = '%1'").arg(qchave));
            }
            const QString antes = armazenado(chave);
            const QString notaAntes = coluna_xml(chave, "xml_envio_autorizacao");

            const auto r = importar({importada(n, proc(v.nota, v.prot))});
            const bool aceita = v.aceita && !(v.recusadaSeEnviado && onde == enviado);
            EXPECT_EQ(r.status, aceita ? 0 : 1) << r.mensagem.toStdString();
            if (!aceita) {
                EXPECT_TRUE(r.mensagem.startsWith("A nota " + qchave + " tem um protNFe de outra assinatura (digVal"))
                    << r.mensagem.toStdString();
                EXPECT_EQ(armazenado(chave), antes);
                continue;
            }
            EXPECT_EQ(situacao(chave).toStdString(), kColunaAutorizado);
            EXPECT_EQ(coluna(chave, "protocolo_autorizacao").toStdString(), protocolo_receita(chave));
            if (onde == enviado) {
                // The note sent is kept as it was stored.
                EXPECT_TRUE(coluna_xml(chave, "xml_envio_autorizacao") == notaAntes);
                EXPECT_TRUE(coluna_xml(chave, "xml_resposta_autorizacao").startsWith("<protNFe"));
            } else if (onde != sem_linha) {
                EXPECT_EQ(armazenado(chave), antes);  // the note stored with that protocol changes nothing
            }
        }
    }
}

TEST_F(ResolverDaemonTest, FalhasRespondemSoOErro) {
    const std::string desconhecida = amostras::nota(erfb::modelo::nfe, 70).get_chave_44_digitos();
    auto m = resolver_brisel(desconhecida);
    ASSERT_TRUE(m.holds<msg::RespostaResolverDocumentoEletronico>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaResolverDocumentoEletronico>().status, 15);
    EXPECT_EQ(m.get<msg::RespostaResolverDocumentoEletronico>().mensagem, "O documento eletrônico não foi encontrado");

    auto r = resolver_grpc(desconhecida);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_DOCUMENTO_NAO_ENCONTRADO)
        << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 0u);
    EXPECT_EQ(r.protocolo(), 0u);
    EXPECT_FALSE(r.has_data());

    r = resolver_grpc(desconhecida, 12345678000190ull);  // not a CNPJ
    ASSERT_TRUE(r.has_erro());

    // The authority fails: nothing written, the daemon answers the next request.
    const auto n = amostras::nota(erfb::modelo::nfe, 71);
    ASSERT_FALSE(autorizar(n).has_erro());
    exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 3 WHERE chave = '%1'")
                        .arg(QString::fromStdString(n.get_chave_44_digitos())));
    sefaz().script(kConsulta, R"({"http_status": 500})");
    m = resolver_brisel(n.get_chave_44_digitos());
    ASSERT_TRUE(m.holds<msg::RespostaResolverDocumentoEletronico>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaResolverDocumentoEletronico>().status, 15);
    EXPECT_EQ(situacao(n.get_chave_44_digitos()), "3");
    r = resolver_grpc(n.get_chave_44_digitos());
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(situacao(n.get_chave_44_digitos()), kColunaAutorizado);
}

}  // namespace
