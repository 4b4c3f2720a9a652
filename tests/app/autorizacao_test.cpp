// Authorizations through the real daemon: gRPC NFe.Autorizar and the Brisel
// requests 12 to 15, against the simulated tax authority and the test
// database, with the company installed by Configuracao.Instalar.
#include <tovra/network/brisel/client.h>
#include <tovra/network/brisel/message.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>
#include <tovra/grpc/service.grpc.pb.h>

#include "amostras.h"
#include "grpc/instalacao.h"
#include "support/daemon.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/pki.h"
#include "support/receita.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;
using TOVRA::Network::Brisel::Client;
using TOVRA::Network::Brisel::MessageStorage;
using lumo::erp::v0::fiscal::nota_fiscal;
using tovra::test::DatabasePair;

constexpr const char* kCnpj = "11222333000181";  // empresa1 of the test PKI
// gRPC takes the CNPJ as a number and Brisel as digits; both constants must name the same company.
constexpr std::uint64_t kCnpjNumero = 11222333000181ull;
constexpr const char* kIdToken = "000001";
// The simulator is given this same code in SetUp. A QR code made with another one is refused.
constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";
// Situations on the Brisel wire: the flag's bit.
constexpr std::uint32_t kAutorizadoNoFio = 3;
constexpr std::uint32_t kRejeitadoNoFio = 4;

tovra::core::cnpj cnpj() {
    tovra::core::cnpj c;
    c.set_cnpj(std::string_view(kCnpj));
    return c;
}

// Takes the size from the array and does not look for a terminator, so a zero byte would not cut
// the text short.
std::string texto(const lumo::core::v0::byte_array& b) { return std::string(b.chars(), b.size()); }

// A note's NFe element as the client sends it: unsigned; an NFC-e with its
// QR code (and its text in qr) when asked.
std::string xml_de(const nota_fiscal& n, bool com_qrcode = false, std::string* qr = nullptr,
                   bool so_inf = false) {
    lumo::core::v0::result::stack s;
    auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(n, erfb::nfe::versao::v4_00, s);
    if (com_qrcode) {
        // The QR code is made from the token and the code together, so it holds up only while the
        // simulator knows the same pair.
        d.gerar_qrcode(std::string(kIdToken), std::string(kCsc), s);
        if (qr) *qr = d.get_qrcode_value().value_or(std::string());
    }
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    const auto nfe = d.get_xml();
    // so_inf cuts out the infNFe element alone. The QR code is not part of that element, which is
    // why callers who need both take its text through qr.
    const std::string xml = so_inf ? texto(nfe.find_child("infNFe").value().to_byte_array(s)) : texto(nfe.to_byte_array(s));
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    return xml;
}

std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

// Runs each test against a real daemon process. The simulated authority is shared by the whole
// binary, while the daemon is new for each test and is only created in SetUp, so a test can still
// set its environment before iniciar starts it. Requests go in through the gRPC stub or through
// new Brisel connections, and are judged by the reply, by the simulator's request count and by the
// database rows.
class AutorizacaoDaemonTest : public tovra::test::DatabaseTest {
protected:
    // Built at first use and kept until the binary ends, so scripts and counters outlive a test
    // and are reset in SetUp.
    static tovra::test::receita& sefaz() {
        static tovra::test::receita r;
        return r;
    }

    void SetUp() override {
        DatabaseTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the setup would go on with no usable database.
        if (HasFatalFailure()) return;
        sefaz().reset();
        // Comes after the reset, so the code is registered on a simulator in its starting state.
        sefaz().set_csc(kCnpj, kIdToken, kCsc);
        daemon_ = novoDaemon();
    }
    // Prepares a daemon without starting it. The kill test calls it again for a second process,
    // which sees the same databases and the same temporary folder.
    static std::unique_ptr<tovra::test::Daemon> novoDaemon() {
        auto daemon = std::make_unique<tovra::test::Daemon>(DatabasePair::instance());
        // The CA bundles go to a folder under the temporary directory, named
        // by the user alone: a private one keeps this binary's test CA apart
        // from those of other test binaries running at the same time.
        static const std::string temporario = tovra::test::make_temp_dir("tovra-autorizacao-tmp");
        daemon->set_env("TMPDIR", QString::fromStdString(temporario));
        // Points the daemon at the simulator in place of the real services. The table lies in the
        // configuration folder, so it has to be there before the start.
        sefaz().write_endpoint_table(daemon->config_dir().toStdString());
        // The folder where the request of a schema rejection is kept; the 225 test looks for its
        // file here.
        QDir().mkpath(daemon->data_dir() + "/xml");
        // The harness reads the daemon's output only while a test waits on
        // it; at debug level a few authorizations would fill the pipe.
        daemon->write_config("log.json", R"({"rules": {"tovra": "information"}, "backends": ["console"]})");
        return daemon;
    }
    void TearDown() override {
        // The pointer is still null when SetUp stopped early. Otherwise each test also checks that
        // the daemon shuts down with code 0 after what it went through.
        if (daemon_) {
            EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        }
    }

