#include "servicoimpressao.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <tovra/network/brisel/codec.h>

namespace tovra::test {

namespace msg = TOVRA::Network::Brisel::message;
namespace brisel = TOVRA::Network::Brisel;

ServicoImpressao::ServicoImpressao(std::uint16_t porta, Registro registro, long taxa, bool reconectar)
    : porta_(porta), registro_(std::move(registro)), reconectar_(reconectar), taxa_(taxa) {
    if (registrar()) leitor_ = std::thread([this] { ler(); });
}

// Joins before closing, because the reader still uses fd_ and may be replacing cliente_ in
// registrar().
ServicoImpressao::~ServicoImpressao() {
    parar_ = true;
    if (leitor_.joinable()) leitor_.join();
    if (cliente_) cliente_->close();
}

bool ServicoImpressao::registrar() {
    if (cliente_) cliente_->close();
    cliente_ = std::make_unique<TOVRA::Network::Brisel::Client>();
    asio::error_code ec;
    cliente_->socket().open(asio::ip::tcp::v4(), ec);
    // Set before connecting, since TCP settles its window scaling in the handshake. The small
    // buffer makes a slow or stopped reader push back on the server early.
    if (!ec) cliente_->socket().set_option(asio::socket_base::receive_buffer_size(4096), ec);
    if (ec || cliente_->connect("127.0.0.1", porta_) || cliente_->handshake(17)) return false;
    msg::RequisicaoConectarPrintService r;
    r.cnpjs = registro_.cnpjs;
    r.impressoras = registro_.impressoras;
    r.receberImpressoes = registro_.impressoes;
    r.receberEmails = registro_.emails;
    if (cliente_->send(std::move(r))) return false;
    porta_local_ = cliente_->socket().local_endpoint(ec).port();
    // The descriptor still belongs to cliente_ and is good only until the next close.
    fd_ = cliente_->socket().native_handle();
    ++conexoes_;
    return true;
}

std::vector<ServicoImpressao::Push> ServicoImpressao::pushes() const {
    std::lock_guard<std::mutex> l(mutex_);
    return pushes_;
}

// Counts over every connection, so a job sent again after a reconnect counts twice.
int ServicoImpressao::vezes(const std::string& trabalho) const {
    int n = 0;
    for (const auto& p : pushes()) n += int(std::count(p.trabalhos.begin(), p.trabalhos.end(), trabalho));
    return n;
}

// Sees only bytes still in the kernel; a partial frame already taken by ler() does not count.
bool ServicoImpressao::chegando() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

namespace {

// Builds one string per job, prefixed by its list: key 123 with 2 copies in the first list gives
// "i:123:2". Emails carry only the recipient.
std::vector<std::string> trabalhos(const msg::RespostaConectarPrintServiceConcluido& p) {
    std::vector<std::string> t;
    const auto impressao = [&](const char* lista, const auto& jobs) {
        for (const auto& i : jobs)
            t.push_back(lista + i.chave.toStdString() + ":" + std::to_string(unsigned(i.copias)));
    };
    const auto email = [&](const char* lista, const auto& jobs) {
        for (const auto& e : jobs) t.push_back(lista + e.dados.destinatario.toStdString());
    };
    impressao("i:", p.impressoesAutorizacao);
    impressao("i-carta:", p.impressoesCartaCorrecao);
    impressao("i-fsda:", p.impressoesFsda);
    email("e:", p.emailsAutorizacao);
    email("e-cancelamento:", p.emailsCancelamento);
    email("e-carta:", p.emailsCartaCorrecao);
    email("e-fsda:", p.emailsFsda);
    email("e-nfce:", p.emailsNFCe);
    return t;
}

}  // namespace

void ServicoImpressao::ler() {
    std::vector<std::uint8_t> dados;
    auto permitido = Clock::now();
    while (!parar_) {
        const long taxa = taxa_;
        // Sleeps at most 100 ms at a time so that parar_ is noticed during a long wait.
        std::this_thread::sleep_until(std::min(permitido, Clock::now() + std::chrono::milliseconds(100)));
        if (Clock::now() < permitido) continue;
        // With no events requested, poll still reports errors and hang-ups, so a stopped reader
        // notices a cut without reading.
        pollfd p{fd_, short(taxa == kParado ? 0 : POLLIN), 0};
        if (::poll(&p, 1, 100) == 0) continue;
        bool cortada = (p.revents & (POLLERR | POLLHUP)) != 0;
        std::uint8_t bloco[4096];
        ssize_t n = 0;
        if (!cortada && taxa != kParado) {
            n = ::recv(fd_, bloco, sizeof bloco, 0);
            if (n < 0 && errno == EINTR) continue;
            cortada = n <= 0;
        }
        if (cortada) {
            ++cortadas_;
            // Half a frame from the old connection would misalign the new stream.
            dados.clear();
            if (!reconectar_) return;
            if (taxa == kParado) taxa_ = kLivre;
            if (!registrar()) return;
            continue;
        }
        if (n <= 0) continue;
        // The next read comes when this one's bytes have taken their time
        // at the rate: a read that woke late (a loaded machine) makes up
        // for up to 200 ms, one that waited for a push gets no credit for it.
        const auto agora = Clock::now();
        // The rate is in bytes per second: 4096 bytes at 8192 delay the next read by 500 ms.
        if (taxa > 0)
            permitido = std::max(permitido, agora - std::chrono::milliseconds(200)) +
                        std::chrono::microseconds(n * 1000000 / taxa);
        dados.insert(dados.end(), bloco, bloco + n);
        while (dados.size() >= brisel::kFrameHeaderSize) {
            const auto h = brisel::readFrameHeader(dados.data());
            const std::size_t quadro = brisel::kFrameHeaderSize + h.length;
            if (dados.size() < quadro) break;
            brisel::MessageStorage m;
            Push push{agora, quadro, conexoes_, {}};
            // A frame that fails to decode or holds another message is still recorded, with its
            // size and no jobs.
            if (!brisel::decodePayload(h, dados.data() + brisel::kFrameHeaderSize, m) &&
                m.holds<msg::RespostaConectarPrintServiceConcluido>())
                push.trabalhos = trabalhos(m.get<msg::RespostaConectarPrintServiceConcluido>());
            {
                std::lock_guard<std::mutex> l(mutex_);
                pushes_.push_back(std::move(push));
            }
            dados.erase(dados.begin(), dados.begin() + std::ptrdiff_t(quadro));
        }
    }
}

}  // namespace tovra::test
