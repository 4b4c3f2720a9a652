// The push of pending jobs to a registered print service (index 42).
//
// Called by the print-service manager on its own thread, once per
// registered connection per cycle. The push is queued behind any reply
// being sent on the connection, so the two never interleave on the wire.
#pragma once

#include <chrono>
#include <memory>

#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

// How long a push may take before the print service counts as gone.
inline constexpr std::chrono::milliseconds kPushTimeout{30000};

// Sends the jobs and waits until the send has finished: true when the
// message was written, false when the send failed or did not finish
// within timeout. A print service that does not take the message in time
// is disconnected (its registration is the manager's to drop). After the
// first push the connection's request loop runs again.
bool PushPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                      TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                      std::chrono::milliseconds timeout = kPushTimeout);

}  // namespace TOVRA::App::Brisel
