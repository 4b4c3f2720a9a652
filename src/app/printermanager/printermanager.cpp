#include "app/printermanager/printermanager.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <tovra/network/brisel/codec.h>

#include "app/brisel/printservicepush.h"
#include "app/database.h"
#include "app/log.h"
#include "app/printermanager/lote.h"
#include "email/email.h"

namespace tovra::app {

namespace {

using lumo::log::v0::level;
using log::categories::printermanager;
using impressao::EmEnvio;
using impressao::Reserva;

// A push stays well below the protocol's frame limit: the jobs that do not
// fit wait for the next cycle.
constexpr std::size_t kLimitePush = TOVRA::Network::Brisel::kMaxRequestPayload;
// The bytes of the first push on a connection, before its link has shown
// its rate: what a link at 4.4 KB/s takes in 30 s, and at most about 1 s of
// a 1 Mbit/s one, which then doubles push by push while its pushes fill.
constexpr std::size_t kPrimeiroEnvio = 128 * 1024;
// The most a push carries beyond its queues' first jobs, however fast its
// link has been: what a link at 10 KB/s takes in 10 minutes. A link that
// slows down holds no more than that of its companies' jobs, for as long
// as its new rate takes it; a fast one still drains a backlog at about
// this much a cycle once its pushes have grown (60 MB in 13 pushes).
constexpr std::size_t kMaiorEnvio = 6'000'000;

bool todos_os_tipos(const TOVRA::Network::Brisel::Stream& stream) {
    const std::uint32_t versao = stream.protocolVersion();
    return versao >= 2 && versao <= 17;
}

}  // namespace

struct printer_manager::servico {
    StreamPtr stream;
    conexao registro;
    std::string cliente;                            // address:port, for the records
    std::chrono::steady_clock::time_point proximo;  // its next push is due
    std::size_t tamanho = kPrimeiroEnvio;           // the bytes its next push may carry (the header says how)

    // The push under way, and what it carries.
    std::unique_ptr<TOVRA::App::Brisel::PushEmCurso> push;
    Reserva reserva;
    std::size_t bytes = 0;      // its message's payload
    bool cheio = false;         // a job waited for want of room in it
    std::chrono::milliseconds espera{0};
};

printer_manager::printer_manager() : limite_push_(kLimitePush), limite_coleta_(Email::kLimitePendentes) {}

printer_manager::~printer_manager() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!conexoes_.empty()) log::write(printermanager, level::debug, "Destruído com conexões abertas");
}

printer_manager& printer_manager::instance() {
    static printer_manager manager;
    return manager;
}

void printer_manager::registrar(const StreamPtr& stream, const std::vector<tovra::core::cnpj>& cnpjs,
                                const std::vector<QString>& impressoras, bool receberImpressoes, bool receberEmails) {
    if (!stream) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock: a registration never slips in after parar() has
    // emptied the table.
    if (estado_.load() != executando) return;
    if (conexoes_.emplace(stream, conexao{cnpjs, impressoras, receberImpressoes, receberEmails}).second) {
        novas_ = true;
        acordar_.notify_all();
    }
}

std::size_t printer_manager::conexoes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return conexoes_.size();
}

bool printer_manager::aguardar_execucao(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return iniciado_.wait_for(lock, timeout, [this] { return estado_.load() == executando; });
}

void printer_manager::executar() {
    int esperado = ocioso;
    if (!estado_.compare_exchange_strong(esperado, executando)) {
        log::write(printermanager, level::warning, "Já está em execução");
        return;
    }
    struct Ocioso {
        std::atomic<int>& estado;
        ~Ocioso() { estado.store(ocioso); }
    } ao_sair{estado_};

    std::unique_lock<std::mutex> lock(mutex_);
    iniciado_.notify_all();
    for (;;) {
        const bool rodando = estado_.load() == executando;
        // A new registration is pushed an interval from now; once stopping
        // only the pushes under way are left.
        if (rodando && novas_) {
            const auto primeiro = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalo_ms_.load());
            for (const auto& [stream, registro] : conexoes_) {
                if (servicos_.count(stream)) continue;
                auto s = std::make_unique<servico>();
                s->stream = stream;
                s->registro = registro;
                asio::error_code ec;
                const auto par = stream->socket().remote_endpoint(ec);
                s->cliente = ec ? std::string("desconhecido")
                                : par.address().to_string() + ":" + std::to_string(par.port());
                s->proximo = primeiro;
                servicos_.emplace(stream, std::move(s));
            }
        }
        novas_ = false;
        lock.unlock();
        std::vector<StreamPtr> encerradas;
        if (!rodando)
            for (auto it = servicos_.begin(); it != servicos_.end();)
                it = it->second->push ? std::next(it) : servicos_.erase(it);
        acompanhar(encerradas);
        iniciar_devidos(encerradas);
        for (const auto& stream : encerradas) servicos_.erase(stream);
        lock.lock();
        for (const auto& stream : encerradas) conexoes_.erase(stream);
        if (estado_.load() != executando) {
            bool em_curso = false;
            for (const auto& [stream, s] : servicos_) em_curso = em_curso || s->push != nullptr;
            if (!em_curso) break;
        }
        acordar_.wait_until(lock, proximo_passo(),
                            [this, rodando] { return novas_ || (rodando && estado_.load() != executando); });
    }
    servicos_.clear();
}

