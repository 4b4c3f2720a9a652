// The print-service manager: the Brisel connections on which print services
// registered, and the thread that pushes them their companies' pending print
// and e-mail jobs.
//
// Each print service is pushed on its own: its next push starts an interval
// (10 s) after its last one ended, whatever the others' pushes do, so that a
// push not taken delays only its own print service. It has at most one push
// under way, and the pushes under way are at most one per registered print
// service; the one thread drives them all, and never waits on one.
//
// A push goes on as long as the print service takes it, and is given up
// once it stops (PushEmCurso: less than kTaxaMinimaPush bytes a second over
// a window of 30 s). So that a slow or stalled print service holds at most
// about a window's worth of its companies' jobs, which the others cannot
// have meanwhile, a push carries about what its link takes in a window:
// the first push on a connection at most kPrimeiroEnvio bytes; after a
// push taken that took longer than a window, what the link took in a
// window at the rate it showed; after one taken sooner that left jobs
// waiting for want of room, twice as much, within that rate; never more
// than kMaiorEnvio (6 MB, 10 minutes of a 10 KB/s link), so that a link
// that slows down holds no more than that. Those bytes bound what a push
// carries beyond the first job of each of its queues, which goes whatever
// its size (lote.h says what goes first). A push given up ends its
// connection, and what it showed with it.
//
// No transaction and no row lock is held while a push waits on the network.
// A push's jobs are taken from the queue a few at a time, each look
// finding them in the queue's index without locks, then, in a short
// transaction, locking their rows, reading their documents and marking
// those that go into the push as being pushed (enviado / enviou = 2), and
// only those (lote.h); once the print service has taken the push (its system
// acknowledged every byte of it) they are marked sent, by id, in another
// short transaction, and when the push was not taken they are pending
// again. A job that a writer re-armed (wrote pending) while its push was
// under way is not marked sent: it goes again in a later push. When the
// database cannot be reached the push goes out empty.
//
// registrar() is called from the I/O threads, executar() runs on the
// manager's thread, parar(), encerrar_ate() and the settings on the main
// thread.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tovra/core/cnpj.h>
#include <tovra/network/brisel/stream.h>

#include "app/brisel/printservicepush.h"

namespace TOVRA::Sql {
class Database;
}

namespace tovra::app {

class printer_manager {
public:
    // What a print service registered for.
    struct conexao {
        std::vector<tovra::core::cnpj> cnpjs;  // served in this order
        std::vector<QString> impressoras;      // printers it drives
        bool receberImpressoes = false;
        bool receberEmails = false;
    };

    enum estado_t : int { ocioso = 0, executando = 1, parando = 2 };

    static printer_manager& instance();

    printer_manager(const printer_manager&) = delete;
    printer_manager& operator=(const printer_manager&) = delete;

    // Keeps the connection for the pushes. Ignored unless running; a
    // connection already registered keeps its first registration.
    void registrar(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                   const std::vector<tovra::core::cnpj>& cnpjs, const std::vector<QString>& impressoras,
                   bool receberImpressoes, bool receberEmails);

    // The run loop; returns after parar(). A second runner logs "Já está em
    // execução" and returns at once.
    void executar();
    // Drops every registration: no push starts from now on, and the pushes
    // under way go on, each within its own bound and the one encerrar_ate()
    // sets; the run loop returns once they have all ended. Nothing when not
    // running.
    void parar();
    // A push under way when `limite` comes is cut: its connection is reset
    // (logged with the client and the bytes it took) and its jobs stay
    // pending. Called on the main thread at
    // the stop, with the deadline both front-ends have.
    void encerrar_ate(std::chrono::steady_clock::time_point limite) { limite_.definir(limite); }
    // Waits until the run loop is running; false when it is not within timeout.
    bool aguardar_execucao(std::chrono::milliseconds timeout);

    estado_t estado() const { return static_cast<estado_t>(estado_.load()); }
    std::size_t conexoes() const;

    // Settings (tests shorten them); they take effect at the next cycle.
    void set_intervalo(std::chrono::milliseconds intervalo) { intervalo_ms_.store(intervalo.count()); }
    // The window over which a push's progress is judged (30 s), which also
    // sizes the pushes.
    void set_espera_push(std::chrono::milliseconds espera) { espera_push_ms_.store(espera.count()); }
    // Largest payload of one push in bytes (the first job of a push needs
    // only to fit it); below the protocol's frame limit.
    void set_limite_push(std::size_t bytes) { limite_push_.store(bytes); }
    // Most jobs of each kind read from one company's queue for one push.
    void set_limite_coleta(std::size_t jobs) { limite_coleta_.store(jobs); }

private:
    printer_manager();
    ~printer_manager();

    using StreamPtr = std::shared_ptr<TOVRA::Network::Brisel::Stream>;
    struct servico;  // a registered print service as the run loop keeps it

    // The run loop's steps (its thread only). The registrations the table
    // gained and lost; the pushes under way looked at; the pushes due started.
    void acompanhar(std::vector<StreamPtr>& encerradas);
    void iniciar_devidos(std::vector<StreamPtr>& encerradas);
    // Starts the push of one print service from its companies' queues;
    // false when the connection must leave the table (it is gone).
    bool iniciar(servico& s);
    // What the push that ended leaves: the jobs marked sent or pending again,
    // the next push's size; false when the connection must leave the table.
    // `recebidos`: the bytes of it the client took, in `duracao`.
    bool concluir(servico& s, TOVRA::App::Brisel::ResultadoPush resultado, std::uint64_t recebidos,
                  std::chrono::steady_clock::duration duracao);
    // After a fault: the push, if any, is dropped and its jobs are pending again.
    void abandonar(servico& s);
    // The size of the next push, from what the push taken showed of the link.
    void dimensionar(servico& s, std::uint64_t recebidos, std::chrono::steady_clock::duration duracao);
    // When the run loop next has something to do.
    std::chrono::steady_clock::time_point proximo_passo() const;

    // Constant after construction: none. Settings are atomics.
    std::atomic<long long> intervalo_ms_{10000};
    std::atomic<long long> espera_push_ms_{30000};
    std::atomic<std::size_t> limite_push_;
    std::atomic<std::size_t> limite_coleta_;

    std::atomic<int> estado_{ocioso};
    TOVRA::App::Brisel::LimitePush limite_;  // the stop's deadline, once set

    // State below is protected by mutex_.
    mutable std::mutex mutex_;
    std::condition_variable acordar_;   // the run loop waits on it
    std::condition_variable iniciado_;  // aguardar_execucao waits on it
    std::unordered_map<StreamPtr, conexao> conexoes_;
    bool novas_ = false;  // a registration came since the run loop last looked

    // State below is the run loop's own.
    std::unordered_map<StreamPtr, std::unique_ptr<servico>> servicos_;
    // The ids of the jobs of the pushes under way: a job re-armed while its
    // push is under way does not go into a second push before it has ended.
    std::unordered_set<std::uint64_t> emails_em_envio_;
    std::unordered_set<std::uint64_t> impressoes_em_envio_;
};

}  // namespace tovra::app
