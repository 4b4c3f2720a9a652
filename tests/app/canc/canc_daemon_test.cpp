// tovra-canc as a real process (the build's symlink) beside the service
// daemon, on one test database, with a short cycle, the simulator's
// technical-notes service and, where the windows matter, injected times of day.
#include "cancelamento_daemon.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include "amostras.h"
#include "apoio.h"

namespace tovra::test::cancelamento {
namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gd = TOVRA::Grpc::Data;
namespace erfb = lumo::erp::v0::erfb;
using namespace std::chrono_literals;

constexpr unsigned autorizado = 8, enviado = 2, cancelado = 64;

class CancDaemonTest : public CancelamentoDaemonTest {
protected:
    std::unique_ptr<tovra::test::Daemon> canc(const char* horarios = nullptr) {
        auto d = novo_daemon(QStringLiteral("tovra-canc"));
        d->set_env("TOVRA_INTERVALO_CANC_MS", "300");
        d->set_env("TOVRA_URL_NOTAS_TECNICAS", QString::fromStdString(sefaz().notas_tecnicas_url()));
        if (horarios) d->set_env("TOVRA_HORARIO_CANC", horarios);
        return d;
    }
    void pedir(const std::string& chave, const char* justificativa = kJustificativa) {
        msg::RequisicaoPedidoCancelamento r;
        r.cnpj = cnpj();
        r.chave = QString::fromStdString(chave);
        r.justificativa = QString::fromUtf8(justificativa);
        const auto m = chamar(std::move(r));
        ASSERT_TRUE(m.holds<msg::RespostaPedidoCancelamentoConcluido>()) << m.index();
    }
    bool respondido(const std::string& chave) {
        return scalar(main_db(), QString("SELECT data_resposta IS NOT NULL FROM pedido_cancelamento WHERE chave = '%1'")
                                     .arg(chave.c_str())) == "1";
    }
    template <typename F>
    static bool ate(F condicao, std::chrono::milliseconds prazo = 30s) {
        const auto fim = std::chrono::steady_clock::now() + prazo;
        while (!condicao()) {
            if (std::chrono::steady_clock::now() > fim) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
    // A column of a document's row.
    QString coluna(const std::string& chave, const char* nome) {
        return scalar(main_db(),
                      QString("SELECT %1 FROM documento_eletronico WHERE chave = '%2'").arg(nome, chave.c_str()));
    }
    static QByteArray ler(const QString& caminho) {
        QFile f(caminho);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The key's named lock, the one every cancellation of the key takes,
    // taken (waiting up to a minute) or freed on the test's own connection.
    bool travar(const std::string& chave) {
        return scalar(main_db(), QString("SELECT GET_LOCK('tovra.registro.%1', 60)").arg(chave.c_str())) == "1";
    }
    void liberar(const std::string& chave) {
        scalar(main_db(), QString("SELECT RELEASE_LOCK('tovra.registro.%1')").arg(chave.c_str()));
    }
    // How many other connections to the main database wait for a named lock.
    int esperando_trava() {
        return scalar(main_db(),
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                      "AND STATE = 'User lock' AND ID <> CONNECTION_ID()")
            .toInt();
    }
    // The stored cancellation answer of a key ("<NULL>" when none).
    QString resposta_guardada(const std::string& chave) {
        return scalar(xml_db(),
                      QString("SELECT xml_resposta_cancelamento FROM doce_xml WHERE chave = '%1'").arg(chave.c_str()));
    }
    void guardar_resposta(const std::string& chave, const QString& xml) {
        exec(xml_db(), QString("UPDATE doce_xml SET xml_resposta_cancelamento = UNHEX('%1') WHERE chave = '%2'")
                           .arg(QString::fromLatin1(xml.toUtf8().toHex()), chave.c_str()));
    }
    // The text of the first <tag> element of xml's retEvento (xml's own
    // when it has none); empty without one.
    static QString do_retorno(const QString& xml, const char* tag) {
        const auto m =
            QRegularExpression(QString("<%1>([^<]*)</%1>").arg(tag)).match(xml.mid(xml.indexOf("<retEvento")));
        return m.hasMatch() ? m.captured(1) : QString();
    }
    // All the daemon has logged so far (what it wrote in the last moment
    // included: the output is read for a tenth of a second).
    static const std::string& registro(tovra::test::Daemon& d) {
        d.wait_for("\x01 nada", 100ms);
        return d.log();
    }
};

TEST_F(CancDaemonTest, CicloCancelaERespondePorSituacao) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string cancelar = autorizar(erfb::modelo::nfe, 11);
    const std::string em_envio = autorizar(erfb::modelo::nfe, 12);
    mudar_situacao(em_envio, enviado);
    const std::string ja_cancelada = autorizar(erfb::modelo::nfe, 13);
    mudar_situacao(ja_cancelada, cancelado);
    const std::string desconhecida = amostras::nota(erfb::modelo::nfe, 19).get_chave_44_digitos();
    const std::string falha_recente = autorizar(erfb::modelo::nfe, 14);
    const std::string falha_velha = autorizar(erfb::modelo::nfe, 15);
    const std::string com_resposta = autorizar(erfb::modelo::nfe, 16);
    sefaz().script("NFeRecepcaoEvento4", R"({"cstat_evento": 222})");
    EXPECT_EQ(cancelar_grpc(com_resposta).codigo_status(), 222u);

    for (const auto& k : {cancelar, ja_cancelada}) exec(main_db(), companies::sql_email_enviado(k));
    for (const auto& k : {cancelar, em_envio, ja_cancelada, desconhecida, com_resposta}) pedir(k);
    // A justification the event refuses: the cancellation fails every cycle.
    pedir(falha_recente, "curta");
    pedir(falha_velha, "curta");
    exec(main_db(), QString("UPDATE pedido_cancelamento SET data_pedido = NOW() - INTERVAL 25 HOUR WHERE chave = '%1'")
                        .arg(falha_velha.c_str()));
    const int eventos = requisicoes("NFeRecepcaoEvento4");

    auto d = canc();
    d->launch();
    ASSERT_TRUE(d->wait_for("TOVRACanc Iniciado com sucesso")) << d->log();
    ASSERT_TRUE(ate([&] { return respondido(cancelar) && respondido(falha_velha); })) << d->log();
    ASSERT_TRUE(d->wait_for("Documento não existe: " + desconhecida)) << d->log();
    std::this_thread::sleep_for(1s);  // a few more cycles

    EXPECT_EQ(situacao(cancelar), cancelado);
    EXPECT_NE(d->log().find("Nota " + cancelar + " cancelada com sucesso"), std::string::npos);
    // The buyer is told of the cancellation once: not again for a document
    // that was cancelled already.
    EXPECT_EQ(scalar(main_db(), companies::sql_emails(cancelar)), "0");
    EXPECT_EQ(scalar(main_db(), companies::sql_emails(ja_cancelada)), "1");
    EXPECT_TRUE(respondido(ja_cancelada));
    EXPECT_TRUE(respondido(desconhecida));
    EXPECT_TRUE(respondido(com_resposta));
    EXPECT_NE(d->log().find("Nota " + com_resposta + " já rejeitada anteriormente"), std::string::npos);
    EXPECT_FALSE(respondido(em_envio));
    EXPECT_FALSE(respondido(falha_recente));
    EXPECT_EQ(situacao(falha_recente), autorizado);
    EXPECT_NE(d->log().find("Erro ao cancelar a nota " + falha_recente), std::string::npos);
    // Only the one cancellation reached the authority; answers are updates.
    EXPECT_EQ(requisicoes("NFeRecepcaoEvento4"), eventos + 1);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM pedido_cancelamento"), "7");

    // The first cycle downloaded the rules and kept the whole document.
    const QByteArray arquivo = ler(d->config_dir() + "/canc_timer.json");
    EXPECT_TRUE(arquivo.contains("DFE.NFCE.CANC")) << arquivo.toStdString();
    EXPECT_TRUE(arquivo.contains("DFE.NFE.OUTRA")) << arquivo.toStdString();

    // Brisel 74 now shows the answer time.
    msg::RequisicaoPedidoCancelamento r;
    r.cnpj = cnpj();
    r.chave = QString::fromStdString(cancelar);
    r.justificativa = QString::fromUtf8(kJustificativa);
    const auto m = chamar(std::move(r));
    ASSERT_TRUE(m.holds<msg::RespostaPedidoCancelamentoConcluido>());
    EXPECT_TRUE(m.get<msg::RespostaPedidoCancelamentoConcluido>().dataResposta);

    // A document query that fails leaves the request pending.
    const std::string depois = autorizar(erfb::modelo::nfe, 17);
    pedir(depois);
    exec(main_db(), "RENAME TABLE documento_eletronico TO documento_eletronico_fora");
    ASSERT_TRUE(d->wait_for("Erro ao carregar documento " + depois)) << d->log();
    exec(main_db(), "RENAME TABLE documento_eletronico_fora TO documento_eletronico");
    EXPECT_TRUE(ate([&] { return respondido(depois); })) << d->log();
    EXPECT_EQ(situacao(depois), cancelado);

    EXPECT_EQ(d->terminate(), 0) << d->log();
    EXPECT_NE(d->log().find("Finalizando o TOVRACanc"), std::string::npos);
}

TEST_F(CancDaemonTest, JanelasDasRegrasEArquivoDeReserva) {
    const char* regra = R"({"notaTecnica": "DFE.NFCE.CANC", "uf": "%1", "dataInicial": "2020-01-01",
                           "descricao": "PRODUCAO.MINUTOS.5"})";
    const auto json = [&](const char* uf) { return "{\"json\": [" + QString(regra).arg(uf).toStdString() + "]}"; };
    // 06:00 (first cycle: fails, the file is used), 07:10 (downloads AA),
    // 12:59 (nothing), 13:00 (downloads BB), then 13:30 for ever (nothing).
    sefaz().script("notas-tecnicas", R"({"http_status": 500})");
    sefaz().script("notas-tecnicas", json("AA"));
    sefaz().script("notas-tecnicas", json("BB"));
    sefaz().script("notas-tecnicas", json("CC"));
    auto d = canc("06:00,07:10,12:59,13:00,13:30");
    d->launch();
    ASSERT_TRUE(d->wait_for("Carregando informações a partir da ultima válida")) << d->log();
    ASSERT_TRUE(ate([&] { return ler(d->config_dir() + "/canc_timer.json").contains("\"BB\""); })) << d->log();
    std::this_thread::sleep_for(1500ms);  // several cycles at 13:30
    // Two downloads after the failed one: the fourth answer is still queued.
    EXPECT_NE(sefaz().control("GET", "/notas-tecnicas").find("CC"), std::string::npos);
    EXPECT_EQ(d->terminate(), 0) << d->log();
}

TEST_F(CancDaemonTest, SaidasComErro) {
    // No rules from the service nor from the file: exit 1 at the first cycle.
    sefaz().script("notas-tecnicas", R"({"http_status": 500})");
    auto d = canc();
    d->write_config("canc_timer.json", "isto não é json");
    d->launch();
    EXPECT_EQ(d->wait_exit(), 1) << d->log();
    EXPECT_NE(d->log().find("Não foi possivel carregar última configuração válida"), std::string::npos);
    EXPECT_EQ(d->log().find("Finalizando o TOVRACanc"), std::string::npos);

    // Pending requests that cannot be selected: ends in order with 1.
    exec(main_db(), "RENAME TABLE pedido_cancelamento TO pedido_cancelamento_fora");
    d = canc();
    d->launch();
    const int codigo = d->wait_exit();
    exec(main_db(), "RENAME TABLE pedido_cancelamento_fora TO pedido_cancelamento");
    EXPECT_EQ(codigo, 1) << d->log();
    EXPECT_NE(d->log().find("Erro ao selecionar pedidos pendentes: "), std::string::npos);
    EXPECT_NE(d->log().find("Finalizando o TOVRACanc"), std::string::npos);

    // SIGTERM during the wait: exit 0 without a cycle.
    d = canc();
    d->set_env("TOVRA_INTERVALO_CANC_MS", "600000");
    d->launch();
    ASSERT_TRUE(d->wait_for("TOVRACanc Iniciado com sucesso")) << d->log();
    EXPECT_EQ(d->terminate(), 0) << d->log();
    EXPECT_NE(d->log().find("Até logo..."), std::string::npos);
}

// Ctrl-C (SIGINT) while a cycle's cancellation is with the authority: the
// cycle runs to its end, as with SIGTERM: the document is cancelled, its
// request answered, and the daemon ends in order with 0.
TEST_F(CancDaemonTest, CtrlCDuranteOCicloTerminaOCiclo) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string chave = autorizar(erfb::modelo::nfe, 21);
    pedir(chave);
    sefaz().script("NFeRecepcaoEvento4", R"({"atraso_ms": 1500})");
    const int eventos = requisicoes("NFeRecepcaoEvento4");
    ::signal(SIGINT, SIG_DFL);  // as from a terminal, whatever started this program
    auto d = canc();
    d->launch();
    ASSERT_TRUE(ate([&] { return requisicoes("NFeRecepcaoEvento4") > eventos; }, 10s)) << d->log();
    d->signal(SIGINT);
    EXPECT_EQ(d->wait_exit(), 0) << d->log();
    EXPECT_NE(d->log().find("Nota " + chave + " cancelada com sucesso"), std::string::npos) << d->log();
    EXPECT_NE(d->log().find("Até logo..."), std::string::npos);
    EXPECT_EQ(situacao(chave), cancelado);
    EXPECT_TRUE(respondido(chave));
}

