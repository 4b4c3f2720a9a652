#include "app/printermanager/printermanager.h"

#include <QHash>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <tovra/network/brisel/codec.h>
#include <tovra/network/brisel/data.h>
#include <tovra/network/brisel/message.h>
#include <tovra/network/brisel/wire.h>

#include "app/brisel/printservicepush.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/impressao.h"
#include "app/log.h"
#include "app/printermanager/empresa.h"
#include "email/email.h"

namespace tovra::app {

namespace {

namespace data = TOVRA::Network::Brisel::data;
namespace wire = TOVRA::Network::Brisel::wire;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Impressao;
using TOVRA::App::Entidade::XmlDistribuicao;
using lumo::log::v0::level;
using log::categories::printermanager;
using Mensagem = TOVRA::Network::Brisel::message::RespostaConectarPrintServiceConcluido;
using Clock = std::chrono::steady_clock;

// A push stays well below the protocol's frame limit: the jobs that do not
// fit wait for the next cycle.
constexpr std::size_t kLimitePush = TOVRA::Network::Brisel::kMaxRequestPayload;
// Most print services whose pushes are kept smaller, since one was given up
// at its bound; a new one beyond it drops one of them.
constexpr std::size_t kMaxReduzidos = 1024;
// Most jobs kept out of one print service's pushes, too large for its link;
// one more drops one of them, which may then be tried alone once more.
constexpr std::size_t kMaxGrandes = 256;
// A job kept out of a print service's pushes goes to it again alone at most
// once every this many of its intervals (5 minutes with the 10 s default).
constexpr int kCiclosNovaTentativa = 30;
// The ten list counts of the message.
constexpr std::size_t kCabecalho = 10 * sizeof(std::uint32_t);

template <typename T>
std::size_t tamanho(const T& valor) {
    std::vector<std::uint8_t> bytes;
    wire::Writer w(bytes);
    wire::encode(w, valor);
    return bytes.size();
}

std::vector<unsigned char> bytes(const lumo::core::v0::byte_array& b) { return {b.data(), b.data() + b.size()}; }

data::DocumentoEletronicoPrinter documento_printer(const tovra::core::cnpj& cnpj, const DocumentoEletronico& doc,
                                                   const XmlDistribuicao& xmls, bool para_email) {
    data::DocumentoEletronicoPrinter r;
    r.cnpj = cnpj;
    r.chave = doc.chave();
    if (doc.protocoloAutorizacao().has_value()) r.protocoloAutorizacao = QString::number(doc.protocoloAutorizacao().value(), 10);
    if (doc.dataAutorizacao().has_value()) {
        r.dataAutorizacao = doc.dataAutorizacao().value().date();
        r.horaAutorizacao = doc.dataAutorizacao().value().time();
    }
    r.xmlAutorizacao = bytes(xmls.autorizacao);
    // An e-mail carries the cancellation only for a cancelled document; a
    // print job always carries what there is.
    if (!para_email || doc.situacao() == situacao_documento::cancelado) r.xmlCancelamento = bytes(xmls.cancelamento);
    r.numero = doc.numero();
    r.dataEmissao = doc.dataEmissao().date();
    r.horaEmissao = doc.dataEmissao().time();
    r.xmlCartaCorrecao = bytes(xmls.carta_correcao);
    if (doc.dataAutorizacaoCartaCorrecao().has_value()) {
        r.dataAutorizacaoCartaCorrecao = doc.dataAutorizacaoCartaCorrecao().value().date();
        r.horaAutorizacaoCartaCorrecao = doc.dataAutorizacaoCartaCorrecao().value().time();
    }
    if (doc.protocoloCartaCorrecao().has_value())
        r.protocoloCartaCorrecao = QString::number(doc.protocoloCartaCorrecao().value(), 10);
    return r;
}

template <typename R>
R email_printer(const Email& job) {
    R r;
    r.chave = job.chave();
    r.prioridade = job.prioridade();
    if constexpr (std::is_same_v<R, data::EmailAutorizacaoDocumentoEletronicoPrinter> ||
                  std::is_same_v<R, data::EmailFsdaDocumentoEletronicoPrinter>)
        r.anexo = job.anexoDanfe() ? 1 : 2;
    r.dados.destinatario = job.destinatario();
    r.dados.cc = job.cc();
    r.dados.cco = job.cco();
    return r;
}

template <typename R>
R impressao_printer(const Impressao& job) {
    R r;
    r.chave = job.chave();
    r.prioridade = job.prioridade();
    r.impressora = job.impressora();
    r.copias = job.copias();
    return r;
}

// The message of one push being filled, within its size limit.
class Lote {
public:
    explicit Lote(std::size_t limite) : espaco_(limite > kCabecalho ? limite - kCabecalho : 0), restante_(espaco_) {}

