// What the client of an authorization is told, through the real daemon
// (gRPC NFe.Autorizar and Brisel 12 to 15) against the simulated tax
// authority: an authorized document whose distribution XML cannot be built,
// a second authorization of a key whose first is still with the
// authority, and an NFC-e whose QR code's hash cannot be computed.
#include "daemonfiscal.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include "amostras.h"

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace gm = TOVRA::Grpc::Message;
namespace erfb = lumo::erp::v0::erfb;
using Stub = TOVRA::Grpc::Service::NFe::Stub;
using TOVRA::Network::Brisel::MessageStorage;
using lumo::erp::v0::fiscal::nota_fiscal;

constexpr const char* kIdToken = "000001";
constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";
constexpr std::uint32_t kAutorizadoNoFio = 3;  // the flag's bit on the Brisel wire

std::vector<char> bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

class AutorizacaoClienteTest : public tovra::test::DaemonFiscalTest {
protected:
    void SetUp() override {
        DaemonFiscalTest::SetUp();
        if (HasFatalFailure()) return;
        sefaz().set_csc(kCnpj, kIdToken, kCsc);
    }

    // The daemon again, with its XML parser refusing every nfeProc text
    // (support/falhaxml): the distribution XML of an authorized document can
    // then not be built, as when the parser cannot take what it is given.
    void recusar_distribuicao() {
        const char* biblioteca = std::getenv("TOVRA_FALHA_XML_LIB");
        ASSERT_NE(biblioteca, nullptr);
        EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"LD_PRELOAD", biblioteca}, {"TOVRA_FALHAR_XML_RAIZ", "nfeProc"}}));
    }

    // The note's unsigned NFe element as a client sends it; an NFC-e with
    // its QR code.
    static std::string xml_de(const nota_fiscal& nota) {
        lumo::core::v0::result::stack s;
        auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00,
                                                                                       s);
        if (d.get_modelo() == erfb::modelo::nfce) d.gerar_qrcode(std::string(kIdToken), std::string(kCsc), s);
        const auto xml = d.get_xml().to_byte_array(s);
        EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
        return std::string(xml.chars(), xml.size());
    }

    gm::RespostaAutorizacao autorizar(const std::string& xml) {
        gm::RequisicaoAutorizacao r;
        r.set_xml(xml);
        r.set_cnpj(kCnpjNumero);
        gm::RespostaAutorizacao resposta;
        chamar_grpc(&Stub::Autorizar, r, resposta);
        return resposta;
    }

    static msg::RequisicaoAutorizacaoNFeXml nfeXml(const nota_fiscal& nota) {
        msg::RequisicaoAutorizacaoNFeXml r;
        r.cnpj = cnpj();
        r.xml = bytes(xml_de(nota));
        r.chave = nota.get_chave_44_digitos();
        r.serie = 1;
        r.numero = nota.ide.numero;
        r.codigoNumerico = nota.ide.codigo_numerico;
        r.dataEmissao = QDate(2026, 12, 1);
        r.horaEmissao = QTime(10, 0);
        return r;
    }

    // The stored situation column of the key (the flag's bit + 1; "" without the row).
    QString situacao(const std::string& chave) {
        return scalar(
            main_db(),
            QString("SELECT situacao FROM documento_eletronico WHERE chave = '%1'").arg(QString::fromStdString(chave)));
    }
};

