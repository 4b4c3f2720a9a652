// Giving back to the system the memory that large work freed. glibc keeps
// what a thread's arena freed for later allocations of that arena, each
// arena at its peak: after a burst of large notes on many threads the
// daemon would hold hundreds of MB it no longer uses, for as long as it
// runs. So the work that handles many bytes is marked for its lifetime, and
// when the last such work under way ends, malloc_trim(0) gives back the free
// pages inside every arena, whichever thread freed them. Work that handled
// few bytes trims nothing: what the arenas keep for it is bounded by a few
// such requests per thread, and is used again by the next ones. malloc's
// thresholds are fixed when the program starts (memoria.cpp says which and
// why; bench/memoria measured them).
//
// TOVRA_MEMORIA=0 in the daemon's environment turns all of it off (glibc's
// own thresholds, nothing trimmed), and TOVRA_MEMORIA=trim keeps the trim
// with glibc's thresholds: to measure what each costs and gives back.
#pragma once

#include <cstddef>
#include <optional>

namespace tovra::app::memoria {

// A gRPC call whose request, or request and reply together, take this
// many bytes or more is large work (an NF-e of some 50 to 100 items), as
// is a process of the Brisel worker pool whose request and reply carry
// that many bytes of texts and blocks.
inline constexpr std::size_t kTrabalhoGrande = 64 * 1024;

// Large work under way, from its construction to its destruction. The
// thread that ends the last one under way gives the free memory back
// before it goes on, so a burst is trimmed at its end. Never two trims at
// once: large work that ends while a trim runs asks for one more, which the
// thread of the running trim makes once its own is done (one for all that
// asked meanwhile), unless large work is under way again by then, whose end
// trims.
class TrabalhoGrande {
public:
    TrabalhoGrande();
    ~TrabalhoGrande();
    TrabalhoGrande(const TrabalhoGrande&) = delete;
    TrabalhoGrande& operator=(const TrabalhoGrande&) = delete;
};

// The work of one request on this thread, from its construction to its
// destruction (nested ones count for the outer one). contar() adds the
// bytes the request handles; from kTrabalhoGrande on, it is large work
// under way until its destruction.
class Medicao {
public:
    Medicao();
    ~Medicao();
    Medicao(const Medicao&) = delete;
    Medicao& operator=(const Medicao&) = delete;

private:
    friend void contar(std::size_t bytes);
    Medicao* externa_;  // the one this is nested in, or none
    std::size_t bytes_ = 0;
    // Declared last, so destroyed first: the trim runs once the rest has gone.
    std::optional<TrabalhoGrande> grande_;
};

// Adds bytes to the request measured on this thread; nothing when none is.
void contar(std::size_t bytes);

}  // namespace tovra::app::memoria