    // Starts the daemon and installs empresa1 in the state through gRPC
    // (unless it is installed already).
    void iniciar(const char* uf = "SP", bool instalar = true) {
        // The ports are asked for after the start. A fatal failure here ends just this helper, so
        // tests call it inside ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        auto canal = grpc::CreateChannel("127.0.0.1:" + std::to_string(daemon_->grpc_port()),
                                         grpc::InsecureChannelCredentials());
        // Created before the early return, so a restart without installation still has a working
        // stub.
        nfe_ = TOVRA::Grpc::Service::NFe::NewStub(canal);
        auto configuracao = TOVRA::Grpc::Service::Configuracao::NewStub(canal);
        if (!instalar) return;
        const auto r = tovra::test::grpc::instalacao_pki("empresa1", uf);
        grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        gm::RespostaInstalacao resposta;
        ASSERT_TRUE(configuracao->Instalar(&contexto, r, &resposta).ok());
        ASSERT_FALSE(resposta.has_erro()) << resposta.erro().DebugString();
    }

    // Only a transport failure shows in the gRPC status. A refusal or a rejection arrives in a
    // normal reply, in its erro field, and is left for the caller to check.
    gm::RespostaAutorizacao autorizar(const std::string& xml, bool com_csc = false,
                                      std::uint64_t cnpj_numero = kCnpjNumero) {
        gm::RequisicaoAutorizacao r;
        r.set_xml(xml);
        r.set_cnpj(cnpj_numero);
        // Code and token are sent together or not at all; they are needed when the daemon has to
        // make the QR code itself.
        if (com_csc) {
            r.set_csc(kCsc);
            r.set_id_token(kIdToken);
        }
        grpc::ClientContext contexto;
        contexto.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
        gm::RespostaAutorizacao resposta;
        const grpc::Status status = nfe_->Autorizar(&contexto, r, &resposta);
        EXPECT_TRUE(status.ok()) << status.error_message();
        return resposta;
    }

    // Connection, handshake and send return an error value, so false means success. Each call
    // opens a connection of its own, which lets a test keep one waiting while others are served.
    std::unique_ptr<Client> brisel() {
        auto c = std::make_unique<Client>();
        EXPECT_FALSE(c->connect("127.0.0.1", std::uint16_t(daemon_->brisel_port())));
        EXPECT_FALSE(c->handshake());
        c->setTimeout(std::chrono::seconds(120));
        return c;
    }
    template <typename Requisicao>
    MessageStorage chamar(Requisicao&& r) {
        // The connection lives for this one request and closes on return.
        auto c = brisel();
        MessageStorage resposta;
        EXPECT_FALSE(c->call(std::forward<Requisicao>(r), resposta));
        return resposta;
    }

    // Requests the simulator has received for one service since the reset. An unchanged count is
    // how the tests prove that a refusal came from the daemon and not from the authority.
    int requisicoes(const std::string& servico) { return sefaz().contar(servico); }

    // Request 15 repeats data of the note beside its XML, and the daemon refuses it when one of
    // these fields is missing. The date and time are fixed values, not read from the note.
    static msg::RequisicaoAutorizacaoNFeXml nfeXml(const nota_fiscal& n) {
        msg::RequisicaoAutorizacaoNFeXml r;
        r.cnpj = cnpj();
        r.xml = bytes(xml_de(n));
        r.chave = n.get_chave_44_digitos();
        r.serie = 1;
        r.numero = n.ide.numero;
        r.codigoNumerico = n.ide.codigo_numerico;
        r.dataEmissao = QDate(2026, 12, 1);
        r.horaEmissao = QTime(10, 0);
        return r;
    }

    std::unique_ptr<tovra::test::Daemon> daemon_;
    std::unique_ptr<TOVRA::Grpc::Service::NFe::Stub> nfe_;
};

