#include "app/daemons.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/webservices.h>
#include <lumo/launcher/v0/launcher.h>

#include "app/backup/backup.h"
#include "app/brisel/server.h"
#include "app/brisel/workerpool.h"
#include "app/canc/ciclo.h"
#include "app/canc/rules.h"
#include "app/database.h"
#include "app/encerramento.h"
#include "app/grpc/server.h"
#include "app/log.h"
#include "app/printermanager/printermanager.h"
#include "app/sigterm.h"
#include "app/variaveisambiente.h"

namespace tovra::app {

using log::categories::root;
using lumo::log::v0::level;

namespace {

constexpr std::uint16_t kPortaBrisel = 50333;
constexpr const char* kEnderecoGrpc = "0.0.0.0";
constexpr std::uint16_t kPortaGrpc = 50334;
constexpr std::uint16_t kThreadsPadrao = 16;
// How often the stop looks again for the work under way.
constexpr std::chrono::milliseconds kEsperaTrabalho{10};

// Ports other than the daemon's own, for tests that run several daemons on
// one machine: TOVRA_PORTA_GRPC and TOVRA_PORTA_BRISEL, decimal digits only,
// 0 to 65535 (0 takes a free port). Unset or empty: 50334 and 50333. Any
// other value is logged and refused (empty optional), so that a typo never
// takes the port of a production daemon. The port taken is logged once
// listening.
std::optional<std::uint16_t> porta(const char* variavel, std::uint16_t padrao) {
    const char* texto = std::getenv(variavel);
    if (texto == nullptr || *texto == '\0') return padrao;
    const std::string valor(texto);
    if (valor.find_first_not_of("0123456789") == std::string::npos) {
        // Past the leading zeros, five digits at most: no overflow.
        const std::string digitos = valor.substr(std::min(valor.find_first_not_of('0'), valor.size() - 1));
        const unsigned long numero = digitos.size() <= 5 ? std::stoul(digitos) : 65536;
        if (numero <= 65535) return static_cast<std::uint16_t>(numero);
    }
    log::write(root, level::error, "A variavel de ambiente {0} não possui uma porta válida (de 0 a 65535): \"{1}\"",
               variavel, valor);
    return std::nullopt;
}

// Starts work on a thread of its own, added to threads and named so that it
// can be told apart in ps, top and /proc. The reason when it cannot start
// (std::thread reports a failed start as std::system_error, the memory it
// takes as std::bad_alloc), else nothing.
template <typename Work>
std::optional<std::string> iniciar_thread(std::vector<std::thread>& threads, const char* nome, Work&& work) {
    try {
        threads.emplace_back(std::forward<Work>(work));
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    ::pthread_setname_np(threads.back().native_handle(), nome);
    return std::nullopt;
}

// The body of a thread that uses the platform: per-thread set-up around the work.
template <typename Work>
void com_plataforma(Work&& work) {
    lumo::core::v0::result::stack ignorado;
    lumo::launcher::v0::thread_initialize(ignorado);
    work();
    lumo::launcher::v0::thread_finalize();
}

// Shorter cycles for tests: TOVRA_INTERVALO_BACKUP_MS,
// TOVRA_INTERVALO_PRINTERMANAGER_MS and TOVRA_INTERVALO_CANC_MS, whole
// milliseconds. Unset: each worker's own interval.
std::optional<std::chrono::milliseconds> intervalo(const char* variavel) {
    const char* texto = std::getenv(variavel);
    if (texto == nullptr || *texto == '\0') return std::nullopt;
    char* fim = nullptr;
    const unsigned long long valor = std::strtoull(texto, &fim, 10);
    if (*fim != '\0' || valor == 0 || valor > 3600000) return std::nullopt;
    return std::chrono::milliseconds(valor);
}

std::uint16_t threads_io() { return get_threads_comunicacao_receita().value_or(kThreadsPadrao); }

// A stop asked during start-up, pending until start-up is done
// (app/sigterm.h): logged the first time it is seen. No start-up step begins
// once it has come; the step under way when it came runs to its end or to
// its own bound (the longest, the main database's: 10 s to connect and log
// in, 600 s for a statement of a server that then stalls).
bool parada_na_partida() {
    static bool registrada = false;
    if (!stop_requested()) return false;
    if (!registrada) log::write(root, level::information, "Parada pedida durante a inicialização");
    registrada = true;
    return true;
}

// The exit of a start-up cut short, once what had started is stopped: 0
// with the program's last records (registro, then "Até logo...") when a
// stop was asked meanwhile, whatever the step under way came to; else 1,
// the failed step having logged its reason.
int fim_da_partida(std::string_view registro) {
    if (!parada_na_partida()) return 1;
    log::write(root, level::information, registro);
    log::write(root, level::information, "Até logo...");
    return 0;
}

}  // namespace

bool iniciar_dependencias() {
    log::write(root, level::information, "Inicializando as dependencias...");
    lumo::core::v0::result::stack stack;
    lumo::launcher::v0::global_initialize(stack);
    if (stack.has_failed()) {
        log::log_result_stack(root, "Erro ao inicializar as dependencias", stack);
        return false;
    }
    if (!load_proxy() || !load_variaveis_ambiente()) {
        lumo::launcher::v0::global_finalize();
        return false;
    }
    // A refused web-service rule is logged now, not when a document first needs it.
    lumo::erp::v0::erfb::nfe::carregar_tabela_webservices();
    return true;
}

namespace {
// The shared steps, then the database settings and the schema check; the
// latter not once a stop was asked.
bool iniciar_com_banco() {
    if (!iniciar_dependencias()) return false;
    if (!parada_na_partida() && database::initialize()) return true;
    lumo::launcher::v0::global_finalize();
    return false;
}
}  // namespace

int dfe_service_main() {
    constexpr std::string_view kFim = "Finalizando servidor...";
    if (parada_na_partida()) return fim_da_partida(kFim);
    const auto porta_grpc = porta("TOVRA_PORTA_GRPC", kPortaGrpc);
    const auto porta_brisel = porta("TOVRA_PORTA_BRISEL", kPortaBrisel);
    if (!porta_grpc || !porta_brisel) return 1;
    if (!iniciar_com_banco()) return fim_da_partida(kFim);
    if (parada_na_partida()) {
        lumo::launcher::v0::global_finalize();
        return fim_da_partida(kFim);
    }

    log::write(root, level::information, "Iniciando servidor GRPC...");
    static sem_t semaforo;
    if (!install_sigterm_handler(&semaforo)) {
        lumo::launcher::v0::global_finalize();
        return fim_da_partida(kFim);
    }

    auto grpc = std::make_unique<TOVRA::App::Grpc::Server>(std::string(kEnderecoGrpc) + ":" +
                                                           std::to_string(*porta_grpc));
    if (!grpc->start()) {
        log::write(root, level::error, "Erro ao iniciar o servidor GRPC na porta {0}", *porta_grpc);
        grpc.reset();
        lumo::launcher::v0::global_finalize();
        return fim_da_partida(kFim);
    }
    log::write(root, level::information, "Servidor GRPC na porta {0}", grpc->port());
    const auto parar_grpc = [&grpc] {
        grpc->stop();
        grpc.reset();
        lumo::launcher::v0::global_finalize();
    };
    if (parada_na_partida()) {
        parar_grpc();
        return fim_da_partida(kFim);
    }

    log::write(root, level::debug, "Carregando configuração de cancelamento...");
    lumo::core::v0::result::stack stack;
    canc::rules::instance().load_from_file(stack);
    if (stack.has_failed()) {
        log::log_result_stack(log::categories::cancserverservice,
                              "Não foi possivel carregar configurações de cancelamento", stack);
        parar_grpc();
        return fim_da_partida(kFim);
    }
    if (parada_na_partida()) {
        parar_grpc();
        return fim_da_partida(kFim);
    }

    log::write(root, level::information, "Iniciando servidor...");
    auto contexto = std::make_unique<asio::io_context>();
    // Keeps the I/O threads running until every other thread has been
    // joined, so that a send still under way at shutdown completes.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> trabalho(contexto->get_executor());
    auto brisel = std::make_unique<TOVRA::App::Brisel::Server>(*contexto, *porta_brisel);
    auto& impressao = printer_manager::instance();
    auto& trabalhadores = TOVRA::App::Brisel::WorkerPool::instance();
    std::vector<std::thread> threads;
    bool impressao_iniciada = false;
    std::atomic<bool> impressao_terminou{false};

    // Stops whatever has started and joins every thread, thread 0 first; the
    // objects go when the routine returns, in the reverse order of their
    // creation. Each stop does nothing when its part has not started.
    const auto encerrar = [&] {
        grpc->stop();
        // A stop that comes before the loop runs is not remembered: stop
        // again until thread 0 has ended, so that its join cannot hang.
        while (impressao_iniciada && !impressao_terminou.load()) {
            impressao.parar();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        brisel->stop();
        trabalhadores.stop();
        backup::stop();
        trabalho.reset();
        for (auto& t : threads) t.join();
        lumo::launcher::v0::global_finalize();
    };

    // Thread 0: the print-service manager, running before the first
    // connection is accepted, so that no registration and no stop finds it idle.
    if (const auto ms = intervalo("TOVRA_INTERVALO_PRINTERMANAGER_MS")) impressao.set_intervalo(*ms);
    if (const auto falha = iniciar_thread(threads, "tovra-printer", [&impressao, &impressao_terminou] {
            com_plataforma([&impressao] { impressao.executar(); });
            impressao_terminou.store(true);
        })) {
        log::write(log::categories::printermanager, level::error,
                   "Falha ao iniciar a thread do gerenciador de impressão: {0}", *falha);
        encerrar();
        return fim_da_partida(kFim);
    }
    impressao_iniciada = true;
    const bool gerenciador = impressao.aguardar_execucao(std::chrono::minutes(1));
    if (!gerenciador) log::write(root, level::error, "O gerenciador de impressão não entrou em execução");

    // The workers of the long Brisel processes: as many as may talk to the
    // tax authority at once, and as many requests again may wait for one.
    if (!gerenciador || parada_na_partida() || !trabalhadores.start(threads_io(), threads_io()) ||
        parada_na_partida() || !brisel->start()) {
        encerrar();
        return fim_da_partida(kFim);
    }
    log::write(root, level::information, "Servidor Brisel na porta {0}", brisel->port());

    for (std::size_t iniciadas = 0; iniciadas < threads_io(); ++iniciadas) {
        const auto falha = iniciar_thread(threads, "tovra-io",
                                          [&contexto] { com_plataforma([&contexto] { contexto->run(); }); });
        if (!falha) continue;
        log::write(log::categories::brisel_server, level::error,
                   "Falha ao iniciar a thread de comunicação {0} de {1}: {2}", iniciadas + 1, threads_io(), *falha);
        encerrar();
        return fim_da_partida(kFim);
    }

    if (const auto ms = intervalo("TOVRA_INTERVALO_BACKUP_MS")) backup::set_intervalo(*ms);
    // A stop asked while the threads above started is seen before the backup
    // worker starts, and one asked during that start before the start is
    // announced.
    if (parada_na_partida() || !backup::start() || parada_na_partida()) {
        encerrar();
        return fim_da_partida(kFim);
    }

    log::write(root, level::information, "TOVRA iniciado com sucesso");
    // From here on the stop is taken here alone: every other thread keeps
    // the block it inherited.
    accept_stop_signals();
    wait_sigterm(&semaforo);

    // From here on neither front-end takes a new request, the print
    // manager starts no push, and no backup is made: a running mysqldump,
    // scheduled or asked for over Brisel, is ended now, as its wait has no
    // bound but its hour, and so is a packing under way (within a block);
    // that backup is answered or logged as not made. The work of the requests under way runs to its end on both
    // front-ends (their replies already being written keep the Brisel rule
    // of kReplyStallLimit meanwhile); from the moment it
    // has ended, every reply still being delivered, Brisel replies, the
    // print pushes under way and gRPC responses, shares one deadline,
    // kReplyGrace later, after which what is left is given up. The exit
    // follows within the orderly close of the Brisel connections
    // (kCloseDrain) or, should gRPC not let go, its kReleaseWait.
    log::write(root, level::information, "Finalizando servidor GRPC...");
    brisel->stopAccepting();
    grpc->beginStop();
    impressao.parar();
    backup::interromper();
    while (brisel->workUnderWay() || grpc->callsUnderWay()) std::this_thread::sleep_for(kEsperaTrabalho);
    const auto prazo = std::chrono::steady_clock::now() + kReplyGrace;
    impressao.encerrar_ate(prazo);
    brisel->stop(prazo);
    const bool grpc_liberado = grpc->stop(prazo);
    log::write(root, level::information, "Finalizando servidor...");
    encerrar();
    log::write(root, level::information, "Até logo...");
    // What gRPC did not let go must not be destroyed: the work is done and
    // stored, and the process ends here without it. Nor, after a cut, is
    // gRPC's library released: its release would wait for the poll of the
    // cut writes (up to 10 s) before the process could end.
    if (!grpc_liberado || grpc->connectionsCut()) std::_Exit(0);
    return 0;
}

namespace {

constexpr std::chrono::milliseconds kIntervaloCanc{600000};

// The end of tovra-canc in order: its records and the platform's clean-up.
int encerrar_canc(int codigo) {
    log::write(root, level::information, "Finalizando o TOVRACanc");
    lumo::launcher::v0::global_finalize();
    log::write(root, level::information, "Até logo...");
    return codigo;
}

// Waits one interval on the semaphore: true when it timed out (a cycle is
// due), false when SIGTERM posted it or the wait failed (logged).
bool aguardar_ciclo(sem_t& semaforo, std::chrono::milliseconds espera) {
    timespec prazo{};
    if (::clock_gettime(CLOCK_REALTIME, &prazo) == -1) {
        log::write(root, level::error, "::clock_gettime() failed with {0}", errno);
        return false;
    }
    const auto ms = espera.count();
    prazo.tv_sec += static_cast<time_t>(ms / 1000);
    prazo.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
    if (prazo.tv_nsec >= 1000000000L) {
        prazo.tv_sec += 1;
        prazo.tv_nsec -= 1000000000L;
    }
    int r;
    do {
        r = ::sem_timedwait(&semaforo, &prazo);
    } while (r == -1 && errno == EINTR);
    if (r == 0) return false;
    if (errno != ETIMEDOUT) log::write(root, level::error, "::sem_timedwait() failed with {0}", errno);
    return errno == ETIMEDOUT;
}

}  // namespace

int canc_service_main() {
    constexpr std::string_view kFim = "Finalizando o TOVRACanc";
    if (parada_na_partida() || !iniciar_com_banco()) return fim_da_partida(kFim);
    if (parada_na_partida()) return encerrar_canc(0);
    log::write(root, level::information, "Iniciando serviço de cancelamento...");
    static sem_t semaforo;
    if (!install_sigterm_handler(&semaforo)) {
        lumo::launcher::v0::global_finalize();
        return fim_da_partida(kFim);
    }
    // The technical-notes service elsewhere, for tests: TOVRA_URL_NOTAS_TECNICAS.
    if (const char* url = std::getenv("TOVRA_URL_NOTAS_TECNICAS"); url != nullptr && *url != '\0')
        canc::rules::instance().set_server_url(url);
    const auto espera = intervalo("TOVRA_INTERVALO_CANC_MS").value_or(kIntervaloCanc);
    if (parada_na_partida()) return encerrar_canc(0);
    log::write(root, level::information, "TOVRACanc Iniciado com sucesso");
    // From here on the stop is taken here alone, between the cycles.
    accept_stop_signals();

    canc::ciclo ciclo(canc::ciclo::horarios_do_ambiente());
    while (aguardar_ciclo(semaforo, espera)) {
        switch (ciclo.executar()) {
            case canc::ciclo::resultado::continuar:
                break;
            case canc::ciclo::resultado::sair_sem_regras:
                return 1;
            case canc::ciclo::resultado::encerrar_com_erro:
                return encerrar_canc(1);
        }
    }
    return encerrar_canc(0);
}

}  // namespace tovra::app
