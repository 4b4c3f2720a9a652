#include "app/memoria.h"

#include <malloc.h>

#include <atomic>

namespace tovra::app::memoria {

namespace {

std::atomic<int> sobAndamento{0};  // large work constructed and not yet destroyed

// malloc's thresholds fixed at their documented defaults from the start of
// the process: a block of 128 KiB or more is mapped on its own and goes
// back to the system when freed, and an arena's free top of 128 KiB or more
// is given back at once. Left to itself, glibc raises both after the first
// large block is freed (up to 32 and 64 MiB), and then keeps the notes'
// large buffers inside the arenas and the arenas' tops, which malloc_trim
// does not reach on the arenas of other threads than the main one.
constexpr int kLimiar = 128 * 1024;
[[maybe_unused]] const bool limiaresFixos = ::mallopt(M_MMAP_THRESHOLD, kLimiar) == 1 &&
                                            ::mallopt(M_TRIM_THRESHOLD, kLimiar) == 1;

}  // namespace

TrabalhoGrande::TrabalhoGrande() { sobAndamento.fetch_add(1); }

TrabalhoGrande::~TrabalhoGrande() {
    // Work that begins meanwhile finds its pages given back and takes new
    // ones; its own end trims again.
    if (sobAndamento.fetch_sub(1) == 1) ::malloc_trim(0);
}

}  // namespace tovra::app::memoria
