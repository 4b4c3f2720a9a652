#include "app/printermanager/printermanager.h"

#include <QHash>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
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

// A push stays well below the protocol's frame limit: the jobs that do not
// fit wait for the next cycle.
constexpr std::size_t kLimitePush = TOVRA::Network::Brisel::kMaxRequestPayload;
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
    explicit Lote(std::size_t limite) : restante_(limite > kCabecalho ? limite - kCabecalho : 0) {}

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

private:
    template <typename R>
    bool por(std::vector<R>& lista, R&& registro, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        return adicionar(lista, std::move(registro), doc, cancelado);
    }

    // Appends the record (and the document's, first) when both fit.
    template <typename R>
    bool adicionar(std::vector<R>& lista, R&& registro, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        const std::size_t n = tamanho(registro) + (doc ? tamanho(*doc) : 0);
        if (n > restante_) return false;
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
    std::size_t restante_;
};

// Gives back the jobs a push did not carry: they are pending again when
// the transaction commits. Only their sent flag is written, by id, so that
// a job re-armed meanwhile keeps what its writer set.
struct Devolucao {
    std::vector<std::uint64_t> emails;
    std::vector<std::uint64_t> impressoes;

    bool executar(TOVRA::Sql::Database& db) {
        TOVRA::Sql::Error erro;
        if (Email::devolverPendentes(db, emails, erro)) Impressao::devolverPendentes(db, impressoes, erro);
        if (erro) database::log_sql_error(erro);
        return !erro;
    }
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

void rollback(TOVRA::Sql::Database& db) {
    TOVRA::Sql::Error erro;
    if (!database::rollback(db, erro)) database::log_sql_error(erro);
}

// The companies and jobs of one registration into the push, inside the
// open transaction; false when the jobs that did not fit could not be
// handed back (the caller rolls back).
bool reunir(TOVRA::Sql::Database& db, const printer_manager::conexao& registro, bool todos, std::size_t limite,
            Lote& lote) {
    TOVRA::Sql::Error erro;
    Devolucao devolucao;
    for (const auto& cnpj : registro.cnpjs) {
        const auto dona = impressao::carregar_empresa(db, cnpj, erro);
        if (!dona.has_value()) {
            lumo::log::v0::logger record;
            log::error(record, printermanager, "Falha ao carregar dados da empresa {0}", cnpj.to_string())
                << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
            break;
        }
        // A push that is full serves the remaining companies next cycle.
        if (!lote.empresa(cnpj, dona.value().data_alteracao)) break;
        if (registro.receberEmails) {
            TOVRA::Sql::Error erro_jobs;
            const auto jobs = Email::carregarPendentes(db, dona.value().id, todos, erro_jobs, limite);
            if (erro_jobs) database::log_sql_error(erro_jobs);
            coletar<PorEmail>(db, jobs, cnpj, lote, devolucao.emails);
        }
        if (registro.receberImpressoes) {
            TOVRA::Sql::Error erro_jobs;
            const auto jobs =
                Impressao::carregarPendentes(db, dona.value().id, registro.impressoras, todos, erro_jobs, limite);
            if (erro_jobs) database::log_sql_error(erro_jobs);
            coletar<PorImpressao>(db, jobs, cnpj, lote, devolucao.impressoes);
        }
    }
    if (!devolucao.executar(db)) return false;
    const std::size_t adiados = devolucao.emails.size() + devolucao.impressoes.size();
    if (adiados > 0)
        log::write(printermanager, level::information, "{0} trabalho(s) ficam para o próximo ciclo", adiados);
    return true;
}

}  // namespace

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
    conexoes_.emplace(stream, conexao{cnpjs, impressoras, receberImpressoes, receberEmails});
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
    while (estado_.load() == executando) {
        const auto prazo = std::chrono::system_clock::now() + std::chrono::milliseconds(intervalo_ms_.load());
        if (acordar_.wait_until(lock, prazo, [this] { return estado_.load() != executando; })) break;
        std::vector<std::pair<StreamPtr, conexao>> copia(conexoes_.begin(), conexoes_.end());
        lock.unlock();
        std::vector<StreamPtr> encerradas;
        for (const auto& [stream, registro] : copia) {
            // Stopping: the pushes not started are given up, their jobs pending.
            if (estado_.load() != executando) break;
            bool manter = true;
            try {
                manter = atender(stream, registro);
            } catch (const std::exception& e) {
                log::write(printermanager, level::error, "Falha inesperada ao atender o serviço de impressão: {0}",
                           e.what());
                TOVRA::Sql::Error erro;
                rollback(database::tovra_database(erro));
            }
            if (!manter) encerradas.push_back(stream);
        }
        copia.clear();
        lock.lock();
        for (const auto& stream : encerradas) conexoes_.erase(stream);
    }
}

