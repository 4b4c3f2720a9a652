#include "app/brisel/connection.h"

#include <system_error>
#include <utility>

#include <tovra/network/brisel/async.h>
#include <tovra/network/brisel/codec.h>

#include "app/log.h"

namespace TOVRA::App::Brisel {

namespace {
namespace categories = tovra::app::log::categories;
using lumo::log::v0::level;

void logError(const char* text, const std::error_condition& c) {
    tovra::app::log::write(categories::brisel_connection, level::error, text, c.value(), c.message());
}
}  // namespace

void StartConnection(std::shared_ptr<Stream> stream) {
    Stream& s = *stream;
    TOVRA::Network::Brisel::AsyncServerHandshake(s, [stream = std::move(stream)](const std::error_condition& c) {
        if (!c) {
            StartProcess(stream);
        } else if (!TOVRA::Network::Brisel::isEndOfStream(c)) {
            logError("Handshake error({0}): {1}", c);
        }
    });
}

void StartProcess(std::shared_ptr<Stream> stream) {
    // A process that replied twice would start a second receive beside the
    // first, both reading into the one input buffer.
    if (!stream->beginReceive()) {
        tovra::app::log::write(categories::brisel_connection, level::error, "{0}",
                               "Recepção já pendente na conexão: nova recepção ignorada");
        return;
    }
    // The server takes no more requests: the connection ends here, after
    // its last reply.
    if (stream->refusesRequests()) {
        stream->endReceive();
        stream->closeInOrder();
        return;
    }
    Stream& s = *stream;
    TOVRA::Network::Brisel::AsyncReceiveMessage(
        s, [stream = std::move(stream)](MessageStorage&& message, const std::error_condition& c) {
            if (!c) stream->beginRequest();
            stream->endReceive();
            if (c) {
                if (!TOVRA::Network::Brisel::isEndOfStream(c)) logError("Receive message error({0}): {1}", c);
                return;
            }
            // Received as the server stopped taking requests: not processed.
            if (stream->refusesRequests()) {
                stream->endRequest();
                stream->closeInOrder();
                return;
            }
            std::shared_ptr<Stream> copy = stream;
            if (message.index() == 0) {
                ProcessCancelamentoRecebido(copy, message);
            } else {
                DispatchMessage(message.index(), std::move(copy), message);
            }
        });
}

}  // namespace TOVRA::App::Brisel
