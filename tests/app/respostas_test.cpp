// The answers docs/grpc.md gives for the failures a client meets first,
// through the real daemon and the simulated tax authority: what Autorizar
// and Cancelar refuse before anything is sent (and where the daemon's log
// says why), and how each method answers a failure of the authority's
// transport.
#include "daemonfiscal.h"

#include <chrono>
#include <thread>

#include <lumo/erp/v0/fiscal/nota_fiscal.h>

#include "amostras.h"

namespace {

namespace gm = TOVRA::Grpc::Message;
namespace gd = TOVRA::Grpc::Data;
namespace erfb = lumo::erp::v0::erfb;
using Stub = TOVRA::Grpc::Service::NFe::Stub;

constexpr const char* kIdToken = "000001";
constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";

// The sample NFC-e of that number as a client sends it: unsigned, without
// its QR code.
std::string nfce(std::uint32_t numero) {
    lumo::core::v0::result::stack s;
    const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
        amostras::nota(erfb::modelo::nfce, numero), erfb::nfe::versao::v4_00, s);
    const auto bytes = d.get_xml().to_byte_array(s);
    EXPECT_TRUE(s.has_succeeded()) << amostras::descrever(s);
    return std::string(bytes.chars(), bytes.size());
}

// The same note with another check digit in its Id and cDV.
std::string com_digito_errado(std::string xml) {
    const auto id = xml.find("Id=\"NFe") + 7 + 43;
    const char errado = xml[id] == '9' ? '0' : char(xml[id] + 1);
    const auto cdv = xml.find("<cDV>") + 5;
    xml[id] = errado;
    xml[cdv] = errado;
    return xml;
}

std::string argumento(const gd::Erro& erro, const std::string& nome) {
    const auto it = erro.argumentos().find(nome);
    return it == erro.argumentos().end() ? std::string() : it->second;
}

// The simulator's actions that make a call's transport fail, and the
// codigo_geral that Cancelar and Inutilizar answer for each (Autorizar
// answers 14 for all).
struct FalhaTransporte {
    const char* acao;
    int codigo_geral;
};
const FalhaTransporte kFalhas[] = {
    {R"({"derrubar": true})", gd::CODIGO_GERAL_FALHA_COMUNICACAO_RECEITA},
    {R"({"http_status": 500})", gd::CODIGO_GERAL_FALHA_COMUNICACAO_RECEITA},
    {R"({"soap_fault": true})", gd::CODIGO_GERAL_FALHA_COMUNICACAO_RECEITA},
    {R"({"malformado": true})", gd::CODIGO_GERAL_RESPOSTA_RECEITA_INVALIDA},
    {R"({"atraso_ms": 2500})", gd::CODIGO_GERAL_TIMEOUT_RECEITA},
};

class RespostasTest : public tovra::test::DaemonFiscalTest {
protected:
    void SetUp() override {
        DaemonFiscalTest::SetUp();
        if (HasFatalFailure()) return;
        // NFC-e calls time out after a second, so that a late answer is a time-out.
        ASSERT_EQ(daemon_->terminate(), 0) << daemon_->log();
        ASSERT_NO_FATAL_FAILURE(iniciar_daemon({{"TOVRA_TIMEOUT_RECEITA", "1s"}}));
        sefaz().set_csc(kCnpj, kIdToken, kCsc);
    }