void printer_manager::parar() {
    int esperado = executando;
    if (!estado_.compare_exchange_strong(esperado, parando)) return;
    // Dropped after the lock is let go.
    std::unordered_map<StreamPtr, conexao> registros;
    std::lock_guard<std::mutex> lock(mutex_);
    registros.swap(conexoes_);
    acordar_.notify_all();
}

std::chrono::steady_clock::time_point printer_manager::proximo_passo() const {
    const auto agora = std::chrono::steady_clock::now();
    auto ate = agora + std::chrono::milliseconds(intervalo_ms_.load());
    for (const auto& [stream, s] : servicos_) {
        if (s->push) return agora + TOVRA::App::Brisel::kVerificacaoPush;
        ate = std::min(ate, s->proximo);
    }
    return ate;
}

void printer_manager::acompanhar(std::vector<StreamPtr>& encerradas) {
    for (auto& [stream, s] : servicos_) {
        if (!s->push) continue;
        bool manter = true;
        try {
            const auto resultado = s->push->verificar();
            if (!resultado) continue;
            const std::uint64_t recebidos = s->push->recebidos();
            const auto duracao = s->push->duracao();
            s->push.reset();
            manter = concluir(*s, *resultado, recebidos, duracao);
        } catch (const std::exception& e) {
            log::write(printermanager, level::error, "Falha inesperada ao atender o serviço de impressão: {0}",
                       e.what());
            abandonar(*s);
            manter = false;
        }
        s->proximo = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalo_ms_.load());
        if (!manter) encerradas.push_back(stream);
    }
}

void printer_manager::iniciar_devidos(std::vector<StreamPtr>& encerradas) {
    for (auto& [stream, s] : servicos_) {
        // Stopping: no push starts; the jobs stay pending.
        if (estado_.load() != executando) return;
        if (s->push || s->proximo > std::chrono::steady_clock::now()) continue;
        bool manter = true;
        try {
            manter = iniciar(*s);
        } catch (const std::exception& e) {
            log::write(printermanager, level::error, "Falha inesperada ao atender o serviço de impressão: {0}",
                       e.what());
            abandonar(*s);
        }
        if (!s->push) s->proximo = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalo_ms_.load());
        if (!manter) encerradas.push_back(stream);
    }
}

void printer_manager::abandonar(servico& s) {
    s.push.reset();
    TOVRA::Sql::Error erro;
    auto& db = database::tovra_database(erro);
    if (!erro) impressao::devolver(db, s.reserva);
    EmEnvio{emails_em_envio_, impressoes_em_envio_}.tirar(s.reserva);
    s.reserva = {};
}

bool printer_manager::iniciar(servico& s) {
    // A connection the print service has closed takes nothing: it leaves
    // the table without a push.
    if (s.stream->peerClosed()) {
        log::write(printermanager, level::error, "Falha ao concluir processo.");
        return false;
    }
    TOVRA::Sql::Error erro;
    auto& db = database::tovra_database(erro);
    impressao::Envio envio;
    // Without the database nothing is collected; the push goes all the
    // same, empty: it is what restarts the request loop of a print service
    // that registered meanwhile. The jobs taken are the service's as they
    // are taken: should the making of the push throw half-way, abandonar()
    // hands them back.
    if (erro) {
        database::log_sql_error(erro);
    } else {
        envio = impressao::montar(db, s.registro, todos_os_tipos(*s.stream), s.tamanho, limite_push_.load(),
                                  limite_coleta_.load(), EmEnvio{emails_em_envio_, impressoes_em_envio_}, s.reserva);
    }
    s.bytes = envio.bytes;
    s.cheio = envio.cheio;
    // The stop came while the jobs were collected: no push starts.
    if (estado_.load() != executando) {
        if (!erro) impressao::devolver(db, s.reserva);
        EmEnvio{emails_em_envio_, impressoes_em_envio_}.tirar(s.reserva);
        s.reserva = {};
        return true;
    }
    s.espera = std::chrono::milliseconds(espera_push_ms_.load());
    s.push = std::make_unique<TOVRA::App::Brisel::PushEmCurso>(s.stream, std::move(envio.mensagem), s.espera, &limite_);
    return true;
}

