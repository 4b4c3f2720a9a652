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
// No transaction and no row lock is held while a push waits on the network.
// A push's jobs are taken from the queue in a short transaction of their
// own, marked as being pushed (enviado / enviou = 2), and the documents read
// after that; once the print service has taken the push (its system
// acknowledged every byte of it) they are marked sent, by id, in another
// short transaction, and when the push was not taken they are pending again.
// A job that a writer re-armed (wrote pending) while its push was under way
// is not marked sent: it goes again in a later push. Jobs that were taken
// from the queue but did not go into the push (a fault half-way, or no room
// left in the message) are pending again at once. A push takes at most a
// bounded number of each company's jobs of each kind (lowest priority number
// first, then the oldest), and after a push given up at its bound, the next
// pushes to that print service carry at most half its bytes, so that a long
// queue drains over several cycles on a slow link too. A job that does not
// fit that size waits, and the jobs behind it that fit go; when none fits,
// the first that did not goes alone. A job that alone was not taken within
// the bound is kept out of that print service's pushes: it stays pending
// for the others, and goes to this one again alone, once nothing else waits
// for it, at most every kCiclosNovaTentativa intervals. When the database
// cannot be reached the push goes out empty.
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
    void set_espera_push(std::chrono::milliseconds espera) { espera_push_ms_.store(espera.count()); }
    // Largest payload of one push in bytes; below the protocol's frame limit.
    void set_limite_push(std::size_t bytes) { limite_push_.store(bytes); }
    // Most jobs of each kind taken from one company's queue in one cycle.
    void set_limite_coleta(std::size_t jobs) { limite_coleta_.store(jobs); }

private:
    printer_manager();
    ~printer_manager();

    using StreamPtr = std::shared_ptr<TOVRA::Network::Brisel::Stream>;
    using Mensagem = TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido;
    struct servico;  // a registered print service as the run loop keeps it

    // A print service whose push was given up at its bound, known by its
    // address and registration across its connections.
    struct reducao {
        std::size_t bytes = SIZE_MAX;  // most bytes of its pushes; SIZE_MAX: whole pushes
        // The jobs its link did not take alone within the bound, by id: kept
        // out of its pushes but one alone, once nothing else waits for it
        // and `nova_tentativa` has come. At most kMaxGrandes.
        std::unordered_set<std::uint64_t> emails, impressoes;
        std::chrono::steady_clock::time_point nova_tentativa;
    };

    // The run loop's steps (its thread only). The registrations the table
    // gained and lost; the pushes under way looked at; the pushes due started.
    void acompanhar(std::vector<StreamPtr>& encerradas);
    void iniciar_devidos(std::vector<StreamPtr>& encerradas);
    // Starts the push of one print service; false when the connection must
    // leave the table (it is gone).
    bool iniciar(servico& s);
    // The push of one print service from its companies' queues, within its
    // reduced size when it has one (the header's first comment says how).
    Mensagem montar(TOVRA::Sql::Database& db, servico& s);
    // What the push that ended leaves: the jobs marked sent or pending again,
    // the next push's size; false when the connection must leave the table.
    // `recebidos`: the bytes of it the client took.
    bool concluir(servico& s, TOVRA::App::Brisel::ResultadoPush resultado, std::uint64_t recebidos);
    // After a fault: the push, if any, is dropped and its jobs are pending again.
    void abandonar(servico& s);
    // What a push taken or given up at its bound leaves for the next ones to
    // the same print service: their size, and the jobs kept out of them.
    void tomado(const servico& s, const std::vector<std::uint64_t>& emails,
                const std::vector<std::uint64_t>& impressoes);
    void reduzir(const servico& s, const std::vector<std::uint64_t>& emails,
                 const std::vector<std::uint64_t>& impressoes);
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
    // The print services whose push was given up at their bound, by address
    // and registration; at most kMaxReduzidos.
    std::unordered_map<std::string, reducao> reduzidos_;
};

}  // namespace tovra::app