// gRPC: an NFC-e without its QR code (made from the CSC and IdToken) and an
// NF-e are authorized, from a root NFe or a bare infNFe; the same key again
// is refused without a send; a bad XML and a bad CNPJ get `erro` only.
TEST_F(AutorizacaoDaemonTest, GrpcAuthorizesNFCeAndNFe) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    // The last argument is the note's number, which goes into its key. Notes in one test take
    // different numbers, so none is refused as already stored unless that is the point.
    const auto nfce = amostras::nota(erfb::modelo::nfce, 101);
    auto r = autorizar(xml_de(nfce), true);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 100u) << r.motivo();
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO);
    EXPECT_NE(r.protocolo(), 0u);
    EXPECT_TRUE(r.has_data());
    // rfind with position 0 tests for a prefix: the reply holds the processed document, not the
    // bare NFe that was sent.
    EXPECT_EQ(r.xml().rfind("<nfeProc", 0), 0u) << r.xml().substr(0, 80);
    EXPECT_NE(r.qrcode().find("p="), std::string::npos) << r.qrcode();

    const auto nfe = amostras::nota(erfb::modelo::nfe, 102);
    r = autorizar(xml_de(nfe));
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO);
    EXPECT_TRUE(r.qrcode().empty());
    // One send for each of the two notes so far.
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 2);

    // A bare infNFe; an NFC-e carrying its QR code needs no CSC; a QR code
    // of another CSC is refused by the authority (464).
    r = autorizar(xml_de(amostras::nota(erfb::modelo::nfe, 103), false, nullptr, true));
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO) << r.erro().DebugString();
    r = autorizar(xml_de(amostras::nota(erfb::modelo::nfce, 104), true));
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO) << r.erro().DebugString();
    // Changes the code on the authority's side alone. The daemon still signs with kCsc, so the
    // refusal comes from the simulator and the request is counted.
    sefaz().set_csc(kCnpj, kIdToken, "OUTRO0CSC0123456789ABCDEF");
    r = autorizar(xml_de(amostras::nota(erfb::modelo::nfce, 105)), true);
    EXPECT_EQ(r.codigo_status(), 464u) << r.motivo();
    // The two before plus notes 103, 104 and 105; the rejected one counts because it was sent.
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 5);

    r = autorizar(xml_de(nfe));  // stored already
    ASSERT_TRUE(r.has_erro());
    // Code 3 marks a key that is already stored. The count stays at 5, so the daemon answered by
    // itself.
    EXPECT_EQ(r.erro().codigo_geral(), 3) << r.erro().DebugString();
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 5);

    // One text is not closed and the other carries a document type declaration; both are refused
    // while the XML is read.
    for (const char* ruim : {"<NFe><infNFe>", "<!DOCTYPE x><NFe/>"}) {
        r = autorizar(ruim);
        EXPECT_TRUE(r.has_erro()) << ruim;
        // Zero, since no authority answered.
        EXPECT_EQ(r.codigo_status(), 0u);
        EXPECT_TRUE(r.xml().empty());
    }
    // The check digits for 123456780001 would be 95, not 90, and no such company is installed. The
    // note is 102, already stored, yet the error is 21 and not 3: the CNPJ is judged before the
    // key.
    r = autorizar(xml_de(nfe), false, 12345678000190ull);
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), 21);
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 5);
}

// Brisel: the four requests, from the note and from the XML.
TEST_F(AutorizacaoDaemonTest, BriselAuthorizesFromTheNoteAndFromTheXml) {
    ASSERT_NO_FATAL_FAILURE(iniciar());

    // Request 12 carries the note itself with code and token, so the daemon builds both the XML
    // and the QR code.
    msg::RequisicaoAutorizacaoNFCe r12{cnpj(), kCsc, kIdToken, amostras::nota(erfb::modelo::nfce, 201)};
    auto m = chamar(std::move(r12));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFCeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCeConcluido>().situacao, kAutorizadoNoFio);
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCeConcluido>().codigoStatus, 100);
    EXPECT_FALSE(m.get<msg::RespostaAutorizacaoNFCeConcluido>().qrCode.empty());
    EXPECT_FALSE(m.get<msg::RespostaAutorizacaoNFCeConcluido>().protocolo.empty());
    EXPECT_TRUE(m.get<msg::RespostaAutorizacaoNFCeConcluido>().dataRecebimento.isValid());

    // A bare infNFe and its QR code: wrapped by the process.
    const auto nfce = amostras::nota(erfb::modelo::nfce, 202);
    std::string qr;
    // The QR code travels as a separate field, because the infNFe element has no place for it. The
    // reply must return the same text, not a newly made one.
    const std::string inf = xml_de(nfce, true, &qr, true);
    m = chamar(msg::RequisicaoAutorizacaoNFCeXml{cnpj(), bytes(inf), nfce.get_chave_44_digitos(), qr});
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFCeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCeConcluido>().situacao, kAutorizadoNoFio)
        << m.get<msg::RespostaAutorizacaoNFCeConcluido>().motivo;
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCeConcluido>().qrCode, qr);

    msg::RequisicaoAutorizacaoNFe r14;
    r14.cnpj = cnpj();
    r14.notaFiscal = amostras::nota(erfb::modelo::nfe, 203);
    r14.textoAdicional = std::string("sem efeito");
    m = chamar(std::move(r14));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);

    m = chamar(nfeXml(amostras::nota(erfb::modelo::nfe, 204)));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);
    // One send for each of the four requests.
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 4);
}

