// A SHA-1 that OpenSSL does not compute, as while a provider loads in
// another thread: the QR code, the offline QR code's digest of infNFe and
// the signature fail with the digest's item and leave the document as it
// was. The digests are made to fail by support/falhacripto, preloaded into
// this program (TOVRA_FALHAR_RESUMO names a text of the digested bytes).
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

#include "amostras.h"

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace sd = erfb::nfe::sefaz_data;
using sd::requisicao::documento_fiscal;

constexpr const char* kCsc = "CSC0TESTE0123456789ABCDEF";
// In infNFe of every homologation note (the first item's description of an
// NFC-e), never in a QR code's hash.
constexpr const char* kNoInfNFe = "SEM VALOR FISCAL";

// Makes the digests of the bytes that hold the text fail while it lives.
class resumo_falho {
public:
    explicit resumo_falho(const char* texto) { ::setenv("TOVRA_FALHAR_RESUMO", texto, 1); }
    ~resumo_falho() { ::unsetenv("TOVRA_FALHAR_RESUMO"); }
    resumo_falho(const resumo_falho&) = delete;
    resumo_falho& operator=(const resumo_falho&) = delete;
};

// Makes each thread's first EVP_MD_CTX_new() fail while it lives.
class contexto_falho {
public:
    contexto_falho() { ::setenv("TOVRA_FALHAR_CONTEXTO", "1", 1); }
    ~contexto_falho() { ::unsetenv("TOVRA_FALHAR_CONTEXTO"); }
    contexto_falho(const contexto_falho&) = delete;
    contexto_falho& operator=(const contexto_falho&) = delete;
};

documento_fiscal nfce(std::uint32_t numero, erfb::tipo_emissao tipo = erfb::tipo_emissao::normal) {
    auto nota = amostras::nota(erfb::modelo::nfce, numero);
    if (tipo == erfb::tipo_emissao::contingencia_offline_nfce) {
        nota.ide.tipo_emissao = tipo;
        nota.ide.data_contingencia = nota.ide.data_emissao;
        nota.ide.justificativa_contingencia = "SEM CONEXAO COM A INTERNET NO MOMENTO";
    }
    core::result::stack stack;
    auto d = documento_fiscal::from_nota_fiscal(nota, erfb::nfe::versao::v4_00, stack);
    EXPECT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    return d;
}

void espera_falha_de_resumo(const core::result::stack& stack, const std::string& de) {
    ASSERT_TRUE(stack.has_failed());
    EXPECT_TRUE(stack.get_category() == sd::sefaz_data_result_category::instance()) << amostras::descrever(stack);
    EXPECT_EQ(stack.get_value(), 7) << amostras::descrever(stack);
    EXPECT_EQ(stack.get_message(), std::string("Não foi possível calcular o resumo SHA-1"));
    const char* detalhe = stack.begin()->get_argument_value("detalhe");
    EXPECT_EQ(detalhe ? detalhe : "", de);
}

// The hash of an online QR code (over the CSC): no QR code with whatever
// the output buffer held, and the same document gets its true one later.
TEST(resumo, qrcode_sem_hash_nao_entra_no_documento) {
    auto d = nfce(1);
    const std::string antes = amostras::texto(d.get_xml());
    {
        resumo_falho falho(kCsc);
        core::result::stack stack;
        d.gerar_qrcode(std::string("000001"), std::string(kCsc), stack);
        ASSERT_NO_FATAL_FAILURE(espera_falha_de_resumo(stack, "QR code"));
    }
    EXPECT_FALSE(d.get_qrcode_value());
    EXPECT_EQ(amostras::texto(d.get_xml()), antes);

    core::result::stack stack;
    d.gerar_qrcode(std::string("000001"), std::string(kCsc), stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    ASSERT_TRUE(d.get_qrcode_value());
    EXPECT_NE(d.get_qrcode_value()->find("|2|2|1|"), std::string::npos) << *d.get_qrcode_value();
}

// The offline QR code carries infNFe's digest, the signature digests
// infNFe: a digest OpenSSL refuses is said as such, not as a document
// libxml2 cannot canonicalise, and nothing is written.
TEST(resumo, digest_do_infnfe_recusado) {
    auto offline = nfce(2, erfb::tipo_emissao::contingencia_offline_nfce);
    auto online = nfce(3);
    const std::string antes_offline = amostras::texto(offline.get_xml());
    const std::string antes_online = amostras::texto(online.get_xml());
    const auto certificado = amostras::certificado();  // the test PKI is made by programs that inherit the variable
    resumo_falho falho(kNoInfNFe);
    struct caso {
        const char* nome;
        std::function<void(core::result::stack&)> passo;
    } casos[] = {
        {"QR code offline",
         [&](core::result::stack& s) { offline.gerar_qrcode(std::string("2"), std::string(kCsc), s); }},
        {"digest value", [&](core::result::stack& s) { offline.calcular_digest_value(s); }},
        {"assinatura", [&](core::result::stack& s) { online.assinar(certificado, s); }},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        core::result::stack stack;
        c.passo(stack);
        ASSERT_NO_FATAL_FAILURE(espera_falha_de_resumo(stack, "infNFe"));
    }
    EXPECT_FALSE(offline.get_qrcode_value());
    EXPECT_EQ(amostras::texto(offline.get_xml()), antes_offline);
    EXPECT_FALSE(online.is_assinado());
    EXPECT_EQ(amostras::texto(online.get_xml()), antes_online);
}

// A thread whose digest context OpenSSL did not make asks for it again at
// its next digest: the refusal fails that digest alone, not every digest
// the thread makes after it.
TEST(resumo, contexto_recusado_feito_de_novo_no_resumo_seguinte) {
    const auto d = nfce(4);
    core::result::stack stack;
    const std::string esperado = d.calcular_digest_value(stack);
    ASSERT_TRUE(stack.has_succedded()) << amostras::descrever(stack);
    core::result::stack primeira, segunda;
    std::string resumo;
    {
        contexto_falho falho;
        // A thread of its own: this one made its context in the tests before.
        std::thread([&] {
            d.calcular_digest_value(primeira);
            resumo = d.calcular_digest_value(segunda);
        }).join();
    }
    ASSERT_NO_FATAL_FAILURE(espera_falha_de_resumo(primeira, "infNFe"));
    EXPECT_TRUE(segunda.has_succedded()) << amostras::descrever(segunda);
    EXPECT_EQ(resumo, esperado);
}

}  // namespace