    bool tem(const QString& chave) const { return cancelados_.contains(chave); }
    bool cancelado(const QString& chave) const { return cancelados_.value(chave); }

    bool empresa(const tovra::core::cnpj& cnpj, const QDateTime& alteracao) {
        return adicionar(m_.empresas, data::EmpresaDataAlteracao{cnpj, alteracao.date(), alteracao.time()}, nullptr,
                         false);
    }

    // doc: the document's record when its key is new to this push.
    bool email(const Email& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        switch (job.tipoDocumento()) {
        case Email::NFe:
            return cancelado ? por(m_.emailsCancelamento, email_printer<data::EmailCancelamentoDocumentoEletronicoPrinter>(job), doc, cancelado)
                             : por(m_.emailsAutorizacao, email_printer<data::EmailAutorizacaoDocumentoEletronicoPrinter>(job), doc, cancelado);
        case Email::CartaCorrecao:
            return por(m_.emailsCartaCorrecao, email_printer<data::EmailCartaCorrecaoPrinter>(job), doc, cancelado);
        case Email::Fsda:
            return cancelado ? por(m_.emailsCancelamento, email_printer<data::EmailCancelamentoDocumentoEletronicoPrinter>(job), doc, cancelado)
                             : por(m_.emailsFsda, email_printer<data::EmailFsdaDocumentoEletronicoPrinter>(job), doc, cancelado);
        case Email::NFCe:
            return por(m_.emailsNFCe, email_printer<data::EmaiNFCePrinter>(job), doc, cancelado);
        }
        return false;
    }

    bool impressao(const Impressao& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        switch (job.tipoDocumento()) {
        case Impressao::Autorizacao:
            return por(m_.impressoesAutorizacao, impressao_printer<data::ImpressaoAutorizacaoDocumentoEletronicoPrinter>(job), doc, cancelado);
        case Impressao::CartaCorrecao:
            return por(m_.impressoesCartaCorrecao, impressao_printer<data::ImpressaoCartaCorrecaoPrinter>(job), doc, cancelado);
        case Impressao::Fsda:
            return por(m_.impressoesFsda, impressao_printer<data::ImpressaoFsdaDocumentoEletronicoPrinter>(job), doc, cancelado);
        }
        return false;
    }

    Mensagem& mensagem() { return m_; }
    // The jobs in the push.
    std::size_t trabalhos() const { return trabalhos_; }
    // The bytes of the message's payload.
    std::size_t bytes() const { return kCabecalho + espaco_ - restante_; }
    // Whether a record was left out for want of room.
    bool recusou() const { return recusou_; }

private:
    template <typename R>
    bool por(std::vector<R>& lista, R&& registro, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        if (!adicionar(lista, std::move(registro), doc, cancelado)) return false;
        ++trabalhos_;
        return true;
    }

    // Appends the record (and the document's, first) when both fit.
    template <typename R>
    bool adicionar(std::vector<R>& lista, R&& registro, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        const std::size_t n = tamanho(registro) + (doc ? tamanho(*doc) : 0);
        if (n > restante_) {
            recusou_ = true;
            return false;
        }
        restante_ -= n;
        if (doc) {
            cancelados_.insert(doc->chave, cancelado);
            m_.documentos.push_back(std::move(*doc));
        }
        lista.push_back(std::move(registro));
        return true;
    }