// A rejection as each front-end reports it.
TEST_F(AutorizacaoDaemonTest, ARejectionAsEachFrontEndReportsIt) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    // The last argument is how many requests get this answer; one is consumed by each of the three
    // calls below.
    sefaz().script("NFeAutorizacao4", R"({"cstat": 204, "xmotivo": "Rejeicao: Duplicidade de NF-e"})", 3);

    auto r = autorizar(xml_de(amostras::nota(erfb::modelo::nfe, 301)));
    ASSERT_TRUE(r.has_erro());
    // Code 4 says that the authority rejected the note; its own status and reason come in separate
    // fields.
    EXPECT_EQ(r.erro().codigo_geral(), 4) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 204u);
    EXPECT_EQ(r.motivo(), "Rejeicao: Duplicidade de NF-e");
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_REJEITADO);

    msg::RequisicaoAutorizacaoNFe r14;
    r14.cnpj = cnpj();
    r14.notaFiscal = amostras::nota(erfb::modelo::nfe, 302);
    auto m = chamar(std::move(r14));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().codigoStatus, 204);
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kRejeitadoNoFio);

    // The same rejection in a different shape: request 14 gets the concluded reply with status and
    // situation, while 15 gets the plain one, with both joined as "204 - reason".
    m = chamar(nfeXml(amostras::nota(erfb::modelo::nfe, 303)));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFe>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFe>().status, 15);
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFe>().mensagem, "204 - Rejeicao: Duplicidade de NF-e");
}

