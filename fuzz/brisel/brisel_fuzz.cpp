// Fuzz target of the Brisel input path: the handshake check and the
// receive operation over a stream of frames, delivered in reads of the
// sizes the operation asks for. Every message that decodes must encode to
// the same bytes and decode again; nothing may read out of bounds, crash or
// allocate beyond what the input justifies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <asio/io_context.hpp>

#include <tovra/network/brisel/budget.h>
#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/operations.h>
#include <tovra/network/brisel/stream.h>

using namespace TOVRA::Network::Brisel;

namespace {

void checkRoundTrip(const MessageStorage& message) {
    if (!message.engaged()) return;
    std::vector<std::uint8_t> frame;
    if (encodeFrame(message, frame)) abort();
    MessageStorage again;
    if (decodePayload(readFrameHeader(frame.data()), frame.data() + kFrameHeaderSize, again)) abort();
    std::vector<std::uint8_t> second;
    if (encodeFrame(again, second) || second != frame) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The payload decoder of every alternative, chosen by the first byte,
    // with the right code: reaches deep into each message's fields.
    if (size >= 1) {
        FrameHeader header;
        header.index = static_cast<std::uint16_t>(data[0] % kAlternativeCount);
        header.code = messageCode(header.index);
        header.length = static_cast<std::uint32_t>(size - 1);
        MessageStorage direct;
        if (!decodePayload(header, data + 1, direct)) checkRoundTrip(direct);
    }
    if (size >= kHandshakeSize) {
        std::uint32_t version = 0;
        (void)decodeHandshake(data, version);
    }
    // The context's strand is never run: the operations are driven here.
    static asio::io_context io;
    detail::SocketContext context(io.get_executor());
    auto& buffer = context.active();
    RequestBudget budget;
    std::size_t offset = 0;
    for (int messages = 0; messages < 64; ++messages) {
        detail::ReceiveMessageOperation operation(kMaxRequestPayload, budget);
        std::error_condition ec;
        std::uint32_t state = operation.start(context, ec);
        while (state == detail::kNeedsRead || state == detail::kNeedsRoom) {
            if (state == detail::kNeedsRoom) {
                // The message before gave its room back when its operation
                // went: nothing holds any, so the room is there at once.
                if (!operation.awaitRoom([](RequestBudget::Reservation&&) {})) abort();
                state = operation.resume(context, 0, ec);
                continue;
            }
            const std::size_t room = buffer.capacity() - buffer.filled();
            const std::size_t n = std::min(room, size - offset);
            if (n == 0) return 0;  // input exhausted: the peer would close
            std::memcpy(buffer.data() + buffer.filled(), data + offset, n);
            offset += n;
            buffer.commitRead(n);
            state = operation.resume(context, n, ec);
        }
        if (state != detail::kFinished || ec) return 0;  // the connection would close
        checkRoundTrip(operation.message());
    }
    return 0;
}
