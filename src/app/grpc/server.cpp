#include "app/grpc/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpc/support/time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/encerramento.h"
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

// A steady-clock time as a deadline of gRPC core.
gpr_timespec prazo(std::chrono::steady_clock::time_point ate) {
    const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(ate - std::chrono::steady_clock::now());
    return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                        gpr_time_from_millis(std::max<std::int64_t>(falta.count(), 0), GPR_TIMESPAN));
}

// The first step of the stop: no call object is armed any more, and the
// server's own shutdown begins without waiting: it takes no more calls (the
// ones not started are cancelled). The queue returned gets gRPC's notice
// that the shutdown is complete; it is gRPC's own, not the C++ wrapper,
// whose events must carry its tag objects.
grpc_completion_queue* iniciar_parada(grpc::Server& server, Dispatcher& dispatcher) {
    dispatcher.shutdown();
    grpc_completion_queue* fim = grpc_completion_queue_create_for_next(nullptr);
    grpc_server_shutdown_and_notify(server.c_server(), fim, nullptr);
    return fim;
}

// Whether gRPC's notice that its shutdown is complete came by `ate`.
bool notificado(grpc_completion_queue* fim, std::chrono::steady_clock::time_point ate) {
    return grpc_completion_queue_next(fim, prazo(ate), nullptr).type == GRPC_OP_COMPLETE;
}

// Whether the descriptor is a TCP socket: gRPC's connections are, while a
// UDP socket (a resolver's, say) may hold the same port number and a peer.
bool tcp(int fd) {
    int tipo = 0, protocolo = 0;
    socklen_t tamanho = sizeof tipo;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &tipo, &tamanho) != 0 || tipo != SOCK_STREAM) return false;
    tamanho = sizeof protocolo;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocolo, &tamanho) == 0 && protocolo == IPPROTO_TCP;
}

// The TCP connection accepted on the port that the descriptor holds: its
// client as "IP:port"; nullopt for any other descriptor (the listener has
// no client).
std::optional<std::string> conexao_da_porta(int fd, int port) {
    if (!tcp(fd)) return std::nullopt;
    sockaddr_storage local{};
    socklen_t tamanho = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &tamanho) != 0) return std::nullopt;
    if (local.ss_family == AF_INET) {
        if (ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) != port) return std::nullopt;
    } else if (local.ss_family == AF_INET6) {
        if (ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port) != port) return std::nullopt;
    } else {
        return std::nullopt;
    }
    sockaddr_storage par{};
    tamanho = sizeof par;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&par), &tamanho) != 0) return std::nullopt;
    char ip[INET6_ADDRSTRLEN] = {};
    int porta = 0;
    if (par.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(par);
        ::inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
        porta = ntohs(v4.sin_port);
    } else {
        // An IPv4 client on the dual-stack socket is named as IPv4.
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(par);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, ip, sizeof ip);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
        porta = ntohs(v6.sin6_port);
    }
    return std::string(ip) + ":" + std::to_string(porta);
}

// Bytes sent on the connection that its client has acknowledged.
std::uint64_t bytes_recebidos(int fd) {
    tcp_info info{};
    socklen_t tamanho = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &tamanho) != 0) return 0;
    return tamanho >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked ? info.tcpi_bytes_acked : 0;
}

// Shuts down every TCP connection the process holds on the gRPC port, each
// logged with its client and the bytes it took. gRPC closes a connection
// only once the write in flight on it has ended, and a write that the
// client's TCP never takes ends only when the kernel gives the connection
// up: the shutdown fails that write at once, and the closing goes on. The
// connection resets (no lingering), so that the kernel does not go on
// sending to a client the daemon no longer serves. Each descriptor is
// looked at and shut down through a duplicate of its own: should gRPC close
// it meanwhile and the number be reused, the duplicate still names the
// socket that was looked at.
void cortar_conexoes(int port) {
    std::vector<int> descritores;
    if (DIR* pasta = ::opendir("/proc/self/fd")) {
        while (const dirent* entrada = ::readdir(pasta)) {
            if (entrada->d_name[0] == '.') continue;
            const int fd = std::atoi(entrada->d_name);
            if (fd != ::dirfd(pasta)) descritores.push_back(fd);
        }
        ::closedir(pasta);
    }
    for (const int original : descritores) {
        const int fd = ::fcntl(original, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) continue;
        if (const auto cliente = conexao_da_porta(fd, port)) {
            const std::uint64_t recebidos = bytes_recebidos(fd);
            const linger sem_espera{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &sem_espera, sizeof sem_espera);
            ::shutdown(fd, SHUT_RDWR);
            tovra::app::log::write(tovra::app::log::categories::grpc_error, lumo::log::v0::level::warning,
                                   "Conexão encerrada no encerramento: o cliente {0} recebeu {1} bytes nela", *cliente,
                                   recebidos);
        }
        ::close(fd);
    }
}

