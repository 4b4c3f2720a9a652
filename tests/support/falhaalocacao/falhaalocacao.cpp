// Makes the first allocation through operator new of at least a chosen
// number of bytes throw std::bad_alloc, as one does when memory runs out,
// for the tests of what a program does when a large piece of its work
// cannot get its memory. Loaded before everything else:
//
//   LD_PRELOAD=libtovra_falha_alocacao.so TOVRA_FALHAR_ALOCACAO=BYTES program
//
// Only the first such allocation fails; every other one, and every
// allocation of the process's malloc, goes on as usual. Unset, empty or 0:
// nothing fails. With TOVRA_FALHAR_ALOCACAO_THREAD=NAME only the allocations
// of a thread of that name count: the first of its own fails, whatever the
// other threads allocate before it.
#include <sys/prctl.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::size_t limite() {
    static const std::size_t bytes = [] {
        const char* texto = std::getenv("TOVRA_FALHAR_ALOCACAO");
        return texto != nullptr ? std::size_t(std::strtoull(texto, nullptr, 10)) : std::size_t(0);
    }();
    return bytes;
}

// The thread whose allocations count; "" for any.
const char* thread_alvo() {
    static const char* nome = [] {
        const char* texto = std::getenv("TOVRA_FALHAR_ALOCACAO_THREAD");
        return texto != nullptr ? texto : "";
    }();
    return nome;
}

bool nesta_thread() {
    if (*thread_alvo() == '\0') return true;
    char atual[16] = {};
    return ::prctl(PR_GET_NAME, atual, 0, 0, 0) == 0 && std::strncmp(atual, thread_alvo(), sizeof atual - 1) == 0;
}

std::atomic<bool> falhou{false};

void* alocar(std::size_t n) {
    if (limite() != 0 && n >= limite() && nesta_thread() && !falhou.exchange(true)) throw std::bad_alloc();
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return alocar(n); }
void* operator new[](std::size_t n) { return alocar(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
