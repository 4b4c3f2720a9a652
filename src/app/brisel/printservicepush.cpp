#include "app/brisel/printservicepush.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/post.hpp>

#include <tovra/network/brisel/async.h>

#include "app/brisel/connection.h"

namespace TOVRA::App::Brisel {

// What the owner's thread and the strand share about one push.
struct PushEmCurso::Estado {
    enum Fase { aguardando, armado, retirado, concluido };

    std::mutex mutex;
    Fase fase = aguardando;       // guarded by mutex
    Clock::time_point armado_em;  // guarded by mutex; once armado
    bool escrito = false;         // guarded by mutex; meaningful once concluido
    std::uint64_t fim = 0;        // guarded by mutex; once escrito, the connection's bytes written up to the push's end

    // Moves from `de` to `para`; false when the push is elsewhere.
    bool passar(Fase de, Fase para) {
        std::lock_guard<std::mutex> lock(mutex);
        if (fase != de) return false;
        fase = para;
        if (para == armado) armado_em = Clock::now();
        return true;
    }
};

PushEmCurso::PushEmCurso(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                         TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                         std::chrono::milliseconds timeout, const LimitePush* limite)
    : stream_(stream),
      estado_(std::make_shared<Estado>()),
      timeout_(timeout),
      limite_(limite),
      criado_(Clock::now()),
      inicio_(stream->outputTaken()),
      minimo_(minimoNaJanela(timeout)) {
    // The completion restarts the request loop that the registration left
    // idle, whatever the outcome (a failed send makes that receive fail and
    // end the connection). From the second push on the loop is running
    // already and is left alone, so the connection never has two receives
    // pending.
    // It runs on the strand before any later send has counted a byte.
    auto concluir = [stream, estado = estado_](const std::error_condition& c) {
        if (stream->claimIdleLoop()) StartProcess(stream);
        std::lock_guard<std::mutex> lock(estado->mutex);
        estado->escrito = !c;
        estado->fim = stream->context().bytesWritten();
        estado->fase = Estado::concluido;
    };
    asio::post(stream->strand(),
               [stream, estado = estado_, concluir = std::move(concluir), jobs = std::move(jobs)]() mutable {
                   if (!estado->passar(Estado::aguardando, Estado::armado)) return;  // withdrawn: this cycle is skipped
                   TOVRA::Network::Brisel::AsyncSendMessage(*stream, std::move(jobs), std::move(concluir));
               });
}

// A push dropped before its outcome (its owner gives up) is withdrawn, or
// reset when it was armed already.
PushEmCurso::~PushEmCurso() {
    if (!resultado_ && !estado_->passar(Estado::aguardando, Estado::retirado)) stream_->abort();
}

std::uint64_t PushEmCurso::recebidos() {
    if (resultado_) return recebidos_;
    const std::uint64_t agora = stream_->outputTaken();
    return agora > inicio_ ? agora - inicio_ : 0;
}

std::optional<ResultadoPush> PushEmCurso::verificar() {
    if (resultado_) return resultado_;
    const auto agora = Clock::now();
    const bool parada = limite_ != nullptr && agora >= limite_->valor();
    Estado::Fase fase;
    Clock::time_point armado_em;
    bool escrito = false;
    std::uint64_t fim = 0;
    {
        std::lock_guard<std::mutex> lock(estado_->mutex);
        fase = estado_->fase;
        armado_em = estado_->armado_em;
        escrito = estado_->escrito;
        fim = estado_->fim;
    }
    // The outcome, with what the client took up to it; `resetar`: what
    // it has not taken is discarded with a reset, once that is read.
    const auto terminar = [&](ResultadoPush resultado, bool resetar) {
        recebidos_ = recebidos();
        if (fase != Estado::aguardando) duracao_ = agora - armado_em;
        if (resetar) stream_->abort();
        return resultado_ = resultado;
    };
    // Whether the print service has stopped taking the push: a window has
    // passed that saw less than minimo_ bytes taken.
    const auto parou = [&] {
        const std::uint64_t recebido = recebidos();
        if (!janela_) {
            janela_ = armado_em;
            recebidos_na_janela_ = 0;
        }
        if (recebido >= recebidos_na_janela_ + minimo_) {
            janela_ = agora;
            recebidos_na_janela_ = recebido;
        }
        return agora - *janela_ >= timeout_;
    };
    const auto desistir = [&] { return terminar(parada ? ResultadoPush::interrompido : ResultadoPush::expirou, true); };
    const bool fechada = stream_->peerClosed();
    switch (fase) {
    case Estado::aguardando:
        // Not armed in time, or the connection is gone: withdrawn, unless
        // the strand armed it just now.
        if ((fechada || parada || agora >= criado_ + timeout_) && estado_->passar(Estado::aguardando, Estado::retirado))
            return terminar(fechada ? ResultadoPush::falhou : ResultadoPush::adiado, false);
        return std::nullopt;
    case Estado::retirado: return std::nullopt;  // not reached: withdrawn only here and in the destructor
    case Estado::armado:
        // A closed connection is judged once the write has ended, by what
        // the print service's system acknowledged: it may have read the
        // push whole and closed before the write's completion reached the
        // strand. A write to a connection its print service has closed
        // ends at once (its system answers with a reset); one that is only
        // half closed and not read is bounded by the window.
        if (parou() || parada) return desistir();
        return std::nullopt;
    case Estado::concluido: break;
    }
    if (!escrito) return terminar(ResultadoPush::falhou, false);
    // Written is not taken: the push may still be in this side's socket
    // buffer, or in flight to a print service that reads nothing or whose
    // machine is gone. It is taken once the print service's system has
    // acknowledged its last byte.
    if (stream_->outputTaken() >= fim) return terminar(ResultadoPush::enviado, false);
    if (fechada) return terminar(ResultadoPush::falhou, true);
    if (parou() || parada) return desistir();
    return std::nullopt;
}

ResultadoPush PushPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                               std::chrono::milliseconds timeout, const LimitePush* limite) {
    PushEmCurso push(stream, std::move(jobs), timeout, limite);
    for (;;) {
        if (const auto resultado = push.verificar()) return *resultado;
        std::this_thread::sleep_for(kVerificacaoPush);
    }
}

}  // namespace TOVRA::App::Brisel
