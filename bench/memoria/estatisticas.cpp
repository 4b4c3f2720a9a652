// jemalloc's own counters read inside the daemon of memoria_bench, when the
// bench asks: for measurement only, the daemon never loads it by itself.
// Loaded before everything else,
//
//   LD_PRELOAD=libtovra_bench_estatisticas.so TOVRA_BENCH_ESTATISTICAS=DIR tovra
//
// it makes the FIFO DIR/pedido and starts a thread of its own, with every
// signal blocked (the daemon's stop signals go to its main thread as
// before), that waits for a line "N" on it and answers with the file DIR/N,
// written under another name and renamed: a line "name value" per figure,
// read through mallctl (jemalloc's, found among the process's symbols) once
// the counters have been refreshed (epoch). The figures, all arenas merged:
//   stats.allocated, .active, .metadata, .resident, .mapped, .retained
//     (bytes), stats.arenas.4096.extent_avail (the extent records kept for
//     reuse), .base, .internal (bytes), .pdirty, .pmuzzy (pages);
//   extents.ndirty, .nmuzzy, .nretained: the unused extents of each kind,
//     summed over the size classes; slabs: the slabs of small blocks;
//     large: the large blocks in use (each one extent);
//   arena.<i>.extent_avail: the extent records each arena keeps for reuse.
// Unset, it does nothing; without jemalloc, each answer says so.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using mallctl_t = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
using nametomib_t = int (*)(const char*, std::size_t*, std::size_t*);
using bymib_t = int (*)(const std::size_t*, std::size_t, void*, std::size_t*, void*, std::size_t);

char g_pasta[512];

struct Jemalloc {
    mallctl_t mallctl = nullptr;
    nametomib_t nametomib = nullptr;
    bymib_t bymib = nullptr;
};

// A counter of size_t; 0 when jemalloc has none of that name.
std::size_t ler(const Jemalloc& je, const char* nome) {
    std::size_t valor = 0, tamanho = sizeof valor;
    return je.mallctl(nome, &valor, &tamanho, nullptr, 0) == 0 ? valor : 0;
}

// A per-class counter summed over its `classes` classes (0: until jemalloc
// has no more): `nome` names class 0, whose index is the fifth part of the
// name (stats.arenas.4096.<kind>.<j>.<what>). jemalloc 5.3 takes one bin
// and one large class past the last, so those two are bounded by their
// counts (arenas.nbins, arenas.nlextents).
std::size_t somar(const Jemalloc& je, const char* nome, unsigned classes) {
    std::size_t mib[8], partes = 8, soma = 0;
    if (je.nametomib(nome, mib, &partes) != 0 || partes < 6) return 0;
    for (std::size_t j = 0; classes == 0 || j < classes; ++j) {
        mib[4] = j;
        std::size_t valor = 0, tamanho = sizeof valor;
        if (je.bymib(mib, partes, &valor, &tamanho, nullptr, 0) != 0) break;
        soma += valor;
    }
    return soma;
}

unsigned contagem(const Jemalloc& je, const char* nome) {
    unsigned valor = 0;
    std::size_t tamanho = sizeof valor;
    return je.mallctl(nome, &valor, &tamanho, nullptr, 0) == 0 ? valor : 1;
}

void responder(const Jemalloc& je, const char* pedido) {
    char nome[600], temporario[620];
    std::snprintf(nome, sizeof nome, "%s/%s", g_pasta, pedido);
    std::snprintf(temporario, sizeof temporario, "%s.escrevendo", nome);
    std::FILE* f = std::fopen(temporario, "w");
    if (f == nullptr) return;
    if (je.mallctl == nullptr || je.nametomib == nullptr || je.bymib == nullptr) {
        std::fprintf(f, "error no mallctl in this process\n");
    } else {
        std::uint64_t epoca = 1;
        std::size_t tamanho = sizeof epoca;
        je.mallctl("epoch", &epoca, &tamanho, &epoca, sizeof epoca);
        static const char* const kContadores[] = {"stats.allocated",
                                                  "stats.active",
                                                  "stats.metadata",
                                                  "stats.resident",
                                                  "stats.mapped",
                                                  "stats.retained",
                                                  "stats.arenas.4096.extent_avail",
                                                  "stats.arenas.4096.base",
                                                  "stats.arenas.4096.internal",
                                                  "stats.arenas.4096.pdirty",
                                                  "stats.arenas.4096.pmuzzy"};
        for (const char* c : kContadores) std::fprintf(f, "%s %zu\n", c, ler(je, c));
        const unsigned bins = contagem(je, "arenas.nbins"), grandes = contagem(je, "arenas.nlextents");
        const struct {
            const char* nome;
            const char* contador;
            unsigned classes;
        } kSomas[] = {{"extents.ndirty", "stats.arenas.4096.extents.0.ndirty", 0},
                      {"extents.nmuzzy", "stats.arenas.4096.extents.0.nmuzzy", 0},
                      {"extents.nretained", "stats.arenas.4096.extents.0.nretained", 0},
                      {"slabs", "stats.arenas.4096.bins.0.curslabs", bins},
                      {"large", "stats.arenas.4096.lextents.0.curlextents", grandes}};
        for (const auto& s : kSomas) std::fprintf(f, "%s %zu\n", s.nome, somar(je, s.contador, s.classes));
        const unsigned arenas = contagem(je, "arenas.narenas");
        for (unsigned a = 0; a < arenas; ++a) {
            char nome[64];
            std::snprintf(nome, sizeof nome, "stats.arenas.%u.extent_avail", a);
            std::fprintf(f, "arena.%u.extent_avail %zu\n", a, ler(je, nome));
        }
    }
    std::fclose(f);
    std::rename(temporario, nome);
}

void* servir(void* fifo) {
    Jemalloc je;
    je.mallctl = reinterpret_cast<mallctl_t>(::dlsym(RTLD_DEFAULT, "mallctl"));
    je.nametomib = reinterpret_cast<nametomib_t>(::dlsym(RTLD_DEFAULT, "mallctlnametomib"));
    je.bymib = reinterpret_cast<bymib_t>(::dlsym(RTLD_DEFAULT, "mallctlbymib"));
    for (;;) {
        const int fd = ::open(static_cast<const char*>(fifo), O_RDONLY);  // waits for the bench
        if (fd < 0) return nullptr;
        char linha[64];
        std::size_t lido = 0;
        for (ssize_t n; lido < sizeof linha - 1 && (n = ::read(fd, linha + lido, sizeof linha - 1 - lido)) > 0;)
            lido += std::size_t(n);
        ::close(fd);
        linha[lido] = '\0';
        linha[std::strcspn(linha, "\n/")] = '\0';
        if (linha[0] != '\0') responder(je, linha);
    }
}

__attribute__((constructor)) void iniciar() {
    const char* pasta = std::getenv("TOVRA_BENCH_ESTATISTICAS");
    if (pasta == nullptr || std::strlen(pasta) >= sizeof g_pasta - 100) return;
    std::strcpy(g_pasta, pasta);
    static char fifo[sizeof g_pasta + 16];
    std::snprintf(fifo, sizeof fifo, "%s/pedido", g_pasta);
    if (::mkfifo(fifo, 0600) != 0) return;
    sigset_t todos, antes;
    sigfillset(&todos);
    pthread_sigmask(SIG_SETMASK, &todos, &antes);  // the thread inherits it
    pthread_t t;
    if (pthread_create(&t, nullptr, servir, fifo) == 0) pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

}  // namespace