// The authority authorized the NF-e but its nfeProc cannot be built: the
// client learns it is authorized, with its protocol and time, beside the
// internal error; the document is stored authorized.
TEST_F(AutorizacaoClienteTest, GrpcDizAutorizadoComProtocoloQuandoADistribuicaoNaoSeMonta) {
    ASSERT_NO_FATAL_FAILURE(recusar_distribuicao());
    const auto nota = amostras::nota(erfb::modelo::nfe, 801);
    const auto r = autorizar(xml_de(nota));
    ASSERT_TRUE(r.has_erro());
    EXPECT_EQ(r.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_ERRO_INTERNO) << r.erro().DebugString();
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO);
    EXPECT_EQ(r.codigo_status(), 100u) << r.motivo();
    EXPECT_NE(r.protocolo(), 0u);
    EXPECT_TRUE(r.has_data());
    EXPECT_TRUE(r.xml().empty());
    EXPECT_EQ(situacao(nota.get_chave_44_digitos()), "4");
    EXPECT_TRUE(daemon_->wait_for("falhaxml: o texto de raiz nfeProc foi recusado")) << daemon_->log();
}

// The same through each Brisel authorization request: its Concluido reply,
// authorized, with the key, protocol and time.
TEST_F(AutorizacaoClienteTest, BriselDizAutorizadoComProtocoloQuandoADistribuicaoNaoSeMonta) {
    ASSERT_NO_FATAL_FAILURE(recusar_distribuicao());
    const auto n12 = amostras::nota(erfb::modelo::nfce, 811);
    const auto n13 = amostras::nota(erfb::modelo::nfce, 812);
    const auto n14 = amostras::nota(erfb::modelo::nfe, 813);
    const auto n15 = amostras::nota(erfb::modelo::nfe, 814);
    msg::RequisicaoAutorizacaoNFe r14;
    r14.cnpj = cnpj();
    r14.opcoes = 1;  // a print job
    r14.notaFiscal = n14;
    struct Caso {
        const char* nome;
        std::string chave;
        MessageStorage requisicao;
    };
    Caso casos[] = {
        {"12", n12.get_chave_44_digitos(), MessageStorage(msg::RequisicaoAutorizacaoNFCe{cnpj(), kCsc, kIdToken, n12})},
        {"13", n13.get_chave_44_digitos(),
         MessageStorage(msg::RequisicaoAutorizacaoNFCeXml{cnpj(), bytes(xml_de(n13)), n13.get_chave_44_digitos(), ""})},
        {"14", n14.get_chave_44_digitos(), MessageStorage(std::move(r14))},
        {"15", n15.get_chave_44_digitos(), MessageStorage(nfeXml(n15))},
    };
    for (auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto m = chamar(std::move(c.requisicao));
        std::uint32_t situacao_no_fio = 0;
        std::string chave, protocolo;
        bool data = false;
        if (m.holds<msg::RespostaAutorizacaoNFCeConcluido>()) {
            const auto& r = m.get<msg::RespostaAutorizacaoNFCeConcluido>();
            situacao_no_fio = r.situacao;
            chave = r.chave;
            protocolo = r.protocolo;
            data = r.dataRecebimento.isValid() && r.horaRecebimento.isValid();
            EXPECT_FALSE(r.qrCode.empty());
        } else {
            ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFeConcluido>()) << m.index();
            const auto& r = m.get<msg::RespostaAutorizacaoNFeConcluido>();
            situacao_no_fio = r.situacao;
            chave = r.chave;
            protocolo = r.protocolo;
            data = r.dataRecebimento.isValid() && r.horaRecebimento.isValid();
        }
        EXPECT_EQ(situacao_no_fio, kAutorizadoNoFio);
        EXPECT_EQ(chave, c.chave);
        EXPECT_FALSE(protocolo.empty());
        EXPECT_NE(protocolo, "0");
        EXPECT_TRUE(data);
        EXPECT_EQ(situacao(c.chave), "4");
    }
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 4);
    // The authorized document's print job is queued all the same.
    EXPECT_EQ(scalar(main_db(), QString("SELECT COUNT(*) FROM impressao WHERE chave = '%1'")
                                    .arg(QString::fromStdString(n14.get_chave_44_digitos()))),
              "1");
}

