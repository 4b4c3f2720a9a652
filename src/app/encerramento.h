// The bound of the daemon's stop that the front-ends and the print-service
// manager share. The daemon's main thread gives each of them the same
// deadline; this header only names the figure.
#pragma once

#include <chrono>

namespace tovra::app {

// At the stop, once the work of every request under way has ended (each has
// run to its end and stored what it did), the replies still being
// delivered, Brisel replies, print pushes and gRPC responses alike, share
// this grace, counted from that moment. What is left of them then is given
// up, and logged with its client.
inline constexpr std::chrono::seconds kReplyGrace{30};

}  // namespace tovra::app
