// Watches a process's malloc_trim calls, for the tests of when the daemon
// gives memory back. Loaded before everything else:
//
//   LD_PRELOAD=libtovra_aparo.so program
//
// writes on standard error, for each call, "aparo: malloc_trim N começou,
// K em curso" (N counts the calls from 1, K the calls under way with it)
// and "aparo: malloc_trim N terminou". TOVRA_APARO_ESPERA_MS=M makes each
// call last M ms more; while the file named by TOVRA_APARO_BLOQUEIO exists,
// a call waits for it to go (at most kBloqueioMaximo), so that a test holds
// a trim under way for as long as it needs.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using malloc_trim_t = int (*)(size_t);

// Bounds a test that never removes its file: the call then goes on.
constexpr auto kBloqueioMaximo = std::chrono::seconds(120);

std::atomic<long> g_chamadas{0};
std::atomic<int> g_em_curso{0};

void escrever(const char* texto, int n) {
    if (n > 0) (void)!::write(2, texto, static_cast<size_t>(n));
}

}  // namespace

extern "C" int malloc_trim(size_t pad) {
    static const auto real = reinterpret_cast<malloc_trim_t>(::dlsym(RTLD_NEXT, "malloc_trim"));
    static const long espera_ms = [] {
        const char* texto = std::getenv("TOVRA_APARO_ESPERA_MS");
        return texto != nullptr ? std::strtol(texto, nullptr, 10) : 0L;
    }();
    static const char* const bloqueio = std::getenv("TOVRA_APARO_BLOQUEIO");
    const long n = ++g_chamadas;
    const int k = ++g_em_curso;
    char linha[96];
    escrever(linha, std::snprintf(linha, sizeof linha, "aparo: malloc_trim %ld começou, %d em curso\n", n, k));
    if (espera_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(espera_ms));
    const auto fim = std::chrono::steady_clock::now() + kBloqueioMaximo;
    while (bloqueio != nullptr && ::access(bloqueio, F_OK) == 0 && std::chrono::steady_clock::now() < fim)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int r = real != nullptr ? real(pad) : 0;
    --g_em_curso;
    escrever(linha, std::snprintf(linha, sizeof linha, "aparo: malloc_trim %ld terminou\n", n));
    return r;
}
