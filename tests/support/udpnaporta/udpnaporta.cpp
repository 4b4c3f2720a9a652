// Gives a process a connected UDP socket on the port number of each TCP
// port it listens on, as a resolver's socket may come to hold one (the
// daemon's default ports lie in the system's range of ephemeral ports),
// and tells whether the process shuts one of them down. Loaded before
// everything else:
//
//   LD_PRELOAD=libtovra_udp_na_porta.so TOVRA_UDP_NA_PORTA_PAR=PORT program
//
// after each listen() that works on a TCP socket of the process, binds a
// UDP socket to 127.0.0.1 and the listener's port and connects it to
// 127.0.0.1:PORT (the test's own UDP socket), and writes on standard error
// "udpnaporta: socket UDP 127.0.0.1:P -> 127.0.0.1:PORT". A shutdown() of
// one of them, through whatever descriptor, writes "udpnaporta: shutdown
// do socket UDP 127.0.0.1:P". Unset, or not a port: nothing is made.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using listen_t = int (*)(int, int);
using shutdown_t = int (*)(int, int);

int par() {
    static const int porta = [] {
        const char* texto = std::getenv("TOVRA_UDP_NA_PORTA_PAR");
        const long n = texto != nullptr ? std::strtol(texto, nullptr, 10) : 0L;
        return n > 0 && n < 65536 ? static_cast<int>(n) : 0;
    }();
    return porta;
}

// The sockets made: their inodes (0: none yet) and ports. A few listeners
// at most.
constexpr int kMaximo = 8;
std::atomic<int> g_reservados{0};
std::atomic<ino_t> g_inodes[kMaximo];
std::atomic<int> g_portas[kMaximo];

ino_t inode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// The TCP port the listening socket holds; 0 for anything else.
int porta_tcp(int fd) {
    int tipo = 0;
    socklen_t tamanho = sizeof tipo;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &tipo, &tamanho) != 0 || tipo != SOCK_STREAM) return 0;
    sockaddr_storage local{};
    tamanho = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &tamanho) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return 0;
}

void fazer_udp(int porta) {
    const int indice = g_reservados.fetch_add(1);
    if (indice >= kMaximo) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    endereco.sin_port = htons(static_cast<std::uint16_t>(porta));
    sockaddr_in destino = endereco;
    destino.sin_port = htons(static_cast<std::uint16_t>(par()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&destino), sizeof destino) != 0) {
        ::close(fd);
        return;
    }
    g_portas[indice] = porta;
    g_inodes[indice] = inode(fd);
    std::fprintf(stderr, "udpnaporta: socket UDP 127.0.0.1:%d -> 127.0.0.1:%d\n", porta, par());
}

}  // namespace

extern "C" int listen(int fd, int backlog) {
    static const auto real = reinterpret_cast<listen_t>(::dlsym(RTLD_NEXT, "listen"));
    const int r = real(fd, backlog);
    if (r == 0 && par() > 0) {
        if (const int porta = porta_tcp(fd)) fazer_udp(porta);
    }
    return r;
}

extern "C" int shutdown(int fd, int how) {
    static const auto real = reinterpret_cast<shutdown_t>(::dlsym(RTLD_NEXT, "shutdown"));
    const ino_t alvo = g_reservados.load() > 0 ? inode(fd) : 0;
    for (int i = 0; alvo != 0 && i < kMaximo; ++i)
        if (g_inodes[i].load() == alvo)
            std::fprintf(stderr, "udpnaporta: shutdown do socket UDP 127.0.0.1:%d\n", g_portas[i].load());
    return real(fd, how);
}