// Bad input is answered by the process with its plain reply; nothing reaches
// the tax authority.
TEST_F(AutorizacaoDaemonTest, BadBriselInputGetsItsPlainReply) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    // The storage type can hold any of the messages, so one table serves all four requests. The
    // expected status also picks the reply type: 13 for requests 12 and 13, 15 for requests 14 and
    // 15.
    struct Caso {
        const char* nome;
        MessageStorage requisicao;
        std::int32_t status;
        std::string texto;
    };
    // Each note is sound except for one field, so the message must name exactly that field and its
    // value.
    auto tpNF = amostras::nota(erfb::modelo::nfce, 401);
    tpNF.ide.tipo_operacao = 7;
    auto orig = amostras::nota(erfb::modelo::nfe, 402);
    orig.itens.back().imposto_icms.origem = 9;
    auto crt = amostras::nota(erfb::modelo::nfe, 403);
    crt.emissor.crt = -1;
    msg::RequisicaoAutorizacaoNFe r14;
    r14.cnpj = cnpj();
    r14.notaFiscal = orig;
    msg::RequisicaoAutorizacaoNFe r14crt;
    r14crt.cnpj = cnpj();
    r14crt.notaFiscal = crt;
    const auto nfce = amostras::nota(erfb::modelo::nfce, 404);
    // A well-formed element, so in the two cases that use it the QR code is the one thing that can
    // be refused.
    const std::string inf = xml_de(nfce, false, nullptr, true);
    auto semHora = nfeXml(amostras::nota(erfb::modelo::nfe, 405));
    semHora.horaEmissao.reset();
    // Date-times the document cannot write: an offset that is not whole
    // minutes (the wire takes any within 18 h), a year past 9999.
    namespace core = lumo::core::v0;
    const core::date dia(12, 12, 2026);
    const core::time hora(9, 30, 15, 0);
    auto dhEmi = amostras::nota(erfb::modelo::nfce, 407);
    // 29488 seconds are 8 h 11 min 28 s: within the 18 hours of the wire, but an XML offset has no
    // place for seconds.
    dhEmi.ide.data_emissao = core::datetime(dia, hora, -29488);
    auto ano = amostras::nota(erfb::modelo::nfce, 408);
    // The arguments are day, month and year, so this is 1 February 12026. Its offset of -3 hours
    // is fine; the year alone is at fault.
    ano.ide.data_emissao = core::datetime(core::date(1, 2, 12026), hora, -3 * 3600);
    msg::RequisicaoAutorizacaoNFe r14saida;
    r14saida.cnpj = cnpj();
    r14saida.notaFiscal = amostras::nota(erfb::modelo::nfe, 409);
    // One second past five hours: 18001 in the expected text.
    r14saida.notaFiscal.ide.data_saida = core::datetime(dia, hora, 5 * 3600 + 1);
    msg::RequisicaoAutorizacaoNFe r14cont;
    r14cont.cnpj = cnpj();
    r14cont.notaFiscal = amostras::nota(erfb::modelo::nfe, 410);
    // The date of contingency needs a contingency emission type and a reason beside it, so that
    // its offset, -10830 seconds, is the value refused.
    r14cont.notaFiscal.ide.tipo_emissao = erfb::tipo_emissao::contingencia_svc_an;
    r14cont.notaFiscal.ide.data_contingencia = core::datetime(dia, hora, -(3 * 3600 + 30));
    r14cont.notaFiscal.ide.justificativa_contingencia = "SEFAZ FORA DO AR DESDE AS 9H";

    // A plain array builds its elements in place, while a vector's initializer list would copy
    // each stored message.
    Caso casos[] = {
        {"12 tpNF", MessageStorage(msg::RequisicaoAutorizacaoNFCe{cnpj(), kCsc, kIdToken, tpNF}), 13,
         "Valor inválido para o campo tpNF: 7"},
        {"14 orig", MessageStorage(std::move(r14)), 15, "Valor inválido para o campo orig: 9"},
        {"14 CRT", MessageStorage(std::move(r14crt)), 15, "Valor inválido para o campo CRT: -1"},
        {"13 not well-formed",
         MessageStorage(msg::RequisicaoAutorizacaoNFCeXml{cnpj(), bytes("<infNFe>"), "chave", "qr"}), 13,
         "Falha na leitura do XML"},
        {"13 ]]> in the QR code",
         MessageStorage(msg::RequisicaoAutorizacaoNFCeXml{cnpj(), bytes(inf), "chave", "https://x?p=a]]>b"}), 13,
         "Falha na leitura do XML"},
        {"13 control character in the QR code",
         MessageStorage(msg::RequisicaoAutorizacaoNFCeXml{cnpj(), bytes(inf), "chave", std::string("p=\x01", 3)}), 13,
         "Falha na leitura do XML"},
        {"12 dhEmi offset", MessageStorage(msg::RequisicaoAutorizacaoNFCe{cnpj(), kCsc, kIdToken, dhEmi}), 13,
         "Valor inválido para o campo dhEmi: 2026-12-12T09:30:15 UTC-29488s"},
        {"12 dhEmi year", MessageStorage(msg::RequisicaoAutorizacaoNFCe{cnpj(), kCsc, kIdToken, ano}), 13,
         "Valor inválido para o campo dhEmi: 12026-02-01T09:30:15 UTC-10800s"},
        {"14 dhSaiEnt offset", MessageStorage(std::move(r14saida)), 15,
         "Valor inválido para o campo dhSaiEnt: 2026-12-12T09:30:15 UTC+18001s"},
        {"14 dhCont offset", MessageStorage(std::move(r14cont)), 15,
         "Valor inválido para o campo dhCont: 2026-12-12T09:30:15 UTC-10830s"},
        {"15 without horaEmissao", MessageStorage(std::move(semHora)), 15,
         "Algum(s) do(s) seguinte(s) dados não foram informados: série, número, código numérico, data de emissão e "
         "hora de emissão"},
    };
    // Not const, because the request is moved out of the table into the call.
    for (auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto m = chamar(std::move(c.requisicao));
        if (c.status == 13) {
            ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFCe>()) << m.index();
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCe>().status, 13);
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCe>().mensagem, c.texto);
        } else {
            ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFe>()) << m.index();
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFe>().status, 15);
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFe>().mensagem, c.texto);
        }
    }
    // Checked once after the loop, so it covers all the cases: nothing was sent and, by the next
    // line, no row was stored.
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "0");

    // A Latin-1 byte is a warning and a "?", not a refusal.
    auto latin1 = nfeXml(amostras::nota(erfb::modelo::nfe, 406));
    std::string xml(latin1.xml.begin(), latin1.xml.end());
    // The 7 is the length of "<xProd>", which puts the byte at the first character of a product
    // name.
    const auto pos = xml.find("<xProd>") + 7;
    // In Latin-1 this byte is a whole letter; in UTF-8 it merely opens a three-byte sequence,
    // which the text after it does not complete.
    xml.insert(pos, "\xE9");
    latin1.xml = bytes(xml);
    auto m = chamar(std::move(latin1));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);
    EXPECT_TRUE(daemon_->wait_for("O XML da nota contém uma sequência UTF-8 inválida")) << daemon_->log();
}

