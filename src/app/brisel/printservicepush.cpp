#include "app/brisel/printservicepush.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/post.hpp>

#include <tovra/network/brisel/async.h>

#include "app/brisel/connection.h"

namespace TOVRA::App::Brisel {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting push looks at the stop's deadline.
constexpr std::chrono::milliseconds kVerificacaoLimite{100};

// What the manager's thread and the strand share about one push.
struct Push {
    enum Fase { aguardando, armado, retirado, concluido };

    std::mutex mutex;
    std::condition_variable mudou;
    Fase fase = aguardando;  // guarded by mutex
    bool escrito = false;    // guarded by mutex; meaningful once concluido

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
    auto concluir = [stream, push](const std::error_condition& c) {
        if (stream->claimIdleLoop()) StartProcess(stream);
        {
            std::lock_guard<std::mutex> lock(push->mutex);
            push->escrito = !c;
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
    if (push->esperar(Push::armado, Clock::now() + timeout, limite) != Push::concluido) {
        stream->close();
        const bool parada = limite != nullptr && Clock::now() >= limite->valor();
        return parada ? ResultadoPush::interrompido : ResultadoPush::falhou;
    }
    std::lock_guard<std::mutex> lock(push->mutex);
    return push->escrito ? ResultadoPush::enviado : ResultadoPush::falhou;
}

}  // namespace TOVRA::App::Brisel
