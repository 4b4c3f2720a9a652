// The request loop of one Brisel connection: handshake, then receive one
// message, hand it to its process, and receive the next one once the
// process's reply has been written (EndProcess). The loop has no object:
// the connection is the shared stream, kept alive by whichever operation
// is pending on it. Once the server refuses requests on the connection
// (Stream::refuseRequests), the loop closes it in order
// (Stream::closeInOrder) instead of receiving the next request or handing
// one over.
#pragma once

#include <cstdint>
#include <memory>

#include <tovra/network/brisel/messagestorage.h>
#include <tovra/network/brisel/stream.h>

namespace TOVRA::App::Brisel {

using TOVRA::Network::Brisel::MessageStorage;
using TOVRA::Network::Brisel::Stream;

// Runs the server handshake, then StartProcess. Called for each accepted socket.
void StartConnection(std::shared_ptr<Stream> stream);

// Receives the next message and hands it to its process.
void StartProcess(std::shared_ptr<Stream> stream);

// Calls the process of the message's index (every index but 0, which the
// receive hands to the cancellation process itself), here or, for a long
// process, on the worker pool, which then takes the message over (it is
// moved from). A response index is logged and gets no reply; an index
// beyond the catalogue is dropped.
void DispatchMessage(std::uint64_t index, std::shared_ptr<Stream> stream, MessageStorage& message);

// The cancellation request (index 0), called by the receive completion.
void ProcessCancelamentoRecebido(const std::shared_ptr<Stream>& stream, MessageStorage& message);

}  // namespace TOVRA::App::Brisel
