// fiscal_bench [segundos por medida] [rodadas] [trecho do nome]
//
// How close signing NF-e requests comes to the RSA private-key operation,
// which is its floor. Every round measures, one after the other on one
// thread: the RSA-2048/SHA-1 signature of a digest with the key prepared
// (the in-process limit), `openssl speed rsa2048` (OpenSSL's own figure),
// and each road below. Each road is printed as its rate and as a ratio to
// both limits of the same round, min/median/max over the rounds, so that a
// machine loaded by others moves the road and its limit together. Rates are
// per second of the thread's CPU time. With a piece of a road's name, only
// the roads whose name has it are run, beside the limit: for a profiler.
//
// Roads: signing alone (a built document signed again: the signature there
// is replaced) for a 5-item and a 50-item note, a cancellation event and a
// void; the note built alone; built and signed; and, when the tests are
// built, the same 5-item signing by xmlsec, the reference signer.
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>
#include <lumo/erp/v0/fiscal/nota_fiscal.h>

#ifdef TOVRA_BENCH_XMLSEC
#include <libxml/tree.h>

#include "support/xmlsec/assinatura.h"
#endif

namespace {

using namespace lumo::erp::v0;
namespace core = lumo::core::v0;
namespace req = erfb::nfe::sefaz_data::requisicao;

// A throw-away RSA-2048 key with a self-signed certificate, as PKCS#12 bytes.
core::byte_array gerar_pkcs12() {
    EVP_PKEY* chave = EVP_RSA_gen(2048);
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
    EVP_PKEY_free(chave);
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

// This thread's CPU time: on a machine others load too, a road and its limit
// are then measured alike (openssl speed counts CPU time as well).
double cpu() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename F>
double por_segundo(double segundos, F&& f) {
    double inicio = cpu(), agora = inicio;
    long n = 0;
    for (; agora - inicio < segundos; agora = cpu()) f(n++);
    return static_cast<double>(n) / (agora - inicio);
}

// Signatures per second of `openssl speed rsa2048`: its machine-readable
// "+R1:count:bits:seconds" line counts the signatures; 0 when it cannot be
// run.
double openssl_speed(int segundos) {
    std::string comando = "openssl speed -mr -seconds " + std::to_string(segundos) + " rsa2048 2>&1";
    FILE* p = popen(comando.c_str(), "r");
    if (!p) return 0;
    char linha[512];
    double taxa = 0;
    while (std::fgets(linha, sizeof linha, p)) {
        long n = 0;
        unsigned bits = 0;
        double tempo = 0;
        if (std::sscanf(linha, "+R1:%ld:%u:%lf", &n, &bits, &tempo) == 3 && bits == 2048 && tempo > 0)
            taxa = static_cast<double>(n) / tempo;
    }
    pclose(p);
    return taxa;
}

struct estrada {
    estrada(const char* n, std::function<void(long)> r) : nome(n), rodar(std::move(r)) {}
    const char* nome;
    std::function<void(long)> rodar;
    std::vector<double> taxas, razoes_rsa, razoes_speed;
};

struct resumo {
    double minimo, mediana, maximo;
};

resumo resumir(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    double mediana = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    return {v.front(), mediana, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
    double segundos = argc > 1 ? std::atof(argv[1]) : 0.5;
    int rodadas = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string filtro = argc > 3 ? argv[3] : "";
    if (segundos <= 0 || rodadas <= 0) {
        std::fprintf(stderr, "uso: fiscal_bench [segundos por medida] [rodadas] [trecho do nome]\n");
        return 2;
    }
    core::result::stack stack;
    auto certificado = lumo::cryptography::v0::pkcs12::from_byte_array(gerar_pkcs12(), "bench", stack);
    if (stack.has_failed()) {
        std::fprintf(stderr, "PKCS#12 não abriu\n");
        return 1;
    }

    // The limit: the private-key operation alone, its context prepared once.
    EVP_PKEY_CTX* rsa = EVP_PKEY_CTX_new(certificado.native_private_key(), nullptr);
    EVP_PKEY_sign_init(rsa);
    EVP_PKEY_CTX_set_signature_md(rsa, EVP_sha1());
    unsigned char resumo_sha1[20] = {1, 2, 3};
    unsigned char assinatura[512];

    core::result::stack s0;
    auto cinco = req::documento_fiscal::from_nota_fiscal(nota(1), erfb::nfe::versao::v4_00, s0);
    auto cinquenta = req::documento_fiscal::from_nota_fiscal(nota(2, 50), erfb::nfe::versao::v4_00, s0);
    auto canc = req::cancelamento::from_data("Cancelamento por erro de digitacao", 135260000000001ULL, s0);
    auto ev = req::evento::from_data(canc, cinco.get_chave_acesso(), erfb::ambiente::homologacao,
                                     core::datetime(core::date(12, 12, 2026), core::time(10, 0, 0, 0), -10800), s0);
    auto inut = req::inutilizacao::from_data(erfb::nfe::versao::v4_00, erfb::ambiente::homologacao,
                                             "Numeracao pulada por falha do sistema", estado::SP, erfb::modelo::nfe,
                                             26, 1, 10, 20, 11222333000181ULL, s0);
    if (s0.has_failed()) {
        std::fprintf(stderr, "os documentos do teste não foram gerados\n");
        return 1;
    }

    bool falhou = false;
    auto assinar = [&](auto& documento) {
        return [&, d = &documento](long) {
            core::result::stack s;
            d->assinar(certificado, s);
            falhou = falhou || s.has_failed();
        };
    };
    std::vector<estrada> estradas;
    estradas.emplace_back("assinar NF-e 5 itens", assinar(cinco));
    estradas.emplace_back("assinar NF-e 50 itens", assinar(cinquenta));
    estradas.emplace_back("assinar evento", assinar(ev));
    estradas.emplace_back("assinar inutilizacao", assinar(inut));
    estradas.emplace_back("gerar e assinar 5 itens", [&](long n) {
                            core::result::stack s;
                            auto d = req::documento_fiscal::from_nota_fiscal(
                                nota(static_cast<std::uint32_t>(n % 999999999 + 1)), erfb::nfe::versao::v4_00, s);
                            d.assinar(certificado, s);
                            falhou = falhou || s.has_failed();
                        });
    estradas.emplace_back("so gerar 5 itens", [&](long n) {
                            core::result::stack s;
                            req::documento_fiscal::from_nota_fiscal(nota(static_cast<std::uint32_t>(n % 999999999 + 1)),
                                                                   erfb::nfe::versao::v4_00, s);
                            falhou = falhou || s.has_failed();
                        });
#ifdef TOVRA_BENCH_XMLSEC
    estradas.emplace_back("xmlsec (referencia) 5 itens", [&](long) {
                            xmlNodePtr nfe = cinco.get_xml().native_handle();
                            std::string erro = tovra::test::assinar_com_xmlsec(
                                nfe->doc, nfe, certificado.native_private_key(),
                                certificado.get_certificate().native_handle());
                            falhou = falhou || !erro.empty();
                        });
#endif
    estradas.erase(std::remove_if(estradas.begin(), estradas.end(),
                                  [&](const estrada& e) { return std::string(e.nome).find(filtro) == std::string::npos; }),
                   estradas.end());

    std::vector<double> limites_rsa, limites_speed;
    for (int r = 0; r < rodadas; ++r) {
        double limite = por_segundo(segundos, [&](long) {
            std::size_t tamanho = sizeof assinatura;
            if (EVP_PKEY_sign(rsa, assinatura, &tamanho, resumo_sha1, sizeof resumo_sha1) != 1) falhou = true;
        });
        double speed = openssl_speed(1);
        limites_rsa.push_back(limite);
        if (speed > 0) limites_speed.push_back(speed);
        for (auto& e : estradas) {
            double taxa = por_segundo(segundos, e.rodar);
            e.taxas.push_back(taxa);
            e.razoes_rsa.push_back(taxa / limite);
            if (speed > 0) e.razoes_speed.push_back(taxa / speed);
        }
        std::fprintf(stderr, "rodada %d de %d\n", r + 1, rodadas);
    }
    EVP_PKEY_CTX_free(rsa);
    if (falhou) {
        std::fprintf(stderr, "um documento não foi gerado ou assinado\n");
        return 1;
    }

    auto linha = [](const char* nome, const resumo& t, const resumo& a, const resumo& b) {
        std::printf("%-30s %9.0f/s   %5.3f %5.3f %5.3f   %5.3f %5.3f %5.3f\n", nome, t.mediana, a.minimo, a.mediana,
                    a.maximo, b.minimo, b.mediana, b.maximo);
    };
    std::printf("%d rodadas de %.2f s de CPU por medida, uma thread\n", rodadas, segundos);
    std::printf("%-30s %11s   %-17s   %-17s\n", "", "mediana", "razão RSA", "razão openssl speed");
    std::printf("%-30s %11s   %-17s   %-17s\n", "", "", "mín   med   máx", "mín   med   máx");
    resumo rsa_taxas = resumir(limites_rsa), speed_taxas = resumir(limites_speed);
    std::printf("%-30s %9.0f/s   (mín %.0f, máx %.0f)\n", "RSA-2048 SHA-1 (no processo)", rsa_taxas.mediana,
                rsa_taxas.minimo, rsa_taxas.maximo);
    std::printf("%-30s %9.0f/s   (mín %.0f, máx %.0f)\n", "openssl speed rsa2048", speed_taxas.mediana,
                speed_taxas.minimo, speed_taxas.maximo);
    for (const auto& e : estradas) linha(e.nome, resumir(e.taxas), resumir(e.razoes_rsa), resumir(e.razoes_speed));
    std::printf("metas: assinar 5 itens 0.9, gerar e assinar 0.8, assinar 50 itens 0.6 (da razão RSA)\n");
    return 0;
}