// One worker (TOVRA_THREADS_COMUNICACAO_RECEITA=1) held by a slow tax
// authority and one request waiting for it: a third authorization is told
// the daemon is busy, a company list on another connection is answered and
// a registered print service gets its pushes; the held ones then finish.
TEST_F(AutorizacaoDaemonTest, ASlowAuthorityHoldsTheWorkersButNotTheConnections) {
    // Must come before iniciar, since a process gets its environment when it starts.
    daemon_->set_env("TOVRA_THREADS_COMUNICACAO_RECEITA", "1");
    ASSERT_NO_FATAL_FAILURE(iniciar());
    EXPECT_EQ(daemon_->threads_named("tovra-worker"), 1);
    // Delays two answers by four seconds each, one for a and one for b. The authority still
    // authorizes them afterwards.
    sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 4000})", 2);

    auto a = brisel();
    auto b = brisel();
    ASSERT_FALSE(a->send(nfeXml(amostras::nota(erfb::modelo::nfe, 501))));
    // Waits up to 5 seconds for the simulator to see the first request. From then on the single
    // worker is known to be taken.
    for (int i = 0; i < 500 && requisicoes("NFeAutorizacao4") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(b->send(nfeXml(amostras::nota(erfb::modelo::nfe, 502))));
    // A queued request leaves no trace that could be polled, hence a fixed wait. It is short
    // against the four seconds for which the worker is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // b's request is read and queued

    // With one request in the worker and one in the queue there is no room for a third, which is
    // answered at once and not held.
    auto ocupado = chamar(nfeXml(amostras::nota(erfb::modelo::nfe, 503)));
    ASSERT_TRUE(ocupado.holds<msg::RespostaAutorizacaoNFe>()) << ocupado.index();
    EXPECT_EQ(ocupado.get<msg::RespostaAutorizacaoNFe>().status, 15);
    EXPECT_EQ(ocupado.get<msg::RespostaAutorizacaoNFe>().mensagem,
              "Servidor ocupado: todas as threads de processamento estão em uso. Tente novamente");

    auto empresas = chamar(msg::RequisicaoRecuperaEmpresas{{kCnpj}});
    ASSERT_TRUE(empresas.holds<msg::RespostaRecuperaEmpresas>()) << empresas.index();
    auto impressao = brisel();
    ASSERT_FALSE(impressao->send(msg::RequisicaoConectarPrintService{}));
    for (int i = 0; i < 2; ++i) {
        MessageStorage push;
        ASSERT_FALSE(impressao->receive(push));
        EXPECT_TRUE(push.holds<msg::RespostaConectarPrintServiceConcluido>()) << push.index();
    }
    // If b's request had reached the authority by now, the first answer would have been over and
    // the replies above would prove nothing about a busy worker.
    EXPECT_LT(requisicoes("NFeAutorizacao4"), 2);  // the first is still held

    // Each waiting client gets its own result on its own connection; being queued delayed b but
    // did not lose it.
    for (auto* c : {a.get(), b.get()}) {
        MessageStorage m;
        ASSERT_FALSE(c->receive(m));
        ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
        EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);
    }
}

