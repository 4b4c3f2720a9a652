// The daemon's allocator (app/memoria.cpp): what the process that does the
// work calls of it.
#pragma once

namespace tovra::app::memoria {

// Runs jemalloc's background thread in this process when its options ask
// for it (they do, unless MALLOC_CONF turns it off). jemalloc starts it
// before main and turns it off in a child made by fork(), such as the
// process that stays once --daemon has detached: called from main once the
// process is the one that does the work, in every run mode, so that it
// gives memory back in each. A second call, or one in a process whose
// thread runs already, changes nothing. False when the thread was asked
// for and could not be started: memory freed then stays with the process.
bool devolver_memoria();

}  // namespace tovra::app::memoria
