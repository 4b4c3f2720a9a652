// The push of pending jobs to a registered print service (index 42).
//
// Called by the print-service manager on its own thread, once per
// registered connection per cycle. The push runs on the connection's
// strand, queued behind any reply being sent, so the two never interleave
// on the wire and the push never touches the socket beside a receive.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

// How long a push may take once armed, to be written and taken, before the
// print service counts as gone, and how long it may wait to be armed before
// the cycle is skipped.
inline constexpr std::chrono::milliseconds kPushTimeout{30000};

enum class ResultadoPush {
    enviado,       // the print service took the message: its system acknowledged every byte of it
    adiado,        // the push never started (the connection's strand stayed busy): nothing sent, connection kept
    falhou,        // the send failed: the connection is ending
    expirou,       // not written and taken within the bound: the connection is shut down
    interrompido,  // the stop's deadline came before the message was taken: the connection is shut down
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

// Sends the jobs and waits for the outcome. The push is armed when it gets
// its turn on the connection's strand and is handed to the send queue;
// from then on it has `timeout` to be written (behind any reply queued
// before it) and taken: the print service's TCP has acknowledged its last
// byte (Stream::outputTaken(), looked at every 10 ms). The protocol has no
// acknowledgement of its own, so that is all the daemon can know of it. A
// push not armed within `timeout` is withdrawn and never sent. After the
// first push that is written or fails the connection's request loop runs
// again. When `limite` is given, the push waits no longer than it either
// (looked at every 100 ms while it is written): a push not armed by then is
// withdrawn (adiado), one armed is cut (interrompido).
ResultadoPush PushPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                               std::chrono::milliseconds timeout = kPushTimeout, const LimitePush* limite = nullptr);

}  // namespace TOVRA::App::Brisel
