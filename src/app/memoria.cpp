#include "app/memoria.h"

#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/log.h"

namespace tovra::app::memoria {

namespace {

namespace categories = tovra::app::log::categories;
using lumo::log::v0::level;

// TOVRA_MEMORIA: "0" turns the means off, "trim" keeps the trim alone and
// leaves the thresholds to glibc (or to GLIBC_TUNABLES), to measure them.
enum class Modo { todos, soTrim, nenhum };
Modo modo() {
    const char* texto = std::getenv("TOVRA_MEMORIA");
    if (texto != nullptr && std::strcmp(texto, "0") == 0) return Modo::nenhum;
    if (texto != nullptr && std::strcmp(texto, "trim") == 0) return Modo::soTrim;
    return Modo::todos;
}
const Modo kModo = modo();
const bool kAtiva = kModo != Modo::nenhum;

// malloc's thresholds, fixed from the start of the process. Left to glibc,
// the trim threshold rises with the largest block freed, up to 64 MiB, and
// the free top of each thread's arena up to that size stays resident, out of
// malloc_trim's reach (it trims the top of the main arena only): some 100 MiB
// more after a burst of dense notes (bench/memoria). At 1 MiB, a top that
// large goes back when freed; at 128 KiB the tops went back and came again
// so often that a large note cost 1.2 to 1.3 times its CPU, and at 4 MiB the
// tops kept 20 to 45 MiB more. Fixing one threshold ends glibc's adjustment
// of both, so the mapping threshold is fixed too, at the most glibc would
// raise it to (32 MiB): the notes' large buffers come from the arenas, and
// the free ones among them go back with the trim. Both at 128 KiB, every
// block of 128 KiB or more was mapped, unmapped and faulted in again, at up
// to 1.9 times the CPU of a large note.
constexpr int kLimiarTopo = 1024 * 1024;
constexpr int kLimiarMapa = 32 * 1024 * 1024;
[[maybe_unused]] const bool limiaresFixos = kModo == Modo::todos && ::mallopt(M_MMAP_THRESHOLD, kLimiarMapa) == 1 &&
                                            ::mallopt(M_TRIM_THRESHOLD, kLimiarTopo) == 1;

std::atomic<int> sobAndamento{0};   // large work constructed and not yet destroyed
std::atomic<long> terminados{0};    // large work destroyed, for the log
std::atomic<bool> pedido{false};    // a trim asked for and not yet begun
std::atomic<bool> aparando{false};  // a thread is in malloc_trim

thread_local Medicao* atual = nullptr;  // the outermost request measured on this thread

double milissegundos(clockid_t relogio) {
    timespec t{};
    ::clock_gettime(relogio, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One trim, timed on the log (debug, tovra.memoria).
void aparar() {
    const long apos = terminados.load();
    const double inicio = milissegundos(CLOCK_MONOTONIC), cpu = milissegundos(CLOCK_THREAD_CPUTIME_ID);
    ::malloc_trim(0);
    if (!categories::memoria.enabled(level::debug)) return;
    const double duracao = milissegundos(CLOCK_MONOTONIC) - inicio;
    const double duracaoCpu = milissegundos(CLOCK_THREAD_CPUTIME_ID) - cpu;
    const struct mallinfo2 m = ::mallinfo2();
    char texto[128];
    std::snprintf(texto, sizeof texto, "%.1f ms (%.1f ms de CPU) após %ld trabalhos grandes; em uso: %.1f MiB", duracao,
                  duracaoCpu, apos, double(m.uordblks + m.hblkhd) / 1048576.0);
    tovra::app::log::write(categories::memoria, level::debug, "Memória livre devolvida ao sistema em {0}", texto);
}

// Trims unless a trim runs: then the thread in it trims once more after
// its own, for every thread that asked meanwhile. A thread that leaves
// aparando has read pedido after it did; one that sets pedido reads
// aparando after it did: one of the two sees the other and trims.
void pedirTrim() {
    pedido.store(true);
    while (pedido.load() && sobAndamento.load() == 0 && !aparando.exchange(true)) {
        pedido.store(false);
        aparar();
        aparando.store(false);
    }
}

}  // namespace

TrabalhoGrande::TrabalhoGrande() { sobAndamento.fetch_add(1); }

TrabalhoGrande::~TrabalhoGrande() {
    // Work that begins meanwhile finds its pages given back and takes new
    // ones; its own end trims again.
    terminados.fetch_add(1);
    if (sobAndamento.fetch_sub(1) == 1 && kAtiva) pedirTrim();
}

Medicao::Medicao() : externa_(atual) {
    if (externa_ == nullptr) atual = this;
}

Medicao::~Medicao() {
    if (atual == this) atual = nullptr;
}

void contar(std::size_t bytes) {
    Medicao* m = atual;
    if (m == nullptr) return;
    m->bytes_ += bytes;
    if (m->bytes_ >= kTrabalhoGrande && !m->grande_) m->grande_.emplace();
}

}  // namespace tovra::app::memoria
