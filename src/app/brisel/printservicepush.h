// The push of pending jobs to a registered print service (index 42).
//
// Driven by the print-service manager on its own thread, at most one push
// per registered connection at a time. The push runs on the connection's
// strand, queued behind any reply being sent, so the two never interleave
// on the wire and the push never touches the socket beside a receive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

// The window a push's progress is judged over once armed, and how long it
// may wait to be armed before the cycle is skipped.
inline constexpr std::chrono::milliseconds kPushTimeout{30000};
// The least a print service must take of a push, in bytes a second over
// each window (30 KiB in 30 s), or the push is given up: below it a link
// takes a small NFC-e's print job (its document and XMLs, about 10 KB) in
// more than 10 s, slower than any link a print service runs on (a GPRS
// modem takes 5 KB/s), and a client that reads a few bytes now and then
// cannot hold a push, its jobs and its memory for ever.
inline constexpr std::uint64_t kTaxaMinimaPush = 1024;
// The bytes a window of that length must see taken (at least one).
inline constexpr std::uint64_t minimoNaJanela(std::chrono::milliseconds janela) {
    const std::uint64_t minimo = kTaxaMinimaPush * std::uint64_t(janela.count()) / 1000;
    return minimo > 0 ? minimo : 1;
}

enum class ResultadoPush {
    enviado,       // the print service took the message: its system acknowledged every byte of it
    adiado,        // the push never started (the connection's strand stayed busy): nothing sent, connection kept
    falhou,        // the send failed, or the connection is known to be closed: it is ending
    expirou,       // the print service stopped taking it (see PushEmCurso): the connection is reset
    interrompido,  // the stop's deadline came before the message was taken: the connection is reset
};

// A deadline that another thread may set while a push waits: the stop's.
// Until it is set a push has its own bound only.
class LimitePush {
public:
    void definir(std::chrono::steady_clock::time_point limite) noexcept {
        ticks_.store(limite.time_since_epoch().count());
    }
    std::chrono::steady_clock::time_point valor() const noexcept {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
    }

private:
    std::atomic<std::chrono::steady_clock::rep> ticks_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

// One push under way: the jobs handed to the connection, and what became
// of them. The push is armed when it gets its turn on the connection's
// strand and is handed to the send queue; from then on it is written
// (behind any reply queued before it) and taken once the print service's
// TCP has acknowledged its last byte (Stream::outputTaken()). The protocol
// has no acknowledgement of its own, so that is all the daemon can know of
// it. However long the push, it goes on while the print service takes it:
// it is given up (expirou) only when a window of `timeout` passes in which
// the print service took less than kTaxaMinimaPush bytes a second of it,
// the first window from its arming, each next one from the moment the last
// was met; a push smaller than a window's bytes is given up unless it is
// taken whole within the first window. A push not
// armed within `timeout` is withdrawn and never sent (adiado). A push
// whose connection is known to be closed (Stream::peerClosed()) fails
// (falhou) as soon as its write has ended, unless the print service's
// system acknowledged every byte of it (enviado): a print service may read
// a push whole and close before the write's completion is seen. A write to
// a closed connection ends at once, its system answering with a reset. A
// push given up (its bound, or the stop's deadline
// `limite` when given) resets the connection (Stream::abort()), so that
// what the print service had not taken of it is discarded and it never
// reads the push whole. After the first push that is written or fails the
// connection's request loop runs again.
//
// The owner looks at it with verificar() until it has an outcome; one push
// never waits on another, so that one thread may drive many.
class PushEmCurso {
public:
    using Clock = std::chrono::steady_clock;

    PushEmCurso(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                std::chrono::milliseconds timeout = kPushTimeout, const LimitePush* limite = nullptr);
    PushEmCurso(const PushEmCurso&) = delete;
    PushEmCurso& operator=(const PushEmCurso&) = delete;
    ~PushEmCurso();

    // Looks at the push: its outcome once it has ended (the same from then
    // on), empty while it goes on. Never waits.
    std::optional<ResultadoPush> verificar();
    // Bytes of the push the client has taken (Stream::outputTaken() since it
    // was made): so far while it goes on; once it has ended, up to its end,
    // read before a reset, after which the kernel's figures no longer tell.
    std::uint64_t recebidos();
    // Once it has ended: from its arming to its outcome (zero when it was
    // never armed). With recebidos(), the rate the print service showed.
    Clock::duration duracao() const { return duracao_; }

    struct Estado;

private:
    std::shared_ptr<TOVRA::Network::Brisel::Stream> stream_;
    std::shared_ptr<Estado> estado_;
    const std::chrono::milliseconds timeout_;
    const LimitePush* limite_;
    const Clock::time_point criado_;
    const std::uint64_t inicio_;  // what the client had taken when the push was made
    const std::uint64_t minimo_;  // the bytes a window must see taken
    // The start of the window under way, and what had been taken then.
    std::optional<Clock::time_point> janela_;
    std::uint64_t recebidos_na_janela_ = 0;
    std::optional<ResultadoPush> resultado_;
    std::uint64_t recebidos_ = 0;  // once resultado_ is set
    Clock::duration duracao_{0};   // once resultado_ is set
};

// How often a push under way is looked at by whoever waits for it.
inline constexpr std::chrono::milliseconds kVerificacaoPush{10};

// Sends the jobs and waits for the outcome (a PushEmCurso looked at every
// kVerificacaoPush).
ResultadoPush PushPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                               std::chrono::milliseconds timeout = kPushTimeout, const LimitePush* limite = nullptr);

}  // namespace TOVRA::App::Brisel
