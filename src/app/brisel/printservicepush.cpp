#include "app/brisel/printservicepush.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>

#include <tovra/network/brisel/async.h>

#include "app/brisel/connection.h"

namespace TOVRA::App::Brisel {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting push looks at the stop's deadline.
constexpr std::chrono::milliseconds kVerificacaoLimite{100};
// How often a push written looks whether the print service has taken it.
constexpr std::chrono::milliseconds kVerificacaoRecebido{10};

// What the manager's thread and the strand share about one push.
struct Push {
    enum Fase { aguardando, armado, retirado, concluido };

    std::mutex mutex;
    std::condition_variable mudou;
    Fase fase = aguardando;  // guarded by mutex
    bool escrito = false;    // guarded by mutex; meaningful once concluido
    std::uint64_t fim = 0;   // guarded by mutex; once escrito, the connection's bytes written up to the push's end

    // Moves from `de` to `para`; false when the push is elsewhere.
    bool passar(Fase de, Fase para) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (fase != de) return false;
            fase = para;
        }
        mudou.notify_all();
        return true;
    }
    // Waits for the push to leave `de`, at most until `fim` and until the
    // stop's deadline; the phase it is in.
    Fase esperar(Fase de, Clock::time_point fim, const LimitePush* limite) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            const auto ate = limite ? std::min(fim, limite->valor()) : fim;
            const auto agora = Clock::now();
            if (fase != de || agora >= ate) return fase;
            mudou.wait_until(lock, std::min(ate, agora + kVerificacaoLimite), [&] { return fase != de; });
        }
    }
};

}  // namespace

ResultadoPush PushPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                               std::chrono::milliseconds timeout, const LimitePush* limite) {
    auto push = std::make_shared<Push>();
    // The completion restarts the request loop that the registration left
    // idle, whatever the outcome (a failed send makes that receive fail and
    // end the connection). From the second push on the loop is running
    // already and is left alone, so the connection never has two receives
    // pending.
    // It runs on the strand before any later send has counted a byte.
    auto concluir = [stream, push](const std::error_condition& c) {
        if (stream->claimIdleLoop()) StartProcess(stream);
        {
            std::lock_guard<std::mutex> lock(push->mutex);
            push->escrito = !c;
            push->fim = stream->context().bytesWritten();
            push->fase = Push::concluido;
        }
        push->mudou.notify_all();
    };
    asio::post(stream->strand(), [stream, push, concluir = std::move(concluir), jobs = std::move(jobs)]() mutable {
        if (!push->passar(Push::aguardando, Push::armado)) return;  // withdrawn: this cycle is skipped
        TOVRA::Network::Brisel::AsyncSendMessage(*stream, std::move(jobs), std::move(concluir));
    });

    // Not armed in time: withdrawn, unless the strand armed it just now.
    if (push->esperar(Push::aguardando, Clock::now() + timeout, limite) == Push::aguardando &&
        push->passar(Push::aguardando, Push::retirado))
        return ResultadoPush::adiado;
    // From here the push has `timeout` to be written and taken.
    const auto prazo = Clock::now() + timeout;
    const auto desistir = [&] {
        stream->close();
        const bool parada = limite != nullptr && Clock::now() >= limite->valor();
        return parada ? ResultadoPush::interrompido : ResultadoPush::expirou;
    };
    if (push->esperar(Push::armado, prazo, limite) != Push::concluido) return desistir();
    std::uint64_t fim = 0;
    {
        std::lock_guard<std::mutex> lock(push->mutex);
        if (!push->escrito) return ResultadoPush::falhou;
        fim = push->fim;
    }
    // Written is not taken: the push may still be in this side's socket
    // buffer, or in flight to a print service that reads nothing or whose
    // machine is gone. It is taken once the print service's system has
    // acknowledged its last byte.
    for (;;) {
        if (stream->outputTaken() >= fim) return ResultadoPush::enviado;
        const auto agora = Clock::now();
        const auto ate = limite ? std::min(prazo, limite->valor()) : prazo;
        if (agora >= ate) return desistir();
        std::this_thread::sleep_for(std::min<Clock::duration>(kVerificacaoRecebido, ate - agora));
    }
}

}  // namespace TOVRA::App::Brisel
