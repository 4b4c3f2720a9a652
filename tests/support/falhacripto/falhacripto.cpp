// Makes OpenSSL fail as it does while a provider loads in another thread,
// for the tests of what a program does with a digest it cannot compute and
// with a provider it cannot load. Loaded before everything else:
//
//   LD_PRELOAD=libtovra_falha_cripto.so TOVRA_FALHAR_RESUMO=texto program
//
// TOVRA_FALHAR_RESUMO: a digest of bytes that hold this text fails: SHA1()
// returns NULL and leaves its output as it was, EVP_DigestUpdate() returns 0.
// TOVRA_FALHAR_RESUMO_VEZES=n: only the first n such digests fail.
// TOVRA_FALHAR_CONTEXTO=n: on each thread, the first n calls of
// EVP_MD_CTX_new() made while it is set return NULL.
// TOVRA_FALHAR_PROVEDOR: OSSL_PROVIDER_load() of the provider of this name
// returns NULL.
// TOVRA_FALHAR_ASSINATURA (any value): EVP_PKEY_sign() returns 0, as when the
// provider cannot sign; TOVRA_FALHAR_ASSINATURA_VEZES=n: only the first n.
// Each failure writes a line on standard error. Unset or empty:
// nothing fails. The variables are read at every call, so a test in the
// process can set them for the calls it makes.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* variavel(const char* nome) {
    const char* valor = std::getenv(nome);
    return valor != nullptr && *valor != '\0' ? valor : nullptr;
}

// Whether this digest of the bytes fails, counting it when it does.
bool falhar(const void* dados, std::size_t tamanho) {
    static std::atomic<long> falhas{0};
    const char* texto = variavel("TOVRA_FALHAR_RESUMO");
    if (texto == nullptr || dados == nullptr) return false;
    const char* inicio = static_cast<const char*>(dados);
    const std::size_t n = std::strlen(texto);
    if (std::search(inicio, inicio + tamanho, texto, texto + n) == inicio + tamanho) return false;
    if (const char* vezes = variavel("TOVRA_FALHAR_RESUMO_VEZES"); vezes && falhas.fetch_add(1) >= std::atol(vezes))
        return false;
    std::fprintf(stderr, "falhacripto: o resumo de um texto com %s falhou\n", texto);
    return true;
}

// Whether this signature fails, counting it when it does.
bool falhar_assinatura() {
    static std::atomic<long> falhas{0};
    if (variavel("TOVRA_FALHAR_ASSINATURA") == nullptr) return false;
    if (const char* vezes = variavel("TOVRA_FALHAR_ASSINATURA_VEZES"); vezes && falhas.fetch_add(1) >= std::atol(vezes))
        return false;
    std::fprintf(stderr, "falhacripto: a assinatura falhou\n");
    return true;
}

template <typename Funcao>
Funcao real(const char* nome) {
    return reinterpret_cast<Funcao>(::dlsym(RTLD_NEXT, nome));
}

}  // namespace

extern "C" unsigned char* SHA1(const unsigned char* dados, std::size_t tamanho, unsigned char* resumo) {
    using sha1_t = unsigned char* (*)(const unsigned char*, std::size_t, unsigned char*);
    static const auto original = real<sha1_t>("SHA1");
    return falhar(dados, tamanho) ? nullptr : original(dados, tamanho, resumo);
}

extern "C" int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* dados, std::size_t tamanho) {
    using update_t = int (*)(EVP_MD_CTX*, const void*, std::size_t);
    static const auto original = real<update_t>("EVP_DigestUpdate");
    return falhar(dados, tamanho) ? 0 : original(ctx, dados, tamanho);
}

extern "C" EVP_MD_CTX* EVP_MD_CTX_new() {
    using new_t = EVP_MD_CTX* (*)();
    static const auto original = real<new_t>("EVP_MD_CTX_new");
    static thread_local long recusados = 0;
    if (const char* vezes = variavel("TOVRA_FALHAR_CONTEXTO"); vezes && recusados < std::atol(vezes)) {
        ++recusados;
        std::fprintf(stderr, "falhacripto: EVP_MD_CTX_new falhou\n");
        return nullptr;
    }
    return original();
}

extern "C" OSSL_PROVIDER* OSSL_PROVIDER_load(OSSL_LIB_CTX* contexto, const char* nome) {
    using load_t = OSSL_PROVIDER* (*)(OSSL_LIB_CTX*, const char*);
    static const auto original = real<load_t>("OSSL_PROVIDER_load");
    const char* recusado = variavel("TOVRA_FALHAR_PROVEDOR");
    if (recusado != nullptr && nome != nullptr && std::strcmp(recusado, nome) == 0) {
        std::fprintf(stderr, "falhacripto: o provedor %s não foi carregado\n", nome);
        return nullptr;
    }
    return original(contexto, nome);
}

extern "C" int EVP_PKEY_sign(EVP_PKEY_CTX* ctx, unsigned char* assinatura, std::size_t* tamanho,
                             const unsigned char* dados, std::size_t n) {
    using sign_t = int (*)(EVP_PKEY_CTX*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
    static const auto original = real<sign_t>("EVP_PKEY_sign");
    // A call that asks only the size (no output buffer) is answered as usual.
    if (assinatura != nullptr && falhar_assinatura()) return 0;
    return original(ctx, assinatura, tamanho, dados, n);
}
