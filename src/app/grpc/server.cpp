#include "app/grpc/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpc/support/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "app/grpc/dispatcher.h"
#include "app/log.h"

namespace TOVRA::App::Grpc {

namespace {

// Takes events until the queue is shut down and drained.
void poll(grpc::ServerCompletionQueue* queue, Dispatcher* dispatcher) {
    for (;;) {
        void* tag = nullptr;
        bool ok = false;
        auto status = queue->AsyncNext(&tag, &ok, gpr_inf_future(GPR_CLOCK_REALTIME));
        if (status == grpc::CompletionQueue::SHUTDOWN) return;
        if (status == grpc::CompletionQueue::GOT_EVENT) dispatcher->dispatch(tag, ok);
    }
}

// The order gRPC asks of an asynchronous server: no more calls (those not
// yet started are cancelled), then the end of the handlers running, whose
// clients may have given up (each issues its Finish while the queue takes
// operations), then the server's shutdown, which waits for the replies to
// be sent, at most kReplyDeadline: a client that takes nothing of its reply
// does not hold it, its call is cancelled. Only then the queue's shutdown;
// the threads drain it and end.
void parar(grpc::Server& server, Dispatcher& dispatcher, grpc::ServerCompletionQueue& queue,
           std::vector<std::thread>& threads) {
    dispatcher.shutdown();
    // The server's own shutdown begins here, without waiting: it takes no
    // more calls; Shutdown() below waits for the same end with a deadline.
    // The queue of this first notice is gRPC's own, not the C++ wrapper,
    // whose events must carry its tag objects.
    grpc_completion_queue* fim = grpc_completion_queue_create_for_next(nullptr);
    grpc_server_shutdown_and_notify(server.c_server(), fim, nullptr);
    // Without a polling thread (a start that failed at the first) no
    // handler has run, and no event would come.
    if (!threads.empty()) dispatcher.waitForHandlers();
    const auto inicio = std::chrono::steady_clock::now();
    server.Shutdown(std::chrono::system_clock::now() + Server::kReplyDeadline);
    if (std::chrono::steady_clock::now() - inicio >= Server::kReplyDeadline) {
        tovra::app::log::write(tovra::app::log::categories::grpc_error, lumo::log::v0::level::warning,
                               "Respostas canceladas no encerramento: os clientes não as receberam em {0} s",
                               Server::kReplyDeadline.count());
    }
    grpc_completion_queue_shutdown(fim);
    while (grpc_completion_queue_next(fim, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
    }
    grpc_completion_queue_destroy(fim);
    dispatcher.stopHandlers();
    queue.Shutdown();
    for (auto& t : threads) t.join();
}

// Why the address cannot be listened on, for the log: gRPC tells only that
// no address was added. Binds an IPv4 socket to it as gRPC would (address
// reuse on, port reuse off) and gives the system's reason; "" when that bind
// works, or the address is not IPv4.
std::string motivo_da_porta(const std::string& address) {
    const auto dois_pontos = address.rfind(':');
    if (dois_pontos == std::string::npos) return {};
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + dois_pontos + 1)));
    if (::inet_pton(AF_INET, address.substr(0, dois_pontos).c_str(), &endereco.sin_addr) != 1) return {};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const int um = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    std::string motivo;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) != 0 || ::listen(fd, 1) != 0)
        motivo = std::strerror(errno);
    ::close(fd);
    return motivo;
}

// A queue is destroyed only after it has been shut down and emptied.
void drain(grpc::ServerCompletionQueue& queue) {
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
}

}  // namespace

Server::Server() : Server("0.0.0.0:50334") {}

Server::Server(std::string address) : Server(std::move(address), &createCallData) {}

Server::Server(std::string address, CallDataFactory metodos) : address_(std::move(address)), metodos_(metodos) {}

Server::~Server() {
    stop();
    // gRPC needs the call objects gone before the server, and the server
    // gone before its services and its completion queue.
    if (dispatcher_) dispatcher_->releaseCallData();
    server_.reset();
    dispatcher_.reset();
    queue_.reset();
}

bool Server::start() {
    if (server_) return false;

    grpc::ServerBuilder builder;
    auto dispatcher = std::make_unique<Dispatcher>(metodos_);
    int port = 0;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials(), &port);
    // A second daemon must fail to start, not share the port.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
    std::unique_ptr<grpc::ServerCompletionQueue> queue = builder.AddCompletionQueue(true);
    dispatcher->registerServices(builder);

    // On failure nothing was armed: the queue is empty and its destructor
    // shuts it down.
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        const std::string motivo = motivo_da_porta(address_);
        tovra::app::log::write(tovra::app::log::categories::grpc_error, lumo::log::v0::level::error,
                               "Não foi possível escutar em {0}: {1}", address_,
                               motivo.empty() ? std::string("o gRPC recusou o endereço") : motivo);
        return false;
    }

    dispatcher->start(queue.get());

    std::vector<std::thread> threads;
    try {
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(poll, queue.get(), dispatcher.get());
    } catch (const std::exception& e) {
        tovra::app::log::write(tovra::app::log::categories::grpc_error, lumo::log::v0::level::error,
                               "Falha ao iniciar a thread de atendimento GRPC {0} de {1}: {2}", threads.size() + 1,
                               kThreads, e.what());
        parar(*server, *dispatcher, *queue, threads);
        drain(*queue);
        dispatcher->releaseCallData();
        server.reset();
        return false;
    }

    threads_ = std::move(threads);
    dispatcher_ = std::move(dispatcher);
    queue_ = std::move(queue);
    server_ = std::move(server);
    port_ = port;
    return true;
}

void Server::stop() {
    if (!server_ || stopped_) return;
    stopped_ = true;
    parar(*server_, *dispatcher_, *queue_, threads_);
}

}  // namespace TOVRA::App::Grpc