    Mensagem m_;
    QHash<QString, bool> cancelados_;  // the keys of the push: whether the document is cancelled
    std::size_t espaco_;               // for the records
    std::size_t restante_;             // of espaco_
    std::size_t trabalhos_ = 0;
    bool recusou_ = false;
};

void log_documento(const char* texto, const QString& chave, const tovra::core::cnpj& cnpj) {
    lumo::log::v0::logger record;
    log::error(record, printermanager, texto, chave) << log::argument("chave", chave)
                                                     << log::argument("cnpj", cnpj.to_string())
                                                     << lumo::log::v0::flush;
}

bool todos_os_tipos(const TOVRA::Network::Brisel::Stream& stream) {
    const std::uint32_t versao = stream.protocolVersion();
    return versao >= 2 && versao <= 17;
}

// What differs between the e-mail jobs and the print jobs of a company.
struct PorEmail {
    static constexpr const char* falha_documento = "Falha ao carregar documento eletrônico {0}";
    // Without its XMLs an e-mail cannot go; a print job goes with empty ones.
    static constexpr bool xml_obrigatorio = true;
    static bool por(Lote& lote, const Email& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        return lote.email(job, doc, cancelado);
    }
};
struct PorImpressao {
    static constexpr const char* falha_documento = "Falha ao carregar o documento eletrônico {0}";
    static constexpr bool xml_obrigatorio = false;
    static bool por(Lote& lote, const Impressao& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        return lote.impressao(job, doc, cancelado);
    }
};

// Puts the jobs into the push, each document once; the jobs that do not go
// (a fault stops the rest, or no room is left) are handed back.
template <typename Por, typename Job>
void coletar(TOVRA::Sql::Database& db, const std::vector<Job>& jobs, const tovra::core::cnpj& cnpj, Lote& lote,
             std::vector<std::uint64_t>& devolver) {
    std::size_t i = 0;
    for (; i < jobs.size(); ++i) {
        const Job& job = jobs[i];
        const QString chave = job.chave();
        bool aceito = false;
        if (lote.tem(chave)) {
            aceito = Por::por(lote, job, nullptr, lote.cancelado(chave));
        } else {
            TOVRA::Sql::Error erro;
            const auto doc = DocumentoEletronico::carregar(db, chave, erro);
            if (!doc.has_value()) {
                log_documento(Por::falha_documento, chave, cnpj);
                break;
            }
            auto& xml_db = database::xml_database(erro);
            XmlDistribuicao xmls;
            if (!erro) xmls = DocumentoEletronico::montarXmlDistribuicao(xml_db, chave, erro);
            if (erro && Por::xml_obrigatorio) {
                log_documento("Erro ao buscar por XMLs com a chave {0}", chave, cnpj);
                break;
            }
            if (erro) xmls = XmlDistribuicao{};
            auto registro = documento_printer(cnpj, doc.value(), xmls, Por::xml_obrigatorio);
            const bool cancelado =
                doc.value().situacao() == situacao_documento::cancelado && !registro.xmlCancelamento.empty();
            aceito = Por::por(lote, job, &registro, cancelado);
        }
        if (!aceito) devolver.push_back(job.id());
    }
    for (; i < jobs.size(); ++i) devolver.push_back(jobs[i].id());
}

// The jobs of a push, marked as being pushed in the table, and in the run
// loop's sets of the pushes under way.
struct Reserva {
    std::vector<std::uint64_t> emails;
    std::vector<std::uint64_t> impressoes;
    std::size_t size() const { return emails.size() + impressoes.size(); }
};

struct EmEnvio {
    std::unordered_set<std::uint64_t>& emails;
    std::unordered_set<std::uint64_t>& impressoes;