    gm::RespostaAutorizacao autorizar(const std::string& xml, const std::string& csc = kCsc,
                                      const std::string& id_token = kIdToken) {
        gm::RequisicaoAutorizacao r;
        r.set_xml(xml);
        r.set_csc(csc);
        r.set_id_token(id_token);
        r.set_cnpj(kCnpjNumero);
        gm::RespostaAutorizacao resposta;
        chamar_grpc(&Stub::Autorizar, r, resposta);
        return resposta;
    }
    // Whether the daemon's log holds the text after the offset (waiting a little for it).
    bool no_log(std::size_t inicio, const std::string& texto) {
        for (int i = 0; i < 100; ++i) {
            const std::string& log = daemon_->log();
            if (log.size() > inicio && log.find(texto, inicio) != std::string::npos) return true;
            daemon_->wait_for(std::string(1, '\0'), std::chrono::milliseconds(50));  // reads what came meanwhile
        }
        return false;
    }
    gm::RespostaRecuperarXml recuperar(const std::string& chave) {
        gm::RequisicaoRecuperarXml r;
        r.set_chave(chave);
        r.set_cnpj(kCnpjNumero);
        gm::RespostaRecuperarXml resposta;
        chamar_grpc(&Stub::RecuperarXml, r, resposta);
        return resposta;
    }
    gm::RespostaCancelamento cancelar(const std::string& chave, const std::string& justificativa) {
        gm::RequisicaoCancelamento r;
        r.set_chave(chave);
        r.set_justificativa(justificativa);
        r.set_cnpj(kCnpjNumero);
        gm::RespostaCancelamento resposta;
        chamar_grpc(&Stub::Cancelar, r, resposta);
        return resposta;
    }
    gm::RespostaInutilizacao inutilizar(std::uint32_t numero) {
        gm::RequisicaoInutilizacao r;
        r.set_justificativa("Numeracao pulada por falha do sistema emissor");
        r.set_cnpj(kCnpjNumero);
        r.set_modelo(65);
        r.set_serie(1);
        r.set_ano(26);
        r.set_numero_inicial(numero);
        r.set_numero_final(numero);
        gm::RespostaInutilizacao resposta;
        chamar_grpc(&Stub::Inutilizar, r, resposta);
        return resposta;
    }
};

std::string chave_de(const std::string& xml) {
    const auto p = xml.find("Id=\"NFe") + 7;
    return xml.substr(p, 44);
}

// Refused before anything is stored or sent: an empty CSC or IdToken by
// codigo_autorizacao; a CSC or IdToken of the wrong form and a key whose
// check digit is wrong all by codigo_geral 0 with one item, whose reason
// only the daemon's log gives.
TEST_F(RespostasTest, AutorizarRefusesBeforeSending) {
    struct Caso {
        const char* nome;
        std::string xml, csc, id_token;
        int codigo_autorizacao;     // -1: codigo_geral 0
        const char* motivo_no_log;  // the reason, on tovra.servico.autorizacao
    };
    const Caso casos[] = {
        {"CSC vazio", nfce(1), "", kIdToken, gd::CODIGO_AUTORIZACAO_CSC_NAO_INFORMADO, "Csc não informado"},
        {"IdToken vazio", nfce(2), kCsc, "", gd::CODIGO_AUTORIZACAO_ID_TOKEN_NAO_INFORMADO, "IdToken não informado"},
        {"IdToken de sete dígitos", nfce(3), kCsc, "0000001", -1, "O IdToken informado é inválido"},
        {"IdToken com letra", nfce(4), kCsc, "00000A", -1, "O IdToken informado é inválido"},
        {"CSC de 15 caracteres", nfce(5), "CSC0TESTE012345", kIdToken, -1, "O CSC informado é inválido"},
        {"CSC de 37 caracteres", nfce(6), std::string(37, 'A'), kIdToken, -1, "O CSC informado é inválido"},
        {"dígito verificador errado", com_digito_errado(nfce(7)), kCsc, kIdToken, -1, "infNFe/@Id"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::size_t antes = daemon_->log().size();
        const auto r = autorizar(c.xml, c.csc, c.id_token);
        ASSERT_TRUE(r.has_erro());
        if (c.codigo_autorizacao >= 0) {
            EXPECT_EQ(r.erro().codigo_autorizacao(), c.codigo_autorizacao) << r.erro().DebugString();
        } else {
            EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_ERRO_DESCONHECIDO) << r.erro().DebugString();
            EXPECT_EQ(argumento(r.erro(), "tovra_error_category"), "tovra-app-servico-geral");
            EXPECT_EQ(argumento(r.erro(), "tovra_error_code"), "10");
            EXPECT_EQ(argumento(r.erro(), "tovra_error_message"), "Ocorreu um erro ao construir a requisição");
        }
        EXPECT_EQ(r.codigo_status(), 0u);
        EXPECT_TRUE(no_log(antes, c.motivo_no_log)) << daemon_->log().substr(antes);
        EXPECT_TRUE(no_log(antes, "tovra.servico.autorizacao: ")) << daemon_->log().substr(antes);
        EXPECT_EQ(recuperar(chave_de(c.xml)).erro().codigo_geral(), gd::CODIGO_GERAL_DOCUMENTO_NAO_ENCONTRADO);
    }
    EXPECT_EQ(requisicoes("NFeAutorizacao4"), 0);
}

