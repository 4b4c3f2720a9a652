// Sending a process's one reply: EndProcess launches the send and, once the
// reply has been written completely, ends the request and receives the
// connection's next one. A failed send ends the connection silently.
#pragma once

#include <memory>
#include <system_error>
#include <utility>

#include <tovra/network/brisel/async.h>

#include "app/brisel/connection.h"

namespace TOVRA::App::Brisel {

template <typename Resposta>
void EndProcess(std::shared_ptr<Stream> stream, Resposta&& resposta) {
    static_assert(std::is_rvalue_reference_v<Resposta&&>, "the reply is moved into the send");
    Stream& s = *stream;
    s.beginReply();
    TOVRA::Network::Brisel::AsyncSendMessage(s, std::move(resposta),
                                             [stream = std::move(stream)](const std::error_condition& c) {
                                                 stream->endRequest();
                                                 if (!c) StartProcess(stream);
                                             });
}

}  // namespace TOVRA::App::Brisel