// Blanks and line breaks between the tags of the note reach the authority
// as the client wrote them (the daemon keeps the text), and the authority
// refuses the batch with 588 before its other rules: the client learns the
// rejection, and nothing is authorized. A line break after the note's last
// tag is not part of the batch the daemon builds around it.
TEST_F(AutorizacaoClienteTest, CaracteresDeEdicaoNaNotaRecusadosPelaAutoridade) {
    // Every tag on a line of its own (the QR code's CDATA left as it is).
    const auto indentar = [](const std::string& xml) {
        return std::regex_replace(xml, std::regex("><(?=[A-Za-z/])"), ">\n    <");
    };
    const std::string edicao =
        "Rejeicao: Nao e permitida a presenca de caracteres de edicao no inicio/fim da mensagem ou entre as tags "
        "da mensagem";
    struct Caso {
        const char* nome;
        nota_fiscal nota;
        std::function<std::string(const std::string&)> mudar;
        std::uint32_t cstat;
    } casos[] = {
        {"NFC-e indentada", amostras::nota(erfb::modelo::nfce, 831), indentar, 588},
        {"NF-e indentada", amostras::nota(erfb::modelo::nfe, 832), indentar, 588},
        {"NF-e com um espaço entre duas tags", amostras::nota(erfb::modelo::nfe, 833),
         [](const std::string& xml) { return std::regex_replace(xml, std::regex("</cUF><"), "</cUF> <"); }, 588},
        {"NF-e com uma quebra de linha no fim", amostras::nota(erfb::modelo::nfe, 834),
         [](const std::string& xml) { return xml + "\n"; }, 100},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto r = autorizar(c.mudar(xml_de(c.nota)));
        EXPECT_EQ(r.codigo_status(), c.cstat) << r.motivo() << r.erro().DebugString();
        const bool autorizada = sefaz().state().find(c.nota.get_chave_44_digitos()) != std::string::npos;
        EXPECT_EQ(autorizada, c.cstat == 100);
        if (c.cstat == 100) continue;
        EXPECT_EQ(r.motivo(), edicao);
        EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_REJEITADO);
        EXPECT_EQ(r.protocolo(), 0u);
        EXPECT_EQ(situacao(c.nota.get_chave_44_digitos()), "5");
    }
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 4);
}

// A second authorization of a key while the authority still holds the
// first is refused at once as a key already taken (code 3), on gRPC and on
// Brisel, without a second send; the first then ends authorized.
TEST_F(AutorizacaoClienteTest, SegundaAutorizacaoDaChaveEmAndamentoERecusadaNaHora) {
    sefaz().script("NFeAutorizacao4", R"({"atraso_ms": 8000})");
    const auto nota = amostras::nota(erfb::modelo::nfe, 821);
    const std::string xml = xml_de(nota);
    auto primeira = std::async(std::launch::async, [&] { return autorizar(xml); });
    for (int i = 0; i < 1000 && requisicoes("NFeAutorizacao4") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(requisicoes("NFeAutorizacao4"), 1);

    const auto segunda = autorizar(xml);
    ASSERT_TRUE(segunda.has_erro());
    EXPECT_EQ(segunda.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_DOCUMENTO_JA_CADASTRADO)
        << segunda.erro().DebugString();
    EXPECT_EQ(segunda.codigo_status(), 0u);

    auto m = chamar(nfeXml(nota));
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFe>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFe>().status, 15);
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFe>().mensagem, "O documento informado já está cadastrado no servidor")
        << m.get<msg::RespostaAutorizacaoNFe>().mensagem;
    // Both answered while the authority still held the first (stored as
    // sent): neither waited for the key's lock, which the first holds to
    // its end.
    EXPECT_EQ(situacao(nota.get_chave_44_digitos()), "2");

    const auto r = primeira.get();
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.situacao(), TOVRA::Grpc::Data::SITUACAO_DOCUMENTO_AUTORIZADO);
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 1);
}