// A failed transport leaves the authorization open: codigo_geral 14, the
// document stored as sent, a new Autorizar of it refused (3, nothing sent),
// and Resolver settles it.
TEST_F(RespostasTest, AutorizarTransportFailuresLeaveTheDocumentToResolver) {
    std::uint32_t numero = 100;
    for (const auto& f : kFalhas) {
        SCOPED_TRACE(f.acao);
        const std::string xml = nfce(++numero);
        const std::string chave = chave_de(xml);
        sefaz().script("NFeAutorizacao4", f.acao);
        auto r = autorizar(xml);
        ASSERT_TRUE(r.has_erro());
        EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_ERRO_INTERNO) << r.erro().DebugString();
        EXPECT_FALSE(argumento(r.erro(), "codigo_erro_interno").empty());
        EXPECT_EQ(recuperar(chave).situacao(), gd::SITUACAO_DOCUMENTO_ENVIADO);

        const int enviados = requisicoes("NFeAutorizacao4");
        r = autorizar(xml);
        EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_DOCUMENTO_JA_CADASTRADO) << r.erro().DebugString();
        EXPECT_EQ(requisicoes("NFeAutorizacao4"), enviados);

        // A late answer: the authority decides after the daemon gave up.
        for (int i = 0; i < 100 && sefaz().state().find(chave) == std::string::npos &&
                        std::string(f.acao).find("atraso") != std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gm::RequisicaoResolverDocumento pedido;
        pedido.set_chave(chave);
        pedido.set_cnpj(kCnpjNumero);
        gm::RespostaResolverDocumento resolvido;
        chamar_grpc(&Stub::Resolver, pedido, resolvido);
        EXPECT_FALSE(resolvido.has_erro()) << resolvido.erro().DebugString();
        EXPECT_EQ(resolvido.situacao(), gd::SITUACAO_DOCUMENTO_AUTORIZADO);
    }
}

// Cancelar and Inutilizar answer the transport's own code. A justification
// outside 15 to 255 characters is refused before anything is sent.
TEST_F(RespostasTest, CancelarAndInutilizarKeepTheTransportCode) {
    const std::string xml = nfce(200);
    ASSERT_EQ(autorizar(xml).codigo_status(), 100u);
    const std::string chave = chave_de(xml);

    for (const std::string& justificativa : {std::string(14, 'j'), std::string(256, 'j')}) {
        const auto r = cancelar(chave, justificativa);
        ASSERT_TRUE(r.has_erro()) << justificativa.size();
        EXPECT_EQ(r.erro().codigo_geral(), gd::CODIGO_GERAL_ERRO_DESCONHECIDO) << r.erro().DebugString();
        EXPECT_EQ(argumento(r.erro(), "campo"), "xJust");
    }
    EXPECT_EQ(requisicoes("NFeRecepcaoEvento4"), 0);

    std::uint32_t numero = 300;
    for (const auto& f : kFalhas) {
        SCOPED_TRACE(f.acao);
        sefaz().script("NFeRecepcaoEvento4", f.acao);
        const auto c = cancelar(chave, "Venda desfeita a pedido do cliente");
        EXPECT_EQ(c.erro().codigo_geral(), f.codigo_geral) << c.erro().DebugString();
        sefaz().script("NFeInutilizacao4", f.acao);
        const auto i = inutilizar(++numero);
        EXPECT_EQ(i.erro().codigo_geral(), f.codigo_geral) << i.erro().DebugString();
    }
}

}  // namespace