    void tirar(const Reserva& r) {
        for (const auto id : r.emails) emails.erase(id);
        for (const auto id : r.impressoes) impressoes.erase(id);
    }
};

void rollback(TOVRA::Sql::Database& db) {
    TOVRA::Sql::Error erro;
    if (!database::rollback(db, erro)) database::log_sql_error(erro);
}

// The jobs still being pushed are pending again, by id; false on an SQL
// error (logged): those stay marked until the next look at their company's
// queue finds them.
bool devolver(TOVRA::Sql::Database& db, const Reserva& r) {
    if (r.size() == 0) return true;
    TOVRA::Sql::Error erro;
    if (Email::devolverPendentes(db, r.emails, erro)) Impressao::devolverPendentes(db, r.impressoes, erro);
    if (erro) database::log_sql_error(erro);
    return !erro;
}

// The jobs of a push taken are sent, by id, in a short transaction: those
// still being pushed, not one re-armed meanwhile. False on an SQL error
// (logged): they stay marked as being pushed until the next look at their
// company's queue makes them pending again.
bool marcar_enviados(TOVRA::Sql::Database& db, const Reserva& r) {
    if (r.size() == 0) return true;
    TOVRA::Sql::Error erro;
    if (database::start_transaction(db, erro) && Email::marcarEnviados(db, r.emails, erro) &&
        Impressao::marcarEnviados(db, r.impressoes, erro) && database::commit(db, erro))
        return true;
    database::log_sql_error(erro);
    rollback(db);
    return false;
}

// Takes one kind of a company's jobs from the queue in a short transaction
// of its own: read for update and marked as being pushed, so that no writer
// changes a job between the two. Nothing on an SQL error (logged).
template <typename Job, typename Carregar>
std::vector<Job> reservar(TOVRA::Sql::Database& db, Carregar carregar) {
    TOVRA::Sql::Error erro;
    if (database::start_transaction(db, erro)) {
        auto jobs = carregar(erro);
        if (!erro && database::commit(db, erro)) return jobs;
    }
    database::log_sql_error(erro);
    rollback(db);
    return {};
}

// Jobs of the company still marked as being pushed by no push under way (a
// daemon that ended during a push, a marking that failed) are pending again.
void liberar_orfaos(TOVRA::Sql::Database& db, std::uint64_t idempresa, const EmEnvio& em_envio) {
    TOVRA::Sql::Error erro;
    Reserva orfaos;
    for (const auto id : Email::emEnvio(db, idempresa, erro))
        if (!em_envio.emails.count(id)) orfaos.emails.push_back(id);
    if (!erro)
        for (const auto id : Impressao::emEnvio(db, idempresa, erro))
            if (!em_envio.impressoes.count(id)) orfaos.impressoes.push_back(id);
    if (erro) database::log_sql_error(erro);
    if (orfaos.size() == 0 || !devolver(db, orfaos)) return;
    log::write(printermanager, level::warning, "{0} trabalho(s) de um envio que não terminou voltam a ficar pendentes",
               orfaos.size());
}

// Jobs that a print service's pushes leave out, beside those of the pushes
// under way: none when empty.
struct Fora {
    const std::unordered_set<std::uint64_t>* emails = nullptr;
    const std::unordered_set<std::uint64_t>* impressoes = nullptr;
};

// The jobs the queue's reading passes over: those of the pushes under way,
// and those left out (copied beside them only when there are such).
const std::unordered_set<std::uint64_t>* excluidos(const std::unordered_set<std::uint64_t>& em_envio,
                                                   const std::unordered_set<std::uint64_t>* fora,
                                                   std::unordered_set<std::uint64_t>& uniao) {
    if (fora == nullptr || fora->empty()) return &em_envio;
    uniao = em_envio;
    uniao.insert(fora->begin(), fora->end());
    return &uniao;
}

// The companies and jobs of one registration into the push, at most
// `maximo` jobs in all, none of those left out; the jobs taken from the
// queue go into `reserva` and the sets of the pushes under way, and those
// that did not fit are pending again at once.
void reunir(TOVRA::Sql::Database& db, const printer_manager::conexao& registro, bool todos, std::size_t limite,
            std::size_t maximo, Lote& lote, Reserva& reserva, EmEnvio em_envio, Fora deixados) {
    TOVRA::Sql::Error erro;
    Reserva devolvidos;
    std::unordered_set<std::uint64_t> uniao_emails, uniao_impressoes;
    const auto* sem_emails = excluidos(em_envio.emails, deixados.emails, uniao_emails);
    const auto* sem_impressoes = excluidos(em_envio.impressoes, deixados.impressoes, uniao_impressoes);
    const auto restante = [&] { return std::min(limite, maximo - std::min(maximo, reserva.size())); };
    for (const auto& cnpj : registro.cnpjs) {
        const auto dona = impressao::carregar_empresa(db, cnpj, erro);
        if (!dona.has_value()) {
            if (erro) database::log_sql_error(erro);
            lumo::log::v0::logger record;
            log::error(record, printermanager, "Falha ao carregar dados da empresa {0}", cnpj.to_string())
                << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
            break;
        }
        // A push that is full serves the remaining companies next cycle.
        if (!lote.empresa(cnpj, dona.value().data_alteracao)) break;
        liberar_orfaos(db, dona.value().id, em_envio);
        if (registro.receberEmails && restante() > 0) {
            const auto jobs = reservar<Email>(db, [&](TOVRA::Sql::Error& e) {
                return Email::carregarPendentes(db, dona.value().id, todos, e, restante(), sem_emails);
            });
            for (const auto& j : jobs) {
                reserva.emails.push_back(j.id());
                em_envio.emails.insert(j.id());
            }
            coletar<PorEmail>(db, jobs, cnpj, lote, devolvidos.emails);
        }
        if (registro.receberImpressoes && restante() > 0) {
            const auto jobs = reservar<Impressao>(db, [&](TOVRA::Sql::Error& e) {
                return Impressao::carregarPendentes(db, dona.value().id, registro.impressoras, todos, e, restante(),
                                                    sem_impressoes);
            });
            for (const auto& j : jobs) {
                reserva.impressoes.push_back(j.id());
                em_envio.impressoes.insert(j.id());
            }
            coletar<PorImpressao>(db, jobs, cnpj, lote, devolvidos.impressoes);
        }
    }
    if (devolvidos.size() == 0) return;
    devolver(db, devolvidos);
    em_envio.tirar(devolvidos);
    const auto fora = [](std::vector<std::uint64_t>& ids, const std::vector<std::uint64_t>& tirar) {
        const std::unordered_set<std::uint64_t> conjunto(tirar.begin(), tirar.end());
        ids.erase(std::remove_if(ids.begin(), ids.end(), [&](std::uint64_t id) { return conjunto.count(id) != 0; }),
                  ids.end());
    };
    fora(reserva.emails, devolvidos.emails);
    fora(reserva.impressoes, devolvidos.impressoes);
    log::write(printermanager, level::information, "{0} trabalho(s) ficam para o próximo ciclo", devolvidos.size());
}

// What the size of a print service's pushes is kept under: its address and
// its registration.
std::string chave_servico(const std::string& endereco, const printer_manager::conexao& registro) {
    std::string texto;
    for (const auto& c : registro.cnpjs) texto += c.to_string() + ",";
    texto += "|";
    for (const auto& i : registro.impressoras) texto += i.toStdString() + ",";
    texto += registro.receberImpressoes ? "|i" : "|-";
    texto += registro.receberEmails ? "e" : "-";
    return endereco + "#" + std::to_string(std::hash<std::string>{}(texto));
}

}  // namespace

struct printer_manager::servico {
    StreamPtr stream;
    conexao registro;
    std::string chave;                              // chave_servico()
    std::string cliente;                            // address:port, for the records
    std::chrono::steady_clock::time_point proximo;  // its next push is due

