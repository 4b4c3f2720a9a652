#include "app/sigterm.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>

#include <lumo/core/v0/fatal.h>

#include "app/log.h"

namespace tovra::app {

namespace {

sigset_t sinais_de_parada() {
    sigset_t sinais;
    ::sigemptyset(&sinais);
    ::sigaddset(&sinais, SIGTERM);
    ::sigaddset(&sinais, SIGINT);
    return sinais;
}

// Written once, before the handler is installed; read by the handler.
sem_t* volatile sem_ptr = nullptr;
}  // namespace

void on_sigterm(int) {
    const int saved = errno;
    if (sem_ptr != nullptr) ::sem_post(sem_ptr);
    errno = saved;
}

bool install_sigterm_handler(sem_t* semaphore) {
    using lumo::log::v0::level;
    if (sem_ptr != nullptr) lumo::core::v0::show_message_and_exit("sem_ptr != nullptr\n", 1);
    if (::sem_init(semaphore, 0, 0) == -1) {
        log::write(log::categories::root, level::error, "::sem_init() failed with {0}", errno);
        return false;
    }
    sem_ptr = semaphore;
    struct sigaction action {};
    action.sa_handler = &on_sigterm;
    action.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR and goes on waiting
    if (::sigemptyset(&action.sa_mask) == -1) {
        log::write(log::categories::root, level::error, "::sigemptyset() failed with {0}", errno);
        return false;
    }
    // Ctrl-C in a terminal (SIGINT) stops the daemons as SIGTERM does. A
    // process started with SIGINT ignored (a shell script's background job)
    // keeps it ignored, as Unix programs do: the terminal's Ctrl-C is meant
    // for the foreground, and scripts/run passes it on as SIGTERM.
    struct sigaction atual {};
    if (::sigaction(SIGINT, nullptr, &atual) == -1) {
        log::write(log::categories::root, level::error, "::sigaction() failed with {0}", errno);
        return false;
    }
    for (const int sinal : {SIGTERM, SIGINT}) {
        if (sinal == SIGINT && atual.sa_handler == SIG_IGN) continue;
        if (::sigaction(sinal, &action, nullptr) == -1) {
            log::write(log::categories::root, level::error, "::sigaction() failed with {0}", errno);
            return false;
        }
    }
    return true;
}

void wait_sigterm(sem_t* semaphore) {
    while (::sem_wait(semaphore) == -1 && errno == EINTR) {
    }
}

void block_stop_signals() {
    const sigset_t sinais = sinais_de_parada();
    ::pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
}

bool stop_requested() {
    sigset_t pendentes;
    if (::sigpending(&pendentes) == -1) return false;
    if (::sigismember(&pendentes, SIGTERM) == 1) return true;
    // A blocked SIGINT stays pending even when ignored: a process started
    // with it ignored keeps ignoring it.
    struct sigaction atual {};
    return ::sigismember(&pendentes, SIGINT) == 1 && ::sigaction(SIGINT, nullptr, &atual) == 0 &&
           atual.sa_handler != SIG_IGN;
}

void accept_stop_signals() {
    const sigset_t sinais = sinais_de_parada();
    ::pthread_sigmask(SIG_UNBLOCK, &sinais, nullptr);
}

void unblock_stop_signals_in_child() {
    const sigset_t sinais = sinais_de_parada();
    ::sigprocmask(SIG_UNBLOCK, &sinais, nullptr);
}

}  // namespace tovra::app
