// The push of pending jobs to a registered print service (index 42).
//
// Called by the print-service manager on its own thread, once per
// registered connection per cycle. The push runs on the connection's
// strand, queued behind any reply being sent, so the two never interleave
// on the wire and the push never touches the socket beside a receive.
#pragma once

#include <chrono>
#include <memory>

#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

// How long a push may take once armed before the print service counts as
// gone, and how long it may wait to be armed before the cycle is skipped.
inline constexpr std::chrono::milliseconds kPushTimeout{30000};

enum class ResultadoPush {
    enviado,  // the message was written
    adiado,   // the push never started (the connection's strand stayed busy): nothing sent, connection kept
    falhou,   // the send failed, or did not finish within the bound: the connection is shut down
};

// Sends the jobs and waits for the outcome. The push is armed when it gets
// its turn on the connection's strand and is handed to the send queue;
// from then on it has `timeout` to be written (behind any reply queued
// before it). A push not armed within `timeout` is withdrawn and never
// sent. After the first push that is sent or fails the connection's
// request loop runs again.
ResultadoPush PushPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                               TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                               std::chrono::milliseconds timeout = kPushTimeout);

}  // namespace TOVRA::App::Brisel