// The authority's cancellation answer stored while the document's row kept
// Autorizado (its save failed after the XML's: the database restarting, or
// the process killed between the two). Made two ways: a cancellation over
// gRPC whose row is put back, and the cycle's own exchange while a trigger
// refuses every row that becomes Cancelado. While the row cannot be saved
// the request stays pending, up to the 24 h give-up; once it can, the cycle
// cancels the document from the stored answer, as the exchange would have,
// before it answers, and sends nothing again.
TEST_F(CancDaemonTest, RespostaGuardadaCancelaODocumentoAntesDeResponder) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string separada = autorizar(erfb::modelo::nfe, 31);
    const auto primeira = cancelar_grpc(separada);
    ASSERT_EQ(primeira.codigo_status(), 135u);
    const QString data = coluna(separada, "data_cancelamento"), motivo = coluna(separada, "motivo");
    const std::string velha = autorizar(erfb::modelo::nfe, 32);
    ASSERT_EQ(cancelar_grpc(velha).codigo_status(), 135u);
    for (const auto& k : {separada, velha})
        exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 4, protocolo_cancelamento = NULL, "
                                "data_cancelamento = NULL, motivo = 'Autorizado o uso da NF-e' WHERE chave = '%1'")
                            .arg(k.c_str()));
    const std::string na_falha = autorizar(erfb::modelo::nfe, 33);
    for (const auto& k : {separada, velha, na_falha}) pedir(k);
    exec(main_db(), QString("UPDATE pedido_cancelamento SET data_pedido = NOW() - INTERVAL 25 HOUR WHERE chave = '%1'")
                        .arg(velha.c_str()));
    const int eventos = requisicoes("NFeRecepcaoEvento4");

    std::optional<companies::FalhaNaTabela> falha;
    falha.emplace(main_db(), "documento_eletronico", "UPDATE", "NEW.situacao = 7");
    auto d = canc();
    d->launch();
    // na_falha's one exchange, velha given up, and two cycles that could not
    // save the rows of the other two.
    const auto vezes = [&](const std::string& texto) {
        const std::string& log = registro(*d);
        int n = 0;
        for (auto p = log.find(texto); p != std::string::npos; p = log.find(texto, p + 1)) ++n;
        return n;
    };
    const bool ciclos = ate([&] {
        return requisicoes("NFeRecepcaoEvento4") > eventos && respondido(velha) &&
               vezes("Erro ao registrar o cancelamento guardado da nota " + separada) >= 2 &&
               vezes("Erro ao registrar o cancelamento guardado da nota " + na_falha) >= 2;
    });
    EXPECT_FALSE(respondido(separada));
    EXPECT_FALSE(respondido(na_falha));
    EXPECT_TRUE(respondido(velha));  // given up after 24 h, as a cancellation that keeps failing
    for (const auto& k : {separada, velha, na_falha}) EXPECT_EQ(situacao(k), autorizado) << k;
    ASSERT_TRUE(ciclos) << d->log();
    EXPECT_NE(registro(*d).find("Erro ao cancelar a nota " + na_falha), std::string::npos) << d->log();

    falha.reset();
    ASSERT_TRUE(ate([&] { return respondido(separada) && respondido(na_falha); })) << d->log();
    for (const auto& k : {separada, na_falha}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(situacao(k), cancelado);
        // The protocol of the stored answer, which is the first event's.
        const QString guardada = resposta_guardada(k);
        const auto nprot = QRegularExpression("<nProt>([0-9]+)</nProt>").match(guardada);
        ASSERT_TRUE(nprot.hasMatch()) << guardada.toStdString();
        EXPECT_EQ(coluna(k, "protocolo_cancelamento"), nprot.captured(1));
        const auto r = recuperar(k);
        ASSERT_FALSE(r.has_erro()) << r.erro().DebugString();
        EXPECT_EQ(r.situacao(), gd::SITUACAO_DOCUMENTO_CANCELADO);
        EXPECT_EQ(amostras::validar(r.xml_cancelamento(), "procEventoCancNFe_v1.00.xsd"), "") << r.xml_cancelamento();
    }
    // The row is the one the gRPC cancellation saved.
    EXPECT_EQ(coluna(separada, "protocolo_cancelamento"), QString::number(primeira.protocolo()));
    EXPECT_EQ(coluna(separada, "data_cancelamento"), data);
    EXPECT_EQ(coluna(separada, "motivo"), motivo);
    EXPECT_EQ(situacao(velha), autorizado);
    EXPECT_EQ(requisicoes("NFeRecepcaoEvento4"), eventos + 1);  // na_falha's one exchange
    // A settlement is no error: the one record of it is the stored answer's.
    for (const auto& k : {separada, na_falha}) {
        EXPECT_NE(registro(*d).find("O cancelamento da nota " + k + " foi guardado a partir da resposta já armazenada"),
                  std::string::npos)
            << d->log();
        EXPECT_EQ(registro(*d).find("Nota " + k + " já está cancelada"), std::string::npos) << d->log();
    }
    EXPECT_EQ(d->terminate(), 0) << d->log();
}