bool printer_manager::concluir(servico& s, TOVRA::App::Brisel::ResultadoPush resultado, std::uint64_t recebidos,
                               std::chrono::steady_clock::duration duracao) {
    using TOVRA::App::Brisel::ResultadoPush;
    const Reserva reserva = std::move(s.reserva);
    s.reserva = {};
    struct Tirar {
        EmEnvio em_envio;
        const Reserva& reserva;
        ~Tirar() { em_envio.tirar(reserva); }
    } ao_sair{EmEnvio{emails_em_envio_, impressoes_em_envio_}, reserva};
    TOVRA::Sql::Error erro;
    auto& db = database::tovra_database(erro);
    if (erro && reserva.size() != 0) database::log_sql_error(erro);
    const auto pendentes = [&] {
        if (!erro) impressao::devolver(db, reserva);
    };
    switch (resultado) {
    case ResultadoPush::enviado:
        // A success once its jobs are recorded as sent. Those not recorded
        // stay marked as being pushed, and the next look at their company's
        // queue makes them pending again: they go again.
        if (reserva.size() != 0 && (erro || !impressao::marcar_enviados(db, reserva))) {
            log::write(printermanager, level::error,
                       "Falha ao marcar como enviados os {0} trabalho(s) do envio ao serviço de impressão {1}: eles "
                       "voltam a ficar pendentes e serão enviados de novo",
                       reserva.size(), s.cliente);
            return true;
        }
        log::write(printermanager, level::information, "Processo conluído com sucesso.");
        dimensionar(s, recebidos, duracao);
        return true;
    case ResultadoPush::adiado:
        // The connection was too busy to take the push: its jobs wait for
        // the next cycle, and the print service stays registered.
        log::write(printermanager, level::warning, "{0}",
                   "Serviço de impressão ocupado: envio adiado para o próximo ciclo");
        pendentes();
        return true;
    case ResultadoPush::falhou:
    case ResultadoPush::expirou:
    case ResultadoPush::interrompido: break;
    }
    pendentes();
    // One record for a push that did not end taken: while the daemon stops,
    // the stop's, with its client, what it took and, when the push's own
    // bound ended it, that bound.
    const QString segundos = QString::number(s.espera.count() / 1000.0);
    const std::uint64_t minimo = TOVRA::App::Brisel::minimoNaJanela(s.espera);
    if (estado_.load() == executando && resultado != ResultadoPush::interrompido) {
        if (resultado == ResultadoPush::expirou)
            log::write(printermanager, level::warning,
                       "O serviço de impressão {0} parou de receber o envio: em {1} s não recebeu {2} bytes dele "
                       "(recebeu {3} de {4}); os trabalhos continuam pendentes",
                       s.cliente, segundos, minimo, recebidos,
                       s.bytes + TOVRA::Network::Brisel::kFrameHeaderSize);
        log::write(printermanager, level::error, "Falha ao concluir processo.");
    } else if (resultado == ResultadoPush::expirou) {
        log::write(printermanager, level::warning,
                   "Envio ao serviço de impressão {0} abandonado no encerramento: em {1} s não recebeu {2} bytes "
                   "dele (recebeu {3} bytes dele); os trabalhos continuam pendentes",
                   s.cliente, segundos, minimo, recebidos);
    } else {
        log::write(printermanager, level::warning,
                   "Envio ao serviço de impressão {0} abandonado no encerramento: recebeu {1} bytes dele; os "
                   "trabalhos continuam pendentes",
                   s.cliente, recebidos);
    }
    return false;
}

void printer_manager::dimensionar(servico& s, std::uint64_t recebidos, std::chrono::steady_clock::duration duracao) {
    const auto janela = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.espera);
    // What the link took in a window at the rate this push showed: what it
    // can take, when the push took longer than a window; when it took less,
    // at least that much (a small push may have gone at once into the
    // buffers on the way, and the rate it shows is their latency's).
    std::uint64_t por_janela = UINT64_MAX;
    if (duracao.count() > 0 && recebidos <= UINT64_MAX / std::uint64_t(janela.count()))
        por_janela = recebidos * std::uint64_t(janela.count()) / std::uint64_t(duracao.count());
    if (duracao > janela) {
        s.tamanho = std::size_t(por_janela);
    } else if (s.cheio) {
        // Jobs waited for want of room: it grows, to twice at most.
        const std::uint64_t dobro = 2 * std::uint64_t(std::max(s.tamanho, s.bytes));
        s.tamanho = std::size_t(std::min<std::uint64_t>({limite_push_.load(), dobro, por_janela}));
    }
    s.tamanho = std::min(s.tamanho, kMaiorEnvio);
}

}  // namespace tovra::app