// The QR code's hash cannot be computed: support/falhacripto makes OpenSSL
// refuse the first two SHA-1s over the CSC, as it does while a provider
// loads in another thread. NFe.Autorizar and Brisel 12 answer an internal
// error whose log record names the digest; nothing reaches the authority
// and nothing is stored. The same requests then go through, with a QR code
// the authority checks against the CSC.
TEST_F(AutorizacaoClienteTest, HashDoQrCodeQueNaoSeCalculaNaoEnviaNemGrava) {
    const char* biblioteca = std::getenv("TOVRA_FALHA_CRIPTO_LIB");
    ASSERT_NE(biblioteca, nullptr);
    EXPECT_EQ(daemon_->terminate(), 0) << daemon_->log();
    ASSERT_NO_FATAL_FAILURE(iniciar_daemon(
        {{"LD_PRELOAD", biblioteca}, {"TOVRA_FALHAR_RESUMO", kCsc}, {"TOVRA_FALHAR_RESUMO_VEZES", "2"}}));
    const auto n_grpc = amostras::nota(erfb::modelo::nfce, 841);
    const auto n_brisel = amostras::nota(erfb::modelo::nfce, 842);
    auto requisicao = requisicao_autorizacao(n_grpc);
    requisicao.set_csc(kCsc);
    requisicao.set_id_token(kIdToken);

    gm::RespostaAutorizacao r;
    chamar_grpc(&Stub::Autorizar, requisicao, r);
    ASSERT_TRUE(r.has_erro()) << r.codigo_status() << " " << r.motivo() << "\n" << r.qrcode();
    EXPECT_EQ(r.erro().codigo_geral(), TOVRA::Grpc::Data::CODIGO_GERAL_ERRO_INTERNO) << r.erro().DebugString();
    const std::string codigo = r.erro().argumentos().count("codigo_erro_interno")
                                   ? r.erro().argumentos().at("codigo_erro_interno")
                                   : std::string();
    EXPECT_FALSE(codigo.empty()) << r.erro().DebugString();
    EXPECT_TRUE(r.qrcode().empty());
    auto m = chamar(msg::RequisicaoAutorizacaoNFCe{cnpj(), kCsc, kIdToken, n_brisel});
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFCe>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCe>().mensagem.rfind("Ocorreu um erro interno (", 0), 0u)
        << m.get<msg::RespostaAutorizacaoNFCe>().mensagem;

    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
    EXPECT_EQ(scalar(main_db(), "SELECT COUNT(*) FROM documento_eletronico"), "0");
    EXPECT_EQ(scalar(xml_db(), "SELECT COUNT(*) FROM doce_xml"), "0");
    const std::string recusa = std::string("falhacripto: o resumo de um texto com ") + kCsc + " falhou";
    EXPECT_TRUE(daemon_->wait_for(codigo)) << daemon_->log();
    const std::string& log = daemon_->log();
    const std::size_t registro = tovra::test::find_after(log, "Não foi possível calcular o resumo SHA-1: QR code",
                                                         log.find(recusa));
    EXPECT_NE(registro, std::string::npos) << log;
    EXPECT_NE(tovra::test::find_after(log, codigo, registro), std::string::npos) << codigo << "\n" << log;

    chamar_grpc(&Stub::Autorizar, requisicao, r);
    EXPECT_FALSE(r.has_erro()) << r.erro().DebugString();
    EXPECT_EQ(r.codigo_status(), 100u) << r.motivo();
    EXPECT_FALSE(r.qrcode().empty());
    m = chamar(msg::RequisicaoAutorizacaoNFCe{cnpj(), kCsc, kIdToken, n_brisel});
    ASSERT_TRUE(m.holds<msg::RespostaAutorizacaoNFCeConcluido>()) << m.index();
    EXPECT_EQ(m.get<msg::RespostaAutorizacaoNFCeConcluido>().codigoStatus, 100)
        << m.get<msg::RespostaAutorizacaoNFCeConcluido>().motivo;
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 2);
}

}  // namespace
