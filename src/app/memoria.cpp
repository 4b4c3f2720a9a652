// How the daemon gives back to the system the memory its work freed: its
// allocator, jemalloc, linked into this executable alone (src/CMakeLists.txt;
// the libraries and the tests keep glibc's malloc). Freed pages stay in
// their arena for reuse, and a background thread of jemalloc's gives back
// those left unused, over the 30 s after they were freed, whichever thread
// freed them, while the daemon's threads go on: work that repeats finds its
// pages still there, and an idle daemon is back near its start within
// about half a minute. Why this means and these options, what stays and
// what it costs: docs/architecture.md, "Memory given back"; the figures
// come from bench/memoria.
//
// jemalloc reads these options at its start, before main, then those of
// MALLOC_CONF in the environment over them, e.g. to measure the daemon
// without giving anything back:
//   MALLOC_CONF=background_thread:false,dirty_decay_ms:-1,muzzy_decay_ms:-1
// with jemalloc's own slab sizes after them (bench/memoria's mode "off"
// spells them out; see slab_sizes below).
// background_thread: one thread of jemalloc's purges every arena on its own
//   schedule (max_background_threads:1), so that idle threads' arenas are
//   purged too, and no request pays for it;
// dirty_decay_ms: how long freed pages stay for reuse before they are
//   given back (gradually over that time, jemalloc's decay curve); at 5 s a
//   burst of dense notes right after another found a good part of its
//   pages gone, and one client's requests in sequence on different workers
//   found theirs gone between its visits;
// muzzy_decay_ms:0: given back at once (MADV_DONTNEED), not first marked
//   lazily free (MADV_FREE), which the kernel takes back only under memory
//   pressure and which still counts in the RSS.
// percpu_arena:percpu: one arena per core, a thread allocating from that of
//   the core it runs on. With jemalloc's default, 4 arenas per core each
//   bound to a thread for its life, a request taken by a thread whose arena
//   had given its pages back faulted them in again though other arenas
//   held free pages (one client's requests in sequence on different
//   workers, ten dense notes at once), and more stayed idle; with 2 arenas
//   for all, those ten shared two arenas' locks and cost the most.
// slab_sizes:1-4096:16: the small blocks of up to 4 KiB come from slabs of
//   16 pages (64 KiB; fewer where 512 blocks fill less) instead of one to
//   seven. jemalloc keeps a record (an extent) of every slab and, once the
//   slab is freed, keeps the record in its arena for reuse, never giving its
//   memory back: each arena holds records for the most it ever held at once.
//   Ten dense notes at once left 520,000 to 550,000 records; spread over the
//   arenas differently at each burst, they grew with every arena's new most,
//   to 830,000 to 890,000 after 20 such bursts (metadata 116 to 125 MiB),
//   the idle RSS with them, from 115-121 to 159-169 MiB. With slabs 16 times
//   as large a burst takes a tenth as many and the idle level landed at 82
//   to 94 MiB at load average 0.1 to 8.1, and higher under more load (99 to
//   111 MiB in two of three runs at 7 to 19; docs/architecture.md). Never
//   purging, though, the pages of such slabs were seldom taken again
//   (12.5 GiB held after bench/memoria's roads), hence the baseline's own
//   sizes above.
// What each option costs against jemalloc never purging (the MALLOC_CONF
// above), and the settings tried beside them: the docs, as above.
#include "app/memoria.h"

#include <cstddef>

#include <jemalloc/jemalloc.h>

// Declared by jemalloc's header; read by jemalloc at its start.
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:30000,muzzy_decay_ms:0,percpu_arena:percpu,"
    "slab_sizes:1-4096:16";

namespace tovra::app::memoria {

bool devolver_memoria() {
    // The options as jemalloc read them (these, then MALLOC_CONF's): the
    // thread runs in this process exactly when they ask for it.
    bool pedido = false;
    std::size_t tamanho = sizeof pedido;
    if (mallctl("opt.background_thread", &pedido, &tamanho, nullptr, 0) != 0 || !pedido) return true;
    return mallctl("background_thread", nullptr, nullptr, &pedido, sizeof pedido) == 0;
}

}  // namespace tovra::app::memoria