void printer_manager::parar() {
    int esperado = executando;
    if (!estado_.compare_exchange_strong(esperado, parando)) return;
    std::unordered_map<StreamPtr, conexao> registros;
    std::lock_guard<std::mutex> lock(mutex_);
    registros.swap(conexoes_);
    acordar_.notify_all();
}

bool printer_manager::atender(const StreamPtr& stream, const conexao& registro) {
    TOVRA::Sql::Error erro;
    auto& db = database::tovra_database(erro);
    // Without a transaction the jobs would be marked sent for good: nothing
    // is collected then, and there is nothing to roll back. The push goes
    // all the same, empty: it is what restarts the request loop of a print
    // service that registered meanwhile.
    const bool transacao = !erro && database::start_transaction(db, erro);
    if (!transacao) database::log_sql_error(erro);
    Lote lote(limite_push_.load());
    Mensagem vazia;
    Mensagem* mensagem = &vazia;
    if (transacao) {
        if (reunir(db, registro, todos_os_tipos(*stream), limite_coleta_.load(), lote)) {
            mensagem = &lote.mensagem();
        } else {
            // What was collected is pending again after the rollback and
            // must not go out.
            rollback(db);
        }
    }
    const bool em_aberto = transacao && mensagem != &vazia;
    // The stop came while the jobs were collected: no push starts.
    if (estado_.load() != executando) {
        if (em_aberto) rollback(db);
        return true;
    }
    using TOVRA::App::Brisel::ResultadoPush;
    // A push cut while the daemon stops: its client and what it took.
    asio::error_code ec;
    const auto par = stream->socket().remote_endpoint(ec);
    const std::string cliente = ec ? std::string("desconhecido")
                                   : par.address().to_string() + ":" + std::to_string(par.port());
    const std::uint64_t recebidos = stream->outputTaken();
    const std::chrono::milliseconds espera(espera_push_ms_.load());
    // One record for a push that did not end taken: while the daemon stops,
    // the stop's, with its client, what it took and, when the push's own
    // bound ended it, that bound.
    const auto nao_recebido = [&](ResultadoPush resultado) {
        if (estado_.load() == executando && resultado != ResultadoPush::interrompido) {
            log::write(printermanager, level::error, "Falha ao concluir processo.");
            return;
        }
        const std::uint64_t agora = stream->outputTaken();
        const std::uint64_t bytes = agora > recebidos ? agora - recebidos : 0;
        if (resultado == ResultadoPush::expirou) {
            log::write(printermanager, level::warning,
                       "Envio ao serviço de impressão {0} abandonado no encerramento: não foi recebido em {1} s "
                       "(recebeu {2} bytes dele); os trabalhos continuam pendentes",
                       cliente, QString::number(espera.count() / 1000.0), bytes);
        } else {
            log::write(printermanager, level::warning,
                       "Envio ao serviço de impressão {0} abandonado no encerramento: recebeu {1} bytes dele; os "
                       "trabalhos continuam pendentes",
                       cliente, bytes);
        }
    };
    const ResultadoPush resultado = TOVRA::App::Brisel::PushPrintService(stream, std::move(*mensagem), espera,
                                                                         &limite_);
    switch (resultado) {
    case ResultadoPush::enviado:
        break;
    case ResultadoPush::adiado:
        // The connection was too busy to take the push: its jobs wait for
        // the next cycle, and the print service stays registered.
        log::write(printermanager, level::warning, "{0}", "Serviço de impressão ocupado: envio adiado para o próximo ciclo");
        if (em_aberto) rollback(db);
        return true;
    case ResultadoPush::falhou:
    case ResultadoPush::expirou:
    case ResultadoPush::interrompido:
        nao_recebido(resultado);
        if (em_aberto) rollback(db);
        return false;
    }
    log::write(printermanager, level::information, "Processo conluído com sucesso.");
    if (em_aberto && !database::commit(db, erro)) database::log_sql_error(erro);
    return true;
}

}  // namespace tovra::app