    // The push under way, and what it carries.
    std::unique_ptr<TOVRA::App::Brisel::PushEmCurso> push;
    Reserva reserva;
    std::size_t trabalhos = 0;  // the jobs in it
    std::size_t bytes = 0;      // its message's payload
    bool cheio = false;         // jobs were left out of it for want of room, or it carries one alone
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
                s->chave = chave_servico(ec ? std::string() : par.address().to_string(), registro);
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
    reduzidos_.clear();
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
            s->push.reset();
            manter = concluir(*s, *resultado, recebidos);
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
    if (!erro) devolver(db, s.reserva);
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
    Mensagem mensagem;
    s.bytes = 0;
    s.cheio = false;
    // Without the database nothing is collected; the push goes all the
    // same, empty: it is what restarts the request loop of a print service
    // that registered meanwhile.
    if (erro) {
        database::log_sql_error(erro);
    } else {
        mensagem = montar(db, s);
    }
    // The stop came while the jobs were collected: no push starts.
    if (estado_.load() != executando) {
        if (!erro) devolver(db, s.reserva);
        EmEnvio{emails_em_envio_, impressoes_em_envio_}.tirar(s.reserva);
        s.reserva = {};
        return true;
    }
    s.trabalhos = s.reserva.size();
    s.espera = std::chrono::milliseconds(espera_push_ms_.load());
    s.push = std::make_unique<TOVRA::App::Brisel::PushEmCurso>(s.stream, std::move(mensagem), s.espera, &limite_);
    return true;
}

printer_manager::Mensagem printer_manager::montar(TOVRA::Sql::Database& db, servico& s) {
    const auto r = reduzidos_.find(s.chave);
    const reducao* reduzido = r == reduzidos_.end() ? nullptr : &r->second;
    const auto juntar = [&](Lote& lote, std::size_t maximo, Fora fora) {
        reunir(db, s.registro, todos_os_tipos(*s.stream), limite_coleta_.load(), maximo, lote, s.reserva,
               EmEnvio{emails_em_envio_, impressoes_em_envio_}, fora);
        s.bytes = lote.bytes();
        return std::move(lote.mensagem());
    };
    const Fora fora = reduzido ? Fora{&reduzido->emails, &reduzido->impressoes} : Fora{};
    Lote lote(std::min(limite_push_.load(), reduzido ? reduzido->bytes : SIZE_MAX));
    Mensagem mensagem = juntar(lote, SIZE_MAX, fora);
    s.cheio = lote.recusou();
    if (lote.trabalhos() > 0 || reduzido == nullptr) return mensagem;
    // No job fits the reduced size: the first that did not goes alone. No
    // job waits but those left out: the first of them goes alone once its
    // new attempt is due.
    const bool so_fora = !lote.recusou();
    const bool nenhum_fora = reduzido->emails.empty() && reduzido->impressoes.empty();
    if (so_fora && (nenhum_fora || Clock::now() < reduzido->nova_tentativa)) return mensagem;
    Lote sozinho(limite_push_.load());
    s.cheio = true;
    return juntar(sozinho, 1, so_fora ? Fora{} : fora);
}

bool printer_manager::concluir(servico& s, TOVRA::App::Brisel::ResultadoPush resultado, std::uint64_t recebidos) {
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
        if (!erro) devolver(db, reserva);
    };
    switch (resultado) {
    case ResultadoPush::enviado:
        // A success once its jobs are recorded as sent. Those not recorded
        // stay marked as being pushed, and the next look at their company's
        // queue makes them pending again: they go again.
        if (reserva.size() != 0 && (erro || !marcar_enviados(db, reserva))) {
            log::write(printermanager, level::error,
                       "Falha ao marcar como enviados os {0} trabalho(s) do envio ao serviço de impressão {1}: eles "
                       "voltam a ficar pendentes e serão enviados de novo",
                       reserva.size(), s.cliente);
            return true;
        }
        log::write(printermanager, level::information, "Processo conluído com sucesso.");
        tomado(s, reserva.emails, reserva.impressoes);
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
    if (estado_.load() == executando && resultado != ResultadoPush::interrompido) {
        log::write(printermanager, level::error, "Falha ao concluir processo.");
    } else {
        if (resultado == ResultadoPush::expirou) {
            log::write(printermanager, level::warning,
                       "Envio ao serviço de impressão {0} abandonado no encerramento: não foi recebido em {1} s "
                       "(recebeu {2} bytes dele); os trabalhos continuam pendentes",
                       s.cliente, QString::number(s.espera.count() / 1000.0), recebidos);
        } else {
            log::write(printermanager, level::warning,
                       "Envio ao serviço de impressão {0} abandonado no encerramento: recebeu {1} bytes dele; os "
                       "trabalhos continuam pendentes",
                       s.cliente, recebidos);
        }
    }
    if (resultado == ResultadoPush::expirou && s.trabalhos > 0 && estado_.load() == executando)
        reduzir(s, reserva.emails, reserva.impressoes);
    return false;
}

void printer_manager::tomado(const servico& s, const std::vector<std::uint64_t>& emails,
                             const std::vector<std::uint64_t>& impressoes) {
    const auto r = reduzidos_.find(s.chave);
    if (r == reduzidos_.end()) return;
    for (const auto id : emails) r->second.emails.erase(id);
    for (const auto id : impressoes) r->second.impressoes.erase(id);
    // Nothing was left out for want of room: its queue has drained, and
    // its pushes are whole again.
    if (!s.cheio) r->second.bytes = SIZE_MAX;
    if (r->second.bytes == SIZE_MAX && r->second.emails.empty() && r->second.impressoes.empty()) reduzidos_.erase(r);
}

void printer_manager::reduzir(const servico& s, const std::vector<std::uint64_t>& emails,
                              const std::vector<std::uint64_t>& impressoes) {
    if (reduzidos_.size() >= kMaxReduzidos && !reduzidos_.count(s.chave)) reduzidos_.erase(reduzidos_.begin());
    reducao& r = reduzidos_[s.chave];
    const QString segundos = QString::number(s.espera.count() / 1000.0);
    // Its link did not take these bytes within the bound: the next pushes
    // to the same print service, which registers again, carry half.
    const std::size_t antes = r.bytes;
    r.bytes = std::min(r.bytes, std::max<std::size_t>(1, s.bytes / 2));
    if (r.bytes != antes)
        log::write(printermanager, level::warning,
                   "Serviço de impressão {0} não recebeu {1} trabalho(s), {2} bytes, em {3} s: os próximos envios "
                   "levam no máximo {4} bytes",
                   s.cliente, s.trabalhos, s.bytes, segundos, r.bytes);
    if (emails.size() + impressoes.size() != 1) return;
    // One job alone, not taken: it is left out of the next pushes, tried
    // again alone no sooner than kCiclosNovaTentativa intervals from now,
    // and recorded the first time.
    r.nova_tentativa = Clock::now() + kCiclosNovaTentativa * std::chrono::milliseconds(intervalo_ms_.load());
    const bool email = !emails.empty();
    auto& fora = email ? r.emails : r.impressoes;
    const std::uint64_t id = email ? emails.front() : impressoes.front();
    if (fora.count(id)) return;
    if (r.emails.size() + r.impressoes.size() >= kMaxGrandes) {
        auto& cheio = r.emails.empty() ? r.impressoes : r.emails;
        cheio.erase(cheio.begin());
    }
    fora.insert(id);
    log::write(printermanager, level::warning,
               "O serviço de impressão {0} não recebeu em {1} s nem sozinho o trabalho de {2} {3} ({4} bytes no "
               "envio): ele fica pendente para os outros serviços de impressão, e para este volta a ser tentado "
               "sozinho quando não houver outro trabalho para ele",
               s.cliente, segundos, email ? "e-mail" : "impressão", id, s.bytes);
}

}  // namespace tovra::app
