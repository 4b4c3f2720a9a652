// Giving back to the system the memory that large work freed. glibc keeps
// what a thread's arena freed for later allocations of that arena, each
// arena at its peak: after a burst of large notes on many threads the
// daemon would hold hundreds of MB it no longer uses, for as long as it
// runs. So malloc's thresholds are fixed at 128 KiB from the start (a block
// that large is mapped on its own and unmapped when freed; a free arena top
// that large goes back at once), the work that can take much memory is
// marked for its lifetime, and when the last such work under way ends,
// malloc_trim(0) gives back the free pages inside every arena. What stays
// is what the threads keep in use. Any thread may mark work.
#pragma once

#include <cstddef>

namespace tovra::app::memoria {

// A gRPC call whose request, or request and reply together, take this
// many bytes or more is large work (an NF-e of some 50 to 100 items), as
// is every process of the Brisel worker pool. Below it, what the arenas
// keep is bounded by a few such requests per thread, and it is used again
// by the next ones.
inline constexpr std::size_t kTrabalhoGrande = 64 * 1024;

// Large work under way, from its construction to its destruction. The
// thread that ends the last one under way gives the free memory back
// before it goes on: a burst is trimmed once, at its end (a trim walks
// every arena; up to some hundreds of milliseconds on a busy machine).
class TrabalhoGrande {
public:
    TrabalhoGrande();
    ~TrabalhoGrande();
    TrabalhoGrande(const TrabalhoGrande&) = delete;
    TrabalhoGrande& operator=(const TrabalhoGrande&) = delete;
};

}  // namespace tovra::app::memoria
