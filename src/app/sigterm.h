// The shutdown signals of both daemons: SIGTERM, or SIGINT (Ctrl-C), posts
// one process-wide semaphore on which the run routine sleeps. From the first
// instruction of main both signals are blocked, so that every thread started
// after inherits the block: a stop asked during start-up stays pending (seen
// by stop_requested between the steps), and once start-up is done the main
// thread alone unblocks them and takes the stop through the semaphore.
#pragma once

#include <semaphore.h>

namespace tovra::app {

// Initialises the semaphore (value 0, private to the process) and installs
// the handler of SIGTERM and SIGINT that posts it (SIGINT stays ignored when
// the process was started with it ignored). Runs once per process: a second
// call ends the process with "sem_ptr != nullptr". False, with the reason logged
// on "tovra", when the semaphore or the handler cannot be set up.
bool install_sigterm_handler(sem_t* semaphore);

// The SIGTERM and SIGINT handler: posts the semaphore and does nothing else.
void on_sigterm(int);

// Waits on the semaphore until it is posted, ignoring interruptions by
// other signals (EINTR). Returns when posted or on any other error.
void wait_sigterm(sem_t* semaphore);

// Blocks SIGTERM and SIGINT in the calling thread; the first instruction of
// main, before any thread exists.
void block_stop_signals();

// Whether SIGTERM, or SIGINT when it is not ignored, is pending: a stop asked
// while the signals are blocked.
bool stop_requested();

// Unblocks SIGTERM and SIGINT in the calling thread, the main thread once
// start-up is done: a stop asked meanwhile is delivered at once (the handler,
// installed by then, posts the semaphore).
void accept_stop_signals();

// Unblocks SIGTERM and SIGINT in a child process between its fork and its
// exec, so that the program it runs does not inherit the daemon's block.
// Async-signal-safe.
void unblock_stop_signals_in_child();

}  // namespace tovra::app
