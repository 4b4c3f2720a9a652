// The shutdown semaphore: SIGTERM and SIGINT post it, other signals that
// interrupt the wait do not end it, and the set-up runs once per process.
#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/sigterm.h"

namespace {

void nada(int) {}

void instalar_duas_vezes() {
    static sem_t primeiro;
    static sem_t segundo;
    tovra::app::install_sigterm_handler(&primeiro);
    tovra::app::install_sigterm_handler(&segundo);
}

TEST(SigtermDeathTest, TheSetUpRunsOncePerProcess) {
    EXPECT_EXIT(instalar_duas_vezes(), ::testing::ExitedWithCode(1), "sem_ptr != nullptr");
}

// Started with SIGINT ignored (a background job of a script): it stays
// ignored, and neither ends the process nor posts the semaphore.
void sigint_ignorado() {
    static sem_t semaforo;
    ::signal(SIGINT, SIG_IGN);
    if (!tovra::app::install_sigterm_handler(&semaforo)) std::_Exit(2);
    ::raise(SIGINT);
    std::_Exit(::sem_trywait(&semaforo) == -1 ? 0 : 3);
}

TEST(SigtermDeathTest, AnIgnoredSigintStaysIgnored) {
    EXPECT_EXIT(sigint_ignorado(), ::testing::ExitedWithCode(0), "");
}

// Blocked from the first instruction, a stop signal stays pending: it is a
// stop asked, and once the handler is installed and the signals accepted
// it posts the semaphore. A blocked SIGINT stays pending even when ignored:
// started so (a background job of a script), it is no stop.
void pendente(int sinal, bool sigint_ignorado, bool pedida) {
    tovra::app::block_stop_signals();
    if (sigint_ignorado) ::signal(SIGINT, SIG_IGN);
    if (tovra::app::stop_requested()) std::_Exit(2);
    ::raise(sinal);
    if (tovra::app::stop_requested() != pedida) std::_Exit(3);
    static sem_t semaforo;
    if (!tovra::app::install_sigterm_handler(&semaforo)) std::_Exit(4);
    tovra::app::accept_stop_signals();
    std::_Exit((::sem_trywait(&semaforo) == 0) == pedida ? 0 : 5);
}

TEST(SigtermDeathTest, AStopAskedWhileBlockedWaitsUntilAccepted) {
    EXPECT_EXIT(pendente(SIGTERM, false, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pendente(SIGINT, false, true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pendente(SIGINT, true, false), ::testing::ExitedWithCode(0), "");
}

TEST(Sigterm, OnlyTheStopSignalsEndTheWait) {
    static sem_t semaforo;
    ASSERT_TRUE(tovra::app::install_sigterm_handler(&semaforo));
    // Another signal with a handler interrupts sem_wait (EINTR).
    struct sigaction acao {};
    acao.sa_handler = &nada;
    sigemptyset(&acao.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &acao, nullptr), 0);

    std::atomic<bool> terminou{false};
    std::thread espera([&] {
        tovra::app::wait_sigterm(&semaforo);
        terminou = true;
    });
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::pthread_kill(espera.native_handle(), SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(terminou.load());

    ::kill(::getpid(), SIGTERM);
    espera.join();
    EXPECT_TRUE(terminou.load());
    // A second SIGTERM only posts again.
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(::sem_trywait(&semaforo), 0);
    // Ctrl-C in a terminal (SIGINT) posts as SIGTERM does, instead of ending
    // the process where it stands.
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(::sem_trywait(&semaforo), 0);
}

}  // namespace
