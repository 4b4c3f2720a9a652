// fiscal_bench [segundos]
//
// Builds an NF-e from a structured note and signs it (XMLDSig, RSA-SHA1),
// as fast as one thread can, and measures OpenSSL signing RSA-2048/SHA-1
// with the same key (as the PKCS#12 container holds it) over a
// SignedInfo-sized buffer in the same run. Prints both rates and
// their ratio: the share of the raw signing rate that the whole document
// road keeps (the aim is at least 0.7). Building alone and signing alone
// are printed too, to show where the rest of the time goes.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
using relogio = std::chrono::steady_clock;

// A throw-away RSA-2048 key with a self-signed certificate, as PKCS#12 bytes.
core::byte_array gerar_pkcs12(EVP_PKEY*& chave) {
    chave = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, chave);
    X509_NAME* nome = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("EMPRESA BENCH LTDA:11222333000181"), -1, -1, 0);
    X509_set_issuer_name(cert, nome);
    X509_sign(cert, chave, EVP_sha256());
    PKCS12* p12 = PKCS12_create("bench", "bench", chave, cert, nullptr, 0, 0, 0, 0, 0);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    core::byte_array bytes(der, static_cast<std::size_t>(n));
    OPENSSL_free(der);
    PKCS12_free(p12);
    X509_free(cert);
    return bytes;
}

fiscal::nota_fiscal nota(std::uint32_t numero, int itens = 5) {
    fiscal::nota_fiscal n;
    n.ide.uf = estado::SP;
    n.ide.codigo_numerico = 10203040;
    n.ide.numero = numero;
    n.ide.data_emissao = core::datetime(core::date(12, 12, 2026), core::time(9, 0, 0, 0), -10800);
    n.ide.municipio_fato_gerador = 3550308;
    n.emissor.cnpj = "11222333000181";
    n.emissor.razao_social = "EMPRESA BENCH LTDA";
    n.emissor.endereco_emitente = {"RUA A", "1", "", "CENTRO", 3550308, "SAO PAULO", "SP", "01001000", ""};
    n.emissor.ie = "111111111111";
    for (int i = 0; i < itens; ++i) {
        fiscal::item it;
        it.prod = {std::to_string(i + 1), "SEM GTIN", "PRODUTO " + std::to_string(i + 1), "96081000", "", 5102, "UN",
                   10000, 10000000000, 100, 0, 0, 0, 0};
        it.imposto_icms.csosn = "102";
        n.itens.push_back(it);
    }
    n.pagamentos = {{"01", 500, {}}};
    return n;
}

template <typename F>
double por_segundo(double segundos, F&& f) {
    auto fim = relogio::now() + std::chrono::duration<double>(segundos);
    long n = 0;
    auto inicio = relogio::now();
    while (relogio::now() < fim) {
        f(n);
        ++n;
    }
    return n / std::chrono::duration<double>(relogio::now() - inicio).count();
}

}  // namespace

int main(int argc, char** argv) {
    double segundos = argc > 1 ? std::atof(argv[1]) : 3.0;
    EVP_PKEY* chave = nullptr;
    core::byte_array bytes = gerar_pkcs12(chave);
    core::result::stack stack;
    auto certificado = lumo::cryptography::v0::pkcs12::from_byte_array(bytes, "bench", stack);
    if (stack.has_failed()) {
        std::fprintf(stderr, "PKCS#12 não abriu\n");
        return 1;
    }

    std::string signed_info(560, 'x');  // about the size of a canonical SignedInfo
    unsigned char assinatura[512];
    double rsa = por_segundo(segundos, [&](long) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t tamanho = sizeof assinatura;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, certificado.native_private_key());
        EVP_DigestSign(ctx, assinatura, &tamanho, reinterpret_cast<const unsigned char*>(signed_info.data()),
                       signed_info.size());
        EVP_MD_CTX_free(ctx);
    });

    bool falhou = false;
    double documentos = por_segundo(segundos, [&](long n) {
        core::result::stack s;
        auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            nota(static_cast<std::uint32_t>(n % 999999999 + 1)), erfb::nfe::versao::v4_00, s);
        d.assinar(certificado, s);
        falhou = falhou || s.has_failed();
    });
    // The two halves of the road apart: building only, and signing a built
    // document again (the signature already there is replaced); and the
    // signing of a document of 50 items, which shows the part of the cost
    // that grows with the document.
    core::result::stack s0;
    auto cinco = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(nota(1), erfb::nfe::versao::v4_00, s0);
    auto cinquenta =
        erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(nota(2, 50), erfb::nfe::versao::v4_00, s0);
    falhou = falhou || s0.has_failed();
    double construidos = por_segundo(segundos / 2, [&](long n) {
        core::result::stack s;
        erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            nota(static_cast<std::uint32_t>(n % 999999999 + 1)), erfb::nfe::versao::v4_00, s);
    });
    auto so_assinar = [&](erfb::nfe::sefaz_data::requisicao::documento_fiscal& d) {
        return por_segundo(segundos / 2, [&](long) {
            core::result::stack s;
            d.assinar(certificado, s);
            falhou = falhou || s.has_failed();
        });
    };
    double assinados = so_assinar(cinco);
    double assinados_50 = so_assinar(cinquenta);
    if (falhou) {
        std::fprintf(stderr, "um documento não foi gerado ou assinado\n");
        return 1;
    }
    std::printf("openssl RSA-2048/SHA-1 (baseline):  %10.1f assinaturas/s\n", rsa);
    std::printf("NF-e só gerada (5 itens):           %10.1f documentos/s\n", construidos);
    std::printf("NF-e só assinada (5 itens):         %10.1f documentos/s\n", assinados);
    std::printf("NF-e só assinada (50 itens):        %10.1f documentos/s\n", assinados_50);
    std::printf("NF-e gerada e assinada (5 itens):   %10.1f documentos/s\n", documentos);
    std::printf("razão documentos/baseline:          %10.3f (meta >= 0.7)\n", documentos / rsa);
    EVP_PKEY_free(chave);
    return 0;
}