// 225 (the batch's schema refused): the request is kept as
// "envi-aut<key>.xml", and each front-end reports the rejection its way.
TEST_F(AutorizacaoDaemonTest, ASchemaRejectionAsEachFrontEndReportsIt) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    // Five answers for the five notes, 601 to 605.
    sefaz().script("NFeAutorizacao4", R"({"cstat": 225, "xmotivo": "Rejeicao: Falha no Schema XML do lote de NFe"})",
                   5);
    const auto nfe = amostras::nota(erfb::modelo::nfe, 601);
    auto r = autorizar(xml_de(nfe));
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), 4) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 225u);
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_REJEITADO);
    // The key in the file name ties the kept request to its note.
    EXPECT_TRUE(QFile::exists(daemon_->data_dir() + "/xml/envi-aut" +
                              QString::fromStdString(nfe.get_chave_44_digitos()) + ".xml"));

    const auto nfce = amostras::nota(erfb::modelo::nfce, 603);
    std::string qr;
    const std::string inf = xml_de(nfce, true, &qr, true);
    msg::RequisicaoAutorizacaoNFe r14;
    r14.cnpj = cnpj();
    r14.notaFiscal = amostras::nota(erfb::modelo::nfe, 604);
    // The elements of a braced list are evaluated in order, so the three calls run one after the
    // other and each takes one scripted answer.
    MessageStorage concluidos[] = {
        chamar(msg::RequisicaoAutorizacaoNFCe{cnpj(), kCsc, kIdToken, amostras::nota(erfb::modelo::nfce, 602)}),
        chamar(msg::RequisicaoAutorizacaoNFCeXml{cnpj(), bytes(inf), nfce.get_chave_44_digitos(), qr}),
        chamar(std::move(r14)),
    };
    for (auto& m : concluidos) {
        // The first two replies are of the NFC-e type and the third of the NF-e type; the fields
        // compared are the same.
        if (m.holds<msg::RespostaAutorizacaoNFCeConcluido>()) {
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCeConcluido>().codigoStatus, 225);
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCeConcluido>().situacao, kRejeitadoNoFio);
        } else {
            ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().codigoStatus, 225);
            EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kRejeitadoNoFio);
        }
    }
    // As with 204, the NF-e sent as XML gets the plain reply with status and reason in one text.
    auto m = chamar(nfeXml(amostras::nota(erfb::modelo::nfe, 605)));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFe>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFe>().mensagem, "225 - Rejeicao: Falha no Schema XML do lote de NFe");
}

// 108 (service paused) puts the company on standby for NFC-e: the next
// NFC-e is refused before anything is sent, an NF-e still goes.
TEST_F(AutorizacaoDaemonTest, APausedServiceRefusesTheNextNFCe) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    // With no count given the script covers a single request; the NF-e at the end is therefore
    // authorized normally.
    sefaz().script("NFeAutorizacao4", R"({"cstat": 108, "xmotivo": "Servico Paralisado Momentaneamente"})");
    auto r = autorizar(xml_de(amostras::nota(erfb::modelo::nfce, 701)), true);
    EXPECT_EQ(r.codigo_status(), 108u);
    r = autorizar(xml_de(amostras::nota(erfb::modelo::nfce, 702)), true);
    ASSERT_TRUE(r.has_erro());
    // Code 6 is the daemon's own refusal during standby. The count below stays at 1, so note 702
    // did not reach the authority.
    EXPECT_EQ(r.erro().codigo_geral(), 6) << r.erro().DebugString();
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);
    // The standby is kept per document model: the same company can still send this one.
    r = autorizar(xml_de(amostras::nota(erfb::modelo::nfe, 703)));
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO) << r.erro().DebugString();
}

// BA answers asynchronously: 103, then 105 until 104. An endless 105 ends
// at the polling bound with the document left received.
TEST_F(AutorizacaoDaemonTest, AnAsynchronousStateIsPolledUntilItAnswersOrTheBound) {
    // Polls at least a second apart: room for two on a loaded machine.
    daemon_->set_env("TOVRA_LIMITE_CONSULTA_RECIBO_MS", "6000");
    ASSERT_NO_FATAL_FAILURE(iniciar("BA"));
    auto nota = amostras::nota(erfb::modelo::nfe, 801);
    // The note has to belong to the state in which the company was installed.
    nota.ide.uf = lumo::erp::v0::estado::BA;
    sefaz().script("NFeAutorizacao4", R"({"processando": 1})");
    auto r = autorizar(xml_de(nota));
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO);
    // One poll is answered 105, the next 104 with the result: one more than the value given to
    // "processando".
    EXPECT_EQ(requisicoes("NFeRetAutorizacao4"), 2);

    // The new number gives the same note a new key, so it is not refused as a repeat of 801.
    nota.ide.numero = 802;
    // At one poll a second or slower, six seconds leave room for about six of the thousand, so the
    // time limit ends the wait and not the simulator.
    sefaz().script("NFeAutorizacao4", R"({"processando": 1000})");
    r = autorizar(xml_de(nota));
    ASSERT_TRUE(r.has_erro());
    // Left received (stored code 3), with its receipt.
    EXPECT_EQ(scalar(main_db(), QString("SELECT COUNT(*) FROM documento_eletronico WHERE chave = '%1' AND "
                                        "situacao = 3 AND numero_recibo IS NOT NULL")
                                    .arg(QString::fromStdString(nota.get_chave_44_digitos()))),
              "1");
}

