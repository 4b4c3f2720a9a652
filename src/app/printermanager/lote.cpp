#include "app/printermanager/lote.h"

#include <QHash>
#include <QString>
#include <algorithm>
#include <type_traits>
#include <utility>

#include <tovra/network/brisel/data.h>
#include <tovra/network/brisel/wire.h>

#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/impressao.h"
#include "app/log.h"
#include "app/printermanager/empresa.h"
#include "app/situacaodocumento.h"
#include "email/email.h"

namespace tovra::app::impressao {

namespace {

namespace data = TOVRA::Network::Brisel::data;
namespace wire = TOVRA::Network::Brisel::wire;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Impressao;
using TOVRA::App::Entidade::XmlDistribuicao;
using lumo::log::v0::level;
using log::categories::printermanager;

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

// The message of one push being filled, queue by queue: a queue is full at
// its first job that does not fit `tamanho` bytes, but for its first job,
// which needs only to fit the message's bound `limite`.
class Lote {
public:
    // What became of a record offered.
    enum class Oferta {
        aceito,
        cheio,     // no room left: it and whatever comes after it wait
        nunca,     // a job that no message can hold
    };

    Lote(std::size_t tamanho, std::size_t limite) : tamanho_(tamanho), limite_(limite) {}

    // The next jobs offered are another queue's: its first goes whatever
    // its size.
    void nova_fila() { na_fila_ = 0; }

    bool tem(const QString& chave) const { return cancelados_.contains(chave); }
    bool cancelado(const QString& chave) const { return cancelados_.value(chave); }

    // A company's record; false when not even it fits the message.
    bool empresa(const tovra::core::cnpj& cnpj, const QDateTime& alteracao) {
        return adicionar(m_.empresas, data::EmpresaDataAlteracao{cnpj, alteracao.date(), alteracao.time()}, nullptr,
                         false, false) == Oferta::aceito;
    }

    // doc: the document's record when its key is new to this push.
    Oferta email(const Email& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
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
        return Oferta::nunca;
    }

    Oferta impressao(const Impressao& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        switch (job.tipoDocumento()) {
        case Impressao::Autorizacao:
            return por(m_.impressoesAutorizacao, impressao_printer<data::ImpressaoAutorizacaoDocumentoEletronicoPrinter>(job), doc, cancelado);
        case Impressao::CartaCorrecao:
            return por(m_.impressoesCartaCorrecao, impressao_printer<data::ImpressaoCartaCorrecaoPrinter>(job), doc, cancelado);
        case Impressao::Fsda:
            return por(m_.impressoesFsda, impressao_printer<data::ImpressaoFsdaDocumentoEletronicoPrinter>(job), doc, cancelado);
        }
        return Oferta::nunca;
    }

    Mensagem& mensagem() { return m_; }
    // The bytes of the message's payload.
    std::size_t bytes() const { return kCabecalho + ocupado_; }
    // The bytes of the last record offered, with its document's.
    std::size_t oferecido() const { return oferecido_; }

private:
    template <typename R>
    Oferta por(std::vector<R>& lista, R&& registro, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        const Oferta o = adicionar(lista, std::move(registro), doc, cancelado, true);
        if (o == Oferta::aceito) {
            ++trabalhos_;
            ++na_fila_;
        }
        return o;
    }

    // Appends the record (and the document's, first) when both fit.
    template <typename R>
    Oferta adicionar(std::vector<R>& lista, R&& registro, data::DocumentoEletronicoPrinter* doc, bool cancelado,
                     bool trabalho) {
        const std::size_t n = tamanho(registro) + (doc ? tamanho(*doc) : 0);
        oferecido_ = n;
        if (bytes() + n > limite_) return trabalho && trabalhos_ == 0 ? Oferta::nunca : Oferta::cheio;
        if (trabalho && na_fila_ > 0 && bytes() + n > tamanho_) return Oferta::cheio;
        ocupado_ += n;
        if (doc) {
            cancelados_.insert(doc->chave, cancelado);
            m_.documentos.push_back(std::move(*doc));
        }
        lista.push_back(std::move(registro));
        return Oferta::aceito;
    }

