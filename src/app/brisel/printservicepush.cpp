#include "app/brisel/printservicepush.h"

#include <future>
#include <system_error>
#include <utility>

#include <tovra/network/brisel/async.h>

#include "app/brisel/connection.h"

namespace TOVRA::App::Brisel {

bool PushPrintService(const std::shared_ptr<TOVRA::Network::Brisel::Stream>& stream,
                      TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido&& jobs,
                      std::chrono::milliseconds timeout) {
    // The task restarts the request loop that the registration left idle,
    // whatever the outcome (a failed send makes that receive fail and end
    // the connection). From the second push on the loop is running already
    // and is left alone, so the connection never has two receives pending.
    std::packaged_task<bool(const std::error_condition&)> task(
        [stream](const std::error_condition& c) {
            if (stream->claimIdleLoop()) StartProcess(stream);
            return !c;
        });
    std::future<bool> result = task.get_future();
    TOVRA::Network::Brisel::AsyncSendMessage(*stream, std::move(jobs), std::move(task));

    if (result.wait_for(timeout) != std::future_status::ready) {
        stream->close();
        return false;
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        return false;  // the I/O context went away with the push pending
    }
}

}  // namespace TOVRA::App::Brisel