// FS-DA through request 14: pending, nothing sent, both jobs queued. An
// authorized NF-e with options 7 queues both too, and its print job reaches
// a registered print service.
TEST_F(AutorizacaoDaemonTest, ContingencyAndJobsReachThePrintService) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    auto fsda = amostras::nota(erfb::modelo::nfe, 901);
    fsda.ide.tipo_emissao = erfb::tipo_emissao::contingencia_fs_da;
    // Contingency from the moment of emission, with its reason, as this emission type requires.
    fsda.ide.data_contingencia = fsda.ide.data_emissao;
    fsda.ide.justificativa_contingencia = "SISTEMA DA RECEITA FORA DO AR NO MOMENTO DA EMISSAO";
    msg::RequisicaoAutorizacaoNFe r14;
    r14.cnpj = cnpj();
    r14.opcoes = 5;
    r14.notaFiscal = fsda;
    auto m = chamar(std::move(r14));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, 7u);  // Pendente
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
    // Both jobs are there although the note was not sent: a pending note can be printed and mailed
    // too.
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM impressao"), "1");
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM email"), "1");

    const auto autorizada = amostras::nota(erfb::modelo::nfe, 902);
    msg::RequisicaoAutorizacaoNFe r7;
    r7.cnpj = cnpj();
    r7.opcoes = 7;
    r7.notaFiscal = autorizada;
    m = chamar(std::move(r7));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFeConcluido>().situacao, kAutorizadoNoFio);
    // The totals include the jobs of the contingency note, so 2 means that this note added one of
    // each.
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM impressao"), "2");
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM email"), "2");

    auto impressao = brisel();
    msg::RequisicaoConectarPrintService registro;
    // The service registers for this company, names its printer and asks for both kinds of job.
    registro.cnpjs.push_back(cnpj());
    registro.impressoras = {QStringLiteral("hp")};
    registro.receberImpressoes = true;
    registro.receberEmails = true;
    ASSERT_FALSE(impressao->send(std::move(registro)));
    bool recebida = false;
    // The wanted job need not be in the first push, so up to 20 are read. A failed receive ends
    // the test at once, and the key tells this note's job from that of 901.
    for (int i = 0; i < 20 && !recebida; ++i) {
        MessageStorage push;
        ASSERT_FALSE(impressao->receive(push));
        ASSERT_TRUE(push.holds<msg::RespostaConectarPrintServiceConcluido>()) << push.index();
        for (const auto& job : push.get<msg::RespostaConectarPrintServiceConcluido>().impressoesAutorizacao)
            recebida = recebida || job.chave.toStdString() == autorizada.get_chave_44_digitos();
    }
    EXPECT_TRUE(recebida);
}

// kill -9 while the tax authority holds the request: after the restart the
// row is there, sent, with its request XML, and the key is refused (code 3)
// without a second send.
TEST_F(AutorizacaoDaemonTest, KillNineWhileTheAuthorityHoldsTheRequestLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(iniciar());
    sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 3000})");
    const auto nota = amostras::nota(erfb::modelo::nfe, 1001);
    const QString chave = QString::fromStdString(nota.get_chave_44_digitos());
    auto cliente = brisel();
    ASSERT_FALSE(cliente->send(nfeXml(nota)));
    // Situation 2 is a note marked as sent and still without an answer.
    const QString enviado = QString("SELECT COUNT(*) FROM documento_eletronico WHERE chave = '%1' AND situacao = 2")
                                .arg(chave);
    // Polls the database for up to 10 seconds, not the simulator: the kill must come after the row
    // is stored as sent, and well within the three seconds of delay.
    for (int i = 0; i < 1000 && scalar(main_db(), enviado) != "1"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(scalar(main_db(), enviado), "1");
    // SIGKILL cannot be caught, so no shutdown code runs and only what was already committed is
    // left.
    daemon_->signal(SIGKILL);
    EXPECT_NE(daemon_->wait_exit(), 0);

    // Takes the place of the killed process, so TearDown checks the exit code of this second one.
    daemon_ = novoDaemon();
    // The company is in the database since the first start, so it is not installed again.
    ASSERT_NO_FATAL_FAILURE(iniciar("SP", false));
    EXPECT_EQ(scalar(main_db(), enviado), "1");
    // The XML lies in a separate database, so its survival is checked apart from the row's.
    EXPECT_EQ(scalar(xml_db(), QString("SELECT xml_envio_autorizacao IS NOT NULL FROM doce_xml WHERE chave = '%1'")
                                   .arg(chave)),
              "1");
    // Past the simulator's delay, the held request is over on its side too.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    // Counted after the wait and compared with the value after the retry, so the first send does
    // not matter: code 3 has to come without another request.
    const int antes = requisicoes("NFeAutorizacao4");
    const auto r = autorizar(xml_de(nota));
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), 3) << r.erro().DebugString();
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), antes);
}

}  // namespace
