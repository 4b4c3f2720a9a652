// The print-service manager: the Brisel connections on which print services
// registered, and the thread that pushes them their companies' pending print
// and e-mail jobs every 10 seconds.
//
// Each cycle serves the connections one after another. A connection's jobs
// are collected, marked as sent and pushed inside one transaction on the
// manager thread's own database connection; the transaction commits when
// the print service has taken the push (its system acknowledged every byte
// of it) and rolls back otherwise, so that no job is lost. Jobs that were
// collected but did not go into the push (a fault half-way, or no room left
// in the message) are pending again. A cycle takes at most a bounded
// number of each company's jobs of each kind (lowest priority number first,
// then the oldest), so that a long queue drains over several cycles. When
// the database cannot be reached the push goes out empty.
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
#include <unordered_map>
#include <vector>

#include <tovra/core/cnpj.h>
#include <tovra/network/brisel/stream.h>

#include "app/brisel/printservicepush.h"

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
    // Ends the run loop and drops every registration: no push starts from
    // now on (the cycle under way gives up the pushes it has not started,
    // whose jobs stay pending), and a push under way goes on, within its
    // own bound and the one encerrar_ate() sets. Nothing when not running.
    void parar();
    // A push under way when `limite` comes is cut: its connection is shut
    // down (logged with the client and the bytes it took), the transaction
    // rolls back and its jobs stay pending. Called on the main thread at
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
    // False when the connection must leave the table (its push failed).
    bool atender(const StreamPtr& stream, const conexao& registro);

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
};

}  // namespace tovra::app