    Mensagem m_;
    QHash<QString, bool> cancelados_;  // the keys of the push: whether the document is cancelled
    const std::size_t tamanho_;
    const std::size_t limite_;
    std::size_t ocupado_ = 0;  // the records' bytes
    std::size_t oferecido_ = 0;
    std::size_t trabalhos_ = 0;  // the jobs in the message
    std::size_t na_fila_ = 0;    // those of the queue being filled
};

void log_documento(const char* texto, const QString& chave, const tovra::core::cnpj& cnpj) {
    lumo::log::v0::logger record;
    log::error(record, printermanager, texto, chave) << log::argument("chave", chave)
                                                     << log::argument("cnpj", cnpj.to_string())
                                                     << lumo::log::v0::flush;
}

// What differs between the e-mail jobs and the print jobs of a company.
struct PorEmail {
    static constexpr const char* falha_documento = "Falha ao carregar documento eletrônico {0}";
    static constexpr const char* nome = "e-mail";
    // Without its XMLs an e-mail cannot go; a print job goes with empty ones.
    static constexpr bool xml_obrigatorio = true;
    static Lote::Oferta por(Lote& lote, const Email& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        return lote.email(job, doc, cancelado);
    }
};
struct PorImpressao {
    static constexpr const char* falha_documento = "Falha ao carregar o documento eletrônico {0}";
    static constexpr const char* nome = "impressão";
    static constexpr bool xml_obrigatorio = false;
    static Lote::Oferta por(Lote& lote, const Impressao& job, data::DocumentoEletronicoPrinter* doc, bool cancelado) {
        return lote.impressao(job, doc, cancelado);
    }
};

// Puts one queue's jobs into the push in their order, each document once;
// the jobs that do not go (a fault stops the rest, or no room is left) are
// handed back. True when the queue is full: a job waits for want of room.
template <typename Por, typename Job>
bool coletar(TOVRA::Sql::Database& db, const std::vector<Job>& jobs, const tovra::core::cnpj& cnpj, Lote& lote,
             std::vector<std::uint64_t>& devolver) {
    lote.nova_fila();
    std::size_t i = 0;
    bool cheio = false;
    for (; i < jobs.size() && !cheio; ++i) {
        const Job& job = jobs[i];
        const QString chave = job.chave();
        Lote::Oferta oferta;
        if (lote.tem(chave)) {
            oferta = Por::por(lote, job, nullptr, lote.cancelado(chave));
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
            oferta = Por::por(lote, job, &registro, cancelado);
        }
        if (oferta == Lote::Oferta::aceito) continue;
        devolver.push_back(job.id());
        cheio = oferta == Lote::Oferta::cheio;
        if (!cheio)
            log::write(printermanager, level::error,
                       "O trabalho de {0} {1} da chave {2} não cabe em uma mensagem ao serviço de impressão ({3} "
                       "bytes): ele fica pendente e não pode ser enviado",
                       Por::nome, job.id(), chave, lote.oferecido());
    }
    for (; i < jobs.size(); ++i) devolver.push_back(jobs[i].id());
    return cheio;
}

void rollback(TOVRA::Sql::Database& db) {
    TOVRA::Sql::Error erro;
    if (!database::rollback(db, erro)) database::log_sql_error(erro);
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

}  // namespace

void EmEnvio::tirar(const Reserva& r) {
    for (const auto id : r.emails) emails.erase(id);
    for (const auto id : r.impressoes) impressoes.erase(id);
}

bool devolver(TOVRA::Sql::Database& db, const Reserva& r) {
    if (r.size() == 0) return true;
    TOVRA::Sql::Error erro;
    if (Email::devolverPendentes(db, r.emails, erro)) Impressao::devolverPendentes(db, r.impressoes, erro);
    if (erro) database::log_sql_error(erro);
    return !erro;
}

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

Envio montar(TOVRA::Sql::Database& db, const printer_manager::conexao& registro, bool todos, std::size_t tamanho,
             std::size_t limite, std::size_t por_tipo, EmEnvio em_envio, Reserva& reserva) {
    Envio envio;
    Lote lote(tamanho, limite);
    TOVRA::Sql::Error erro;
    Reserva devolvidos;
    // Takes a queue's jobs from the table: they are the push's from then on.
    const auto tomar = [](const auto& jobs, std::vector<std::uint64_t>& ids, std::unordered_set<std::uint64_t>& em) {
        for (const auto& j : jobs) {
            ids.push_back(j.id());
            em.insert(j.id());
        }
    };
    for (const auto& cnpj : registro.cnpjs) {
        const auto dona = carregar_empresa(db, cnpj, erro);
        if (!dona.has_value()) {
            if (erro) database::log_sql_error(erro);
            lumo::log::v0::logger record;
            log::error(record, printermanager, "Falha ao carregar dados da empresa {0}", cnpj.to_string())
                << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
            break;
        }
        if (!lote.empresa(cnpj, dona.value().data_alteracao)) break;
        liberar_orfaos(db, dona.value().id, em_envio);
        if (registro.receberEmails) {
            const auto jobs = reservar<Email>(db, [&](TOVRA::Sql::Error& e) {
                return Email::carregarPendentes(db, dona.value().id, todos, e, por_tipo, &em_envio.emails);
            });
            tomar(jobs, reserva.emails, em_envio.emails);
            envio.cheio = coletar<PorEmail>(db, jobs, cnpj, lote, devolvidos.emails) || envio.cheio;
        }
        if (registro.receberImpressoes) {
            const auto jobs = reservar<Impressao>(db, [&](TOVRA::Sql::Error& e) {
                return Impressao::carregarPendentes(db, dona.value().id, registro.impressoras, todos, e, por_tipo,
                                                    &em_envio.impressoes);
            });
            tomar(jobs, reserva.impressoes, em_envio.impressoes);
            envio.cheio = coletar<PorImpressao>(db, jobs, cnpj, lote, devolvidos.impressoes) || envio.cheio;
        }
    }
    envio.bytes = lote.bytes();
    envio.mensagem = std::move(lote.mensagem());
    if (devolvidos.size() == 0) return envio;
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
    return envio;
}

}  // namespace tovra::app::impressao