// tovra-canc's event answered after its time-out: the authority registers
// it all the same, so the next cycle's event meets the duplicate (573) while
// the authority's query fails, and the 573 is what stays stored. A stored
// 573 proves nothing: the request is not answered from it. The cycles
// cancel the document again, as a repeated cancellation does, the request
// staying pending while the query keeps failing, until the query shows the
// cancellation: the document takes it, with the authority's protocol and
// XMLs, its buyer's e-mail (sent at the authorization) is pending again to
// tell of the cancellation, and only then is the request answered.
TEST_F(CancDaemonTest, Um573GuardadoNaoFechaOPedidoAteOCancelamentoSerGuardado) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string chave = autorizar(erfb::modelo::nfce, 41);
    exec(main_db(), companies::sql_email_enviado(chave));
    pedir(chave);
    const int eventos = requisicoes("NFeRecepcaoEvento4");
    const int consultas = requisicoes("NFeConsultaProtocolo4");
    sefaz().script("NFeRecepcaoEvento4", R"({"atraso_ms": 4000})");
    sefaz().script("NFeConsultaProtocolo4", R"({"http_status": 500})", 2);
    auto d = canc();
    d->set_env("TOVRA_TIMEOUT_RECEITA", "2000ms");
    d->launch();

    // The first cycle's event is with the authority; the key's lock, taken
    // as soon as that cycle gives up waiting, holds the next cycle's event
    // back until the authority has registered the first one.
    ASSERT_TRUE(ate([&] { return requisicoes("NFeRecepcaoEvento4") > eventos; })) << d->log();
    ASSERT_TRUE(travar(chave));
    const bool registrado = sefaz().aguardar_evento(chave, "110111");
    liberar(chave);
    ASSERT_TRUE(registrado) << sefaz().state();

    ASSERT_TRUE(ate([&] { return respondido(chave); }, 60s)) << d->log();
    // The protocol the authority gave the first event, which it answered late.
    QString protocolo;
    for (const auto& item : QJsonDocument::fromJson(QByteArray::fromStdString(sefaz().requests())).array()) {
        const QString resposta = item.toObject().value("resposta").toString();
        if (item.toObject().value("servico").toString() == "NFeRecepcaoEvento4" &&
            do_retorno(resposta, "cStat") == "135")
            protocolo = do_retorno(resposta, "nProt");
    }
    ASSERT_FALSE(protocolo.isEmpty()) << sefaz().requests();
    EXPECT_EQ(situacao(chave), cancelado);
    EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), protocolo);
    EXPECT_EQ(scalar(main_db(), companies::sql_emails(chave)), "0");
    const QString guardada = resposta_guardada(chave);
    EXPECT_EQ(do_retorno(guardada, "cStat"), "135") << guardada.toStdString();
    EXPECT_EQ(do_retorno(guardada, "nProt"), protocolo) << guardada.toStdString();
    const auto r = recuperar(chave);
    ASSERT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.situacao(), gd::SITUACAO_DOCUMENTO_CANCELADO);
    EXPECT_EQ(do_retorno(QString::fromStdString(r.xml_cancelamento()), "nProt"), protocolo);
    EXPECT_EQ(amostras::validar(r.xml_cancelamento(), "procEventoCancNFe_v1.00.xsd"), "") << r.xml_cancelamento();
    // The two queries that failed, each after a 573, then the one that settled it.
    EXPECT_EQ(requisicoes("NFeConsultaProtocolo4"), consultas + 3) << d->log();
    EXPECT_EQ(requisicoes("NFeRecepcaoEvento4"), eventos + 4) << d->log();

    EXPECT_NE(registro(*d).find("O cancelamento da nota " + chave + " já estava registrado na receita"),
              std::string::npos)
        << d->log();
    EXPECT_EQ(registro(*d).find("já rejeitada anteriormente"), std::string::npos) << d->log();
    EXPECT_EQ(d->terminate(), 0) << d->log();
}

