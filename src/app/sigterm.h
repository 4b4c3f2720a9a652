// The shutdown signals of both daemons: SIGTERM, or SIGINT (Ctrl-C), posts
// one process-wide semaphore on which the run routine sleeps.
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

}  // namespace tovra::app
