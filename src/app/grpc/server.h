// The daemon's gRPC front-end as one object: builds and starts the gRPC
// server with the NFe and Configuracao services, creates the one completion
// queue and runs the eight threads that poll it. The main thread constructs,
// starts, stops and destroys it; nothing here is called from other threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/grpc/metodos.h"

namespace TOVRA::App::Grpc {

class Dispatcher;

class Server {
public:
    static constexpr int kThreads = 8;
    // Largest request accepted; a larger one is refused by gRPC before it is
    // read whole (a document batch for the tax authority stays under 500 KiB).
    static constexpr int kMaxRequestBytes = 4 * 1024 * 1024;
    // At the stop, once the handlers of the calls under way are done, the
    // replies still being sent have until the deadline the daemon gives
    // (tovra::app::kReplyGrace from then); the calls left are cancelled and
    // their connections shut down, which is how gRPC lets go of a write
    // that a client's TCP never takes. After that cut gRPC has this long to
    // close what is left before the stop gives it up.
    static constexpr std::chrono::seconds kReleaseWait{5};

    // Serves "0.0.0.0:50334". Nothing is built before start().
    Server();
    // Serves the given address ("127.0.0.1:0" picks a free port, see port()).
    explicit Server(std::string address);
    // The same with call objects of metodos instead of the daemon's own
    // (tests serve handlers of their own through the same dispatcher).
    Server(std::string address, CallDataFactory metodos);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Stops a started server, then frees the call objects, the gRPC server,
    // the services and the completion queue, in that order.
    ~Server();

    // Builds and starts everything. false when already started or when the
    // server could not be built (the address is taken, for instance).
    bool start();
    // The first step of the stop: no more calls (those not yet started
    // end CANCELLED), without waiting. Does nothing when not started or
    // already stopping.
    void beginStop();
    // After beginStop(): whether a handler still runs, or a call taken by
    // gRPC has not reached its handler yet. false when not started.
    bool callsUnderWay();
    // beginStop(), then lets the calls in progress end (those whose client
    // gave up too), gives their replies until `deadline` to be sent,
    // cancels the calls left and shuts their connections down (logged with
    // the client and the bytes it took), drains the queue and joins the
    // threads. true once gRPC has let go; false when it did not within
    // kReleaseWait after the deadline: the server and its threads are left
    // as they are, and must not be destroyed (the process ends without
    // them). Does nothing when not started or already stopped.
    bool stop(std::chrono::steady_clock::time_point deadline);
    // The same, with the deadline tovra::app::kReplyGrace after the
    // handlers' end.
    bool stop();

    // Whether the stop had to cut connections at its deadline. gRPC may then
    // still be polling their writes, for up to 10 s a round, and the last
    // release of its library, as this object goes, waits for that round to
    // end: a process that must end at once does not destroy it.
    bool connectionsCut() const noexcept { return cut_; }

    // The port the server listens on; 0 until started.
    int port() const noexcept { return port_; }
    // The dispatcher of a started server (null before), for inspection.
    Dispatcher* dispatcher() const noexcept { return dispatcher_.get(); }

private:
    // Constant after construction.
    const std::string address_;
    const CallDataFactory metodos_;

    std::vector<std::thread> threads_;
    std::unique_ptr<grpc::Server> server_;  // non-null: started
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<grpc::ServerCompletionQueue> queue_;
    grpc_completion_queue* fim_ = nullptr;  // non-null: stopping; gRPC's notice of its shutdown
    int port_ = 0;
    bool stopped_ = false;
    bool abandoned_ = false;  // gRPC did not let go: nothing may be destroyed
    bool cut_ = false;        // connections were cut at the stop's deadline
};

}  // namespace TOVRA::App::Grpc