// The rest of the stop, after iniciar_parada(): the handlers running end
// (their clients may have given up; each issues its Finish while the queue
// takes operations), then the replies have until the deadline (given, or
// tovra::app::kReplyGrace from the handlers' end) to be sent. At the
// deadline the calls left are cancelled and their connections shut down
// (`cortou` set); gRPC then has kReleaseWait to complete its shutdown, or it
// is given up (false: nothing may be destroyed). Then the queue's shutdown;
// the threads drain it and end.
bool concluir_parada(grpc::Server& server, Dispatcher& dispatcher, grpc::ServerCompletionQueue& queue,
                     std::vector<std::thread>& threads, grpc_completion_queue* fim, int port,
                     std::optional<std::chrono::steady_clock::time_point> deadline, bool& cortou) {
    // Without a polling thread (a start that failed at the first) no
    // handler has run, and no event would come.
    if (!threads.empty()) dispatcher.waitForHandlers();
    const auto ate = deadline.value_or(std::chrono::steady_clock::now() + tovra::app::kReplyGrace);
    if (!notificado(fim, ate)) {
        tovra::app::log::write(tovra::app::log::categories::grpc_error, lumo::log::v0::level::warning,
                               "Respostas canceladas no encerramento: os clientes não as receberam em {0} s",
                               tovra::app::kReplyGrace.count());
        grpc_server_cancel_all_calls(server.c_server());
        cortar_conexoes(port);
        cortou = true;
        if (!notificado(fim, std::chrono::steady_clock::now() + Server::kReleaseWait)) {
            tovra::app::log::write(tovra::app::log::categories::grpc_error, lumo::log::v0::level::error,
                                   "O gRPC não concluiu o encerramento {0} s depois do corte das conexões: "
                                   "o servidor é abandonado",
                                   Server::kReleaseWait.count());
            return false;
        }
    }
    // gRPC's shutdown is complete: this returns at once.
    server.Shutdown();
    grpc_completion_queue_shutdown(fim);
    while (grpc_completion_queue_next(fim, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr).type != GRPC_QUEUE_SHUTDOWN) {
    }
    grpc_completion_queue_destroy(fim);
    dispatcher.stopHandlers();
    queue.Shutdown();
    for (auto& t : threads) t.join();
    return true;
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
    if (abandoned_) {
        // gRPC still holds what it did not let go: the process ends without
        // destroying any of it.
        for (auto& t : threads_) t.detach();
        (void)dispatcher_.release();
        (void)queue_.release();
        (void)server_.release();
        return;
    }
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
        bool cortou = false;
        concluir_parada(*server, *dispatcher, *queue, threads, iniciar_parada(*server, *dispatcher), port, std::nullopt,
                        cortou);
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

void Server::beginStop() {
    if (!server_ || stopped_ || fim_ != nullptr) return;
    fim_ = iniciar_parada(*server_, *dispatcher_);
}

bool Server::callsUnderWay() { return server_ && !stopped_ && !dispatcher_->handlersIdle(); }

bool Server::stop(std::chrono::steady_clock::time_point deadline) {
    if (!server_ || stopped_) return !abandoned_;
    beginStop();
    stopped_ = true;
    abandoned_ = !concluir_parada(*server_, *dispatcher_, *queue_, threads_, fim_, port_, deadline, cut_);
    return !abandoned_;
}

bool Server::stop() {
    if (!server_ || stopped_) return !abandoned_;
    beginStop();
    stopped_ = true;
    abandoned_ = !concluir_parada(*server_, *dispatcher_, *queue_, threads_, fim_, port_, std::nullopt, cut_);
    return !abandoned_;
}

}  // namespace TOVRA::App::Grpc