// The stored answer is read again under the key's lock: here the lock is
// held by the test while tovra-canc waits for it to settle a stored 135,
// and meanwhile the 573 of a later cancellation of the key (its query
// failing) replaces that answer, as a gRPC cancellation that got the lock
// first would. The row never takes a protocol other than the stored
// answer's: the cycles cancel again, meet the duplicate and keep the
// authority's cancellation, its 135, from the query.
TEST_F(CancDaemonTest, RespostaGuardadaELidaDeNovoSobATravaDaChave) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    const std::string chave = autorizar(erfb::modelo::nfe, 36);
    const auto primeira = cancelar_grpc(chave);
    ASSERT_EQ(primeira.codigo_status(), 135u);
    const QString aceita = resposta_guardada(chave);
    const auto autorizada_de_novo = [&] {
        exec(main_db(), QString("UPDATE documento_eletronico SET situacao = 4, protocolo_cancelamento = NULL, "
                                "data_cancelamento = NULL, motivo = 'Autorizado o uso da NF-e' WHERE chave = '%1'")
                            .arg(chave.c_str()));
    };
    autorizada_de_novo();
    sefaz().script("NFeConsultaProtocolo4", R"({"http_status": 500})");
    ASSERT_EQ(cancelar_grpc(chave).codigo_status(), 573u);
    const QString duplicada = resposta_guardada(chave);
    ASSERT_EQ(do_retorno(duplicada, "cStat"), "573") << duplicada.toStdString();
    ASSERT_EQ(situacao(chave), autorizado);
    guardar_resposta(chave, aceita);  // split: the 135 stored, the row Autorizado
    pedir(chave);

    ASSERT_TRUE(travar(chave));
    auto d = canc();
    d->launch();
    const bool esperou = ate([&] { return esperando_trava() > 0; });
    guardar_resposta(chave, duplicada);
    liberar(chave);
    ASSERT_TRUE(esperou) << d->log();

    ASSERT_TRUE(ate([&] { return respondido(chave); })) << d->log();
    EXPECT_EQ(situacao(chave), cancelado);
    const QString guardada = resposta_guardada(chave);
    EXPECT_EQ(do_retorno(guardada, "cStat"), "135") << guardada.toStdString();
    EXPECT_EQ(do_retorno(guardada, "nProt"), QString::number(primeira.protocolo())) << guardada.toStdString();
    EXPECT_EQ(coluna(chave, "protocolo_cancelamento"), QString::number(primeira.protocolo()));
    const auto r = recuperar(chave);
    ASSERT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.situacao(), gd::SITUACAO_DOCUMENTO_CANCELADO);
    const QString xml = QString::fromStdString(r.xml_cancelamento());
    EXPECT_EQ(do_retorno(xml, "cStat"), "135") << r.xml_cancelamento();
    EXPECT_EQ(do_retorno(xml, "nProt"), QString::number(primeira.protocolo())) << r.xml_cancelamento();
    EXPECT_EQ(d->terminate(), 0) << d->log();
}

}  // namespace
}  // namespace tovra::test::cancelamento
