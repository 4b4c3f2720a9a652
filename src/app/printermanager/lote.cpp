#include "app/printermanager/lote.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_set>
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
using TOVRA::App::Entidade::registro::PosicaoFila;
namespace registro = TOVRA::App::Entidade::registro;
using lumo::log::v0::level;
using log::categories::printermanager;

// The ten list counts of the message.
constexpr std::size_t kCabecalho = 10 * sizeof(std::uint32_t);

template <typename T>
std::vector<std::uint8_t> codificar(const T& valor) {
    std::vector<std::uint8_t> bytes;
    wire::Writer w(bytes);
    wire::encode(w, valor);
    return bytes;
}

template <typename T>
std::size_t tamanho(const T& valor) {
    return codificar(valor).size();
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

// A document read for a push: its record, whether it goes as cancelled, and
// what the record took of its row, with the row's situation.
struct Lido {
    data::DocumentoEletronicoPrinter registro;
    bool cancelado = false;
    std::vector<std::uint8_t> linha;
    situacao_documento situacao{};
};

// The message of one push being filled, queue by queue: a queue is full at
// its first job that does not fit `tamanho` bytes, but for its first job,
// which needs only to fit the message's bound `limite`.
class Lote {
public:
    // What became of a job offered.
    enum class Oferta {
        aceito,
        cheio,          // no room left: it and whatever comes after it in its queue wait
        nunca,          // a job that no message can hold: passed over
        falha,          // its document could not be read: it and the jobs after it wait
        mudou,          // its document is not the one the push holds: it and the jobs after it wait
        sem_documento,  // its document does not exist: it can never go
    };

    // The message as it was, to go back to (voltar) when the jobs put in
    // since could not be taken from the queue.
    struct Marca {
        std::array<std::size_t, 10> listas{};  // their sizes
        std::size_t documentos = 0;
        std::size_t ocupado = 0;
        std::size_t na_fila = 0;
    };

    Lote(std::size_t tamanho, std::size_t limite) : tamanho_(tamanho), limite_(limite) {}

    // The companies' records are in: every job is offered beside them, and
    // one that does not fit beside them alone can never go.
    void comecar_filas() { base_ = bytes(); }
    // The next jobs offered are another queue's: its first goes whatever
    // its size.
    void nova_fila() { na_fila_ = 0; }
    // The next jobs offered are another look's: what a look read of a
    // document holds for that look only.
    void nova_olhada() { nesta_olhada_.clear(); }

    // Whether a job of the queue being filled may still go: its first
    // goes whatever its size, the others only while the push is within its
    // size.
    bool cabe_mais() const { return na_fila_ == 0 || bytes() < tamanho_; }

    Marca marcar() {
        Marca m{{}, m_.documentos.size(), ocupado_, na_fila_};
        std::size_t i = 0;
        m_.fields([&](const auto&... listas) { ((m.listas[i++] = listas.size()), ...); });
        return m;
    }
    void voltar(const Marca& m) {
        for (std::size_t d = m.documentos; d < m_.documentos.size(); ++d) {
            documentos_.remove(m_.documentos[d].chave);
            nesta_olhada_.remove(m_.documentos[d].chave);
        }
        std::size_t i = 0;
        m_.fields([&](auto&... listas) {
            ((listas.erase(listas.begin() + std::ptrdiff_t(m.listas[i++]), listas.end())), ...);
        });
        ocupado_ = m.ocupado;
        na_fila_ = m.na_fila;
    }

    // Whether the push holds the key's document.
    bool tem(const QString& chave) const { return documentos_.contains(chave); }
    bool cancelado(const QString& chave) const { return documentos_.value(chave).cancelado; }
    // What this look read of the key's document: nothing yet (empty),
    // whether the push holds it as it was read.
    lumo::core::v0::optional<bool> visto(const QString& chave) const {
        const auto it = nesta_olhada_.constFind(chave);
        if (it == nesta_olhada_.constEnd()) return {};
        return it.value();
    }
    // Whether the push holds the key's document as its row is now: the look
    // that took the key's first job read it in a transaction since ended.
    // The row is what changes with the document (a cancellation, a letter,
    // a resolution), its XMLs stored before it.
    bool conferir(const DocumentoEletronico& doc) {
        const auto it = documentos_.constFind(doc.chave());
        bool igual = false;
        if (it != documentos_.constEnd()) {
            const Documento& tem = it.value();
            igual = tem.situacao == doc.situacao() &&
                    tem.linha == codificar(documento_printer(m_.documentos[tem.indice].cnpj, doc, {}, tem.para_email));
        }
        nesta_olhada_.insert(doc.chave(), igual);
        return igual;
    }

    // A company's record; false when not even it fits the message.
    bool empresa(const tovra::core::cnpj& cnpj, const QDateTime& alteracao) {
        return adicionar(m_.empresas, data::EmpresaDataAlteracao{cnpj, alteracao.date(), alteracao.time()}, nullptr,
                         false, false, false) == Oferta::aceito;
    }

    // doc: the document when its key is new to this push, its record made
    // for the job's kind.
    Oferta email(const Email& job, Lido* doc, bool cancelado) {
        switch (job.tipoDocumento()) {
        case Email::NFe:
            return cancelado
                       ? por(m_.emailsCancelamento,
                             email_printer<data::EmailCancelamentoDocumentoEletronicoPrinter>(job), doc, cancelado,
                             true)
                       : por(m_.emailsAutorizacao, email_printer<data::EmailAutorizacaoDocumentoEletronicoPrinter>(job),
                             doc, cancelado, true);
        case Email::CartaCorrecao:
            return por(m_.emailsCartaCorrecao, email_printer<data::EmailCartaCorrecaoPrinter>(job), doc, cancelado,
                       true);
        case Email::Fsda:
            return cancelado ? por(m_.emailsCancelamento,
                                   email_printer<data::EmailCancelamentoDocumentoEletronicoPrinter>(job), doc,
                                   cancelado, true)
                             : por(m_.emailsFsda, email_printer<data::EmailFsdaDocumentoEletronicoPrinter>(job), doc,
                                   cancelado, true);
        case Email::NFCe: return por(m_.emailsNFCe, email_printer<data::EmaiNFCePrinter>(job), doc, cancelado, true);
        }
        return Oferta::nunca;
    }

    Oferta impressao(const Impressao& job, Lido* doc, bool cancelado) {
        switch (job.tipoDocumento()) {
        case Impressao::Autorizacao:
            return por(m_.impressoesAutorizacao,
                       impressao_printer<data::ImpressaoAutorizacaoDocumentoEletronicoPrinter>(job), doc, cancelado,
                       false);
        case Impressao::CartaCorrecao:
            return por(m_.impressoesCartaCorrecao, impressao_printer<data::ImpressaoCartaCorrecaoPrinter>(job), doc,
                       cancelado, false);
        case Impressao::Fsda:
            return por(m_.impressoesFsda, impressao_printer<data::ImpressaoFsdaDocumentoEletronicoPrinter>(job), doc,
                       cancelado, false);
        }
        return Oferta::nunca;
    }

    Mensagem& mensagem() { return m_; }
    // The bytes of the message's payload.
    std::size_t bytes() const { return kCabecalho + ocupado_; }
    // The bytes of the last record offered, with its document's.
    std::size_t oferecido() const { return oferecido_; }

private:
    // A document of the push: where the message holds it, and whether it
    // went as cancelled.
    struct Documento {
        std::size_t indice = 0;
        bool cancelado = false;
        bool para_email = false;  // its record was made for an e-mail
        // What its record took of its row, and the row's situation.
        std::vector<std::uint8_t> linha;
        situacao_documento situacao{};
    };

    template <typename R>
    Oferta por(std::vector<R>& lista, R&& registro, Lido* doc, bool cancelado, bool para_email) {
        const Oferta o = adicionar(lista, std::move(registro), doc, cancelado, true, para_email);
        if (o == Oferta::aceito) ++na_fila_;
        return o;
    }

    // Appends the record (and the document's, first) when both fit. One
    // that does not fit the message the push started from, its companies'
    // records in it, can never go.
    template <typename R>
    Oferta adicionar(std::vector<R>& lista, R&& registro, Lido* doc, bool cancelado, bool trabalho, bool para_email) {
        const std::size_t n = tamanho(registro) + (doc ? tamanho(doc->registro) : 0);
        oferecido_ = n;
        if (base_ + n > limite_) return Oferta::nunca;
        if (bytes() + n > limite_) return Oferta::cheio;
        if (trabalho && na_fila_ > 0 && bytes() + n > tamanho_) return Oferta::cheio;
        ocupado_ += n;
        if (doc) {
            const QString chave = doc->registro.chave;
            documentos_.insert(
                chave, Documento{m_.documentos.size(), cancelado, para_email, std::move(doc->linha), doc->situacao});
            nesta_olhada_.insert(chave, true);
            m_.documentos.push_back(std::move(doc->registro));
        }
        lista.push_back(std::move(registro));
        return Oferta::aceito;
    }

    Mensagem m_;
    QHash<QString, Documento> documentos_;  // by key
    QHash<QString, bool> nesta_olhada_;     // the keys this look read: whether the push holds them as read
    const std::size_t tamanho_;
    const std::size_t limite_;
    std::size_t base_ = kCabecalho;  // the message the jobs start from
    std::size_t ocupado_ = 0;        // the records' bytes
    std::size_t oferecido_ = 0;
    std::size_t na_fila_ = 0;  // the jobs of the queue being filled
};

void log_documento(const char* texto, const QString& chave, const tovra::core::cnpj& cnpj) {
    lumo::log::v0::logger record;
    log::error(record, printermanager, texto, chave) << log::argument("chave", chave)
                                                     << log::argument("cnpj", cnpj.to_string())
                                                     << lumo::log::v0::flush;
}

// A queue is read a few jobs at a time, each look in a short transaction
// of its own: the first look takes kPrimeiraLeitura jobs (the queue's first
// job, which goes whatever its size, and the one after it, which tells
// whether a job waits), each next look twice as many as the one before, up
// to the most a push takes of a queue. Only the jobs that go into the push
// are marked as being pushed; the others are read and left as they were.
// So a push writes nothing of the jobs it does not carry, and reads at most
// about twice those it carries of each group of a queue's index (olhar),
// and two more.
constexpr std::size_t kPrimeiraLeitura = 2;

// What differs between the e-mail jobs and the print jobs of a company.
struct PorEmail {
    using Job = Email;
    static constexpr const char* falha_documento = "Falha ao carregar documento eletrônico {0}";
    static constexpr const char* nome = "e-mail";
    // Without its XMLs an e-mail cannot go; a print job goes with empty ones.
    static constexpr bool xml_obrigatorio = true;
    static std::vector<registro::Grupo> grupos(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                               const printer_manager::conexao&, bool todos, TOVRA::Sql::Error& erro) {
        return Email::grupos(db, idempresa, todos, erro);
    }
    static std::vector<Email> travar(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                     const std::vector<registro::Pendente>& pendentes, bool& mudou,
                                     TOVRA::Sql::Error& erro) {
        return Email::travar(db, idempresa, pendentes, mudou, erro);
    }
    static Lote::Oferta por(Lote& lote, const Email& job, Lido* doc, bool cancelado) {
        return lote.email(job, doc, cancelado);
    }
    static bool marcar(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids, TOVRA::Sql::Error& erro) {
        return Email::marcarEmEnvio(db, ids, erro);
    }
    static bool remover(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids, TOVRA::Sql::Error& erro) {
        return Email::removerPendentes(db, ids, erro);
    }
};
struct PorImpressao {
    using Job = Impressao;
    static constexpr const char* falha_documento = "Falha ao carregar o documento eletrônico {0}";
    static constexpr const char* nome = "impressão";
    static constexpr bool xml_obrigatorio = false;
    static std::vector<registro::Grupo> grupos(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                               const printer_manager::conexao& registro, bool todos,
                                               TOVRA::Sql::Error& erro) {
        return Impressao::grupos(db, idempresa, registro.impressoras, todos, erro);
    }
    static std::vector<Impressao> travar(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                         const std::vector<registro::Pendente>& pendentes, bool& mudou,
                                         TOVRA::Sql::Error& erro) {
        return Impressao::travar(db, idempresa, pendentes, mudou, erro);
    }
    static Lote::Oferta por(Lote& lote, const Impressao& job, Lido* doc, bool cancelado) {
        return lote.impressao(job, doc, cancelado);
    }
    static bool marcar(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids, TOVRA::Sql::Error& erro) {
        return Impressao::marcarEmEnvio(db, ids, erro);
    }
    static bool remover(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids, TOVRA::Sql::Error& erro) {
        return Impressao::removerPendentes(db, ids, erro);
    }
};

// Offers one job to the push, with its document as it is now: the
// document's record goes in with the key's first job; a later job of the
// key goes only while the push holds the document as it is (a look since
// the one that took the first may find it cancelled, or with a correction
// letter), and else waits for the next push.
template <typename Por>
Lote::Oferta oferecer(TOVRA::Sql::Database& db, const typename Por::Job& job, const tovra::core::cnpj& cnpj,
                      Lote& lote) {
    // No room: its document is not read.
    if (!lote.cabe_mais()) return Lote::Oferta::cheio;
    const QString chave = job.chave();
    // Read already in this look, under the same locks.
    if (const auto visto = lote.visto(chave))
        return visto.value() ? Por::por(lote, job, nullptr, lote.cancelado(chave)) : Lote::Oferta::mudou;
    TOVRA::Sql::Error erro;
    const auto doc = DocumentoEletronico::carregar(db, chave, erro);
    if (!doc.has_value()) {
        if (!erro) return Lote::Oferta::sem_documento;
        log_documento(Por::falha_documento, chave, cnpj);
        return Lote::Oferta::falha;
    }
    if (lote.tem(chave))
        return lote.conferir(doc.value()) ? Por::por(lote, job, nullptr, lote.cancelado(chave)) : Lote::Oferta::mudou;
    auto& xml_db = database::xml_database(erro);
    XmlDistribuicao xmls;
    if (!erro) xmls = DocumentoEletronico::montarXmlDistribuicao(xml_db, chave, erro);
    if (erro && Por::xml_obrigatorio) {
        log_documento("Erro ao buscar por XMLs com a chave {0}", chave, cnpj);
        return Lote::Oferta::falha;
    }
    if (erro) xmls = XmlDistribuicao{};
    Lido lido;
    lido.registro = documento_printer(cnpj, doc.value(), xmls, Por::xml_obrigatorio);
    lido.cancelado = doc.value().situacao() == situacao_documento::cancelado && !lido.registro.xmlCancelamento.empty();
    lido.linha = codificar(documento_printer(cnpj, doc.value(), {}, Por::xml_obrigatorio));
    lido.situacao = doc.value().situacao();
    return Por::por(lote, job, &lido, lido.cancelado);
}

// The documents of the look's jobs that the push carries already, read
// again in one statement, each compared with the one the push carries
// (Lote::conferir); a key whose document is gone is left to its job's own
// read. False on an SQL error (logged).
template <typename Job>
bool conferir_guardados(TOVRA::Sql::Database& db, const std::vector<Job>& jobs,
                        const std::unordered_set<std::uint64_t>& em_envio, Lote& lote) {
    std::vector<QString> chaves;
    QSet<QString> pedidas;
    for (const auto& job : jobs) {
        const QString chave = job.chave();
        if (em_envio.count(job.id()) || !lote.tem(chave) || lote.visto(chave) || pedidas.contains(chave)) continue;
        pedidas.insert(chave);
        chaves.push_back(chave);
    }
    if (chaves.empty()) return true;
    TOVRA::Sql::Error erro;
    for (const auto& doc : DocumentoEletronico::carregarPorChaves(db, chaves, erro)) lote.conferir(doc);
    if (erro) database::log_sql_error(erro);
    return !erro;
}

void rollback(TOVRA::Sql::Database& db) {
    TOVRA::Sql::Error erro;
    if (!database::rollback(db, erro)) database::log_sql_error(erro);
}

// A transaction on the manager's connection, rolled back unless committed,
// also when the making of the push throws half-way: no row stays locked
// until the connection's next statement.
class Transacao {
public:
    explicit Transacao(TOVRA::Sql::Database& db) : db_(db) {}
    Transacao(const Transacao&) = delete;
    Transacao& operator=(const Transacao&) = delete;
    ~Transacao() {
        if (!aberta_) return;
        try {
            rollback(db_);
        } catch (...) {
        }
    }
    bool iniciar(TOVRA::Sql::Error& erro) { return aberta_ = database::start_transaction(db_, erro); }
    bool commit(TOVRA::Sql::Error& erro) {
        aberta_ = false;
        if (database::commit(db_, erro)) return true;
        rollback(db_);
        return false;
    }

private:
    TOVRA::Sql::Database& db_;
    bool aberta_ = false;
};

// What one look at a queue found.
struct Olhada {
    std::size_t lidos = 0;  // jobs found
    bool fim = false;       // the queue is done for this push
    bool cheio = false;     // a job waits for want of room
};

// A company's queue as a push looks at it: the groups of its index that
// hold the jobs the print service takes, found once for the push (a group
// that gains its first job meanwhile is found by the next).
struct Fila {
    std::uint64_t idempresa;
    const tovra::core::cnpj& cnpj;
    std::vector<registro::Grupo> grupos;
};

// One look at a queue. Up to n jobs after `apos` are found in the queue's
// index, outside any transaction and without locks, so that the look reads
// of the index what it may take and no more (registro::pendentes). Then,
// in a transaction of its own, those jobs' rows are locked, by id (the
// order every writer of several job rows keeps), their documents read
// after the locks (so that each is read as it is once no writer can change
// its job: a cancellation that re-arms an e-mail meanwhile waits for the
// look, and is seen by the next push), and the jobs that go into the push
// marked as being pushed; a job whose document no longer exists is deleted
// (it can never go), and logged once. The jobs of pushes under way,
// re-armed since, are passed over; a job no message can hold is logged and
// passed over. The queue is done at the first job that does not fit, whose
// document cannot be read or is not the one the push holds, or that
// changed since it was found, or once fewer than n were found. Jobs marked
// go into `tomados` and `em_envio` once committed; on an SQL error the push
// goes back to what it was before the look.
template <typename Por>
Olhada olhar(TOVRA::Sql::Database& db, const Fila& fila, std::size_t n, PosicaoFila& apos, Lote& lote,
             std::unordered_set<std::uint64_t>& em_envio, std::vector<std::uint64_t>& tomados) {
    Olhada r;
    r.fim = true;
    TOVRA::Sql::Error erro;
    const auto pendentes = registro::pendentes(db, Por::Job::kFila, fila.idempresa, fila.grupos, n, apos, erro);
    if (erro) {
        database::log_sql_error(erro);
        return r;
    }
    r.lidos = pendentes.size();
    r.fim = pendentes.size() < n;
    if (pendentes.empty()) return r;
    apos = pendentes.back().posicao;
    Transacao transacao(db);
    if (!transacao.iniciar(erro)) {
        database::log_sql_error(erro);
        r.fim = true;
        return r;
    }
    bool mudou = false;
    const std::vector<typename Por::Job> jobs = Por::travar(db, fila.idempresa, pendentes, mudou, erro);
    if (erro) {
        database::log_sql_error(erro);
        r.fim = true;
        return r;
    }
    r.fim = r.fim || mudou;
    lote.nova_olhada();
    if (!conferir_guardados(db, jobs, em_envio, lote)) {
        r.fim = true;
        return r;
    }
    const Lote::Marca marca = lote.marcar();
    std::vector<std::uint64_t> vao;
    std::vector<const typename Por::Job*> sem_documento;
    for (const auto& job : jobs) {
        if (em_envio.count(job.id())) continue;
        const Lote::Oferta oferta = oferecer<Por>(db, job, fila.cnpj, lote);
        if (oferta == Lote::Oferta::aceito) {
            vao.push_back(job.id());
        } else if (oferta == Lote::Oferta::sem_documento) {
            sem_documento.push_back(&job);
        } else if (oferta == Lote::Oferta::nunca) {
            log::write(printermanager, level::error,
                       "O trabalho de {0} {1} da chave {2} não cabe em uma mensagem ao serviço de impressão ({3} "
                       "bytes): ele fica pendente e não pode ser enviado",
                       Por::nome, job.id(), job.chave(), lote.oferecido());
        } else {
            r.fim = true;
            r.cheio = oferta == Lote::Oferta::cheio;
            break;
        }
    }
    std::vector<std::uint64_t> remover;
    for (const auto* job : sem_documento) remover.push_back(job->id());
    if ((!remover.empty() && !Por::remover(db, remover, erro)) || (!vao.empty() && !Por::marcar(db, vao, erro)) ||
        !transacao.commit(erro)) {
        database::log_sql_error(erro);
        lote.voltar(marca);
        r.fim = true;
        r.cheio = false;
        return r;
    }
    for (const auto id : vao) {
        tomados.push_back(id);
        em_envio.insert(id);
    }
    for (const auto* job : sem_documento)
        log::write(printermanager, level::warning,
                   "O trabalho de {0} {1} da chave {2} foi removido da fila: o documento eletrônico não existe, e "
                   "ele não pode ser enviado",
                   Por::nome, job->id(), job->chave());
    return r;
}

// Puts one queue's jobs into the push in their order, look after look
// (kPrimeiraLeitura, doubling), at most por_tipo of them found. True when
// the queue is full: a job waits for want of room.
template <typename Por>
bool coletar(TOVRA::Sql::Database& db, std::uint64_t idempresa, const tovra::core::cnpj& cnpj,
             const printer_manager::conexao& registro, bool todos, Lote& lote,
             std::unordered_set<std::uint64_t>& em_envio, std::vector<std::uint64_t>& tomados, std::size_t por_tipo) {
    lote.nova_fila();
    TOVRA::Sql::Error erro;
    const Fila fila{idempresa, cnpj, Por::grupos(db, idempresa, registro, todos, erro)};
    if (erro) {
        database::log_sql_error(erro);
        return false;
    }
    PosicaoFila apos;
    std::size_t lidos = 0;
    for (std::size_t n = kPrimeiraLeitura; lidos < por_tipo; n *= 2) {
        const Olhada o = olhar<Por>(db, fila, std::min(n, por_tipo - lidos), apos, lote, em_envio, tomados);
        if (o.fim) return o.cheio;
        lidos += o.lidos;
    }
    return false;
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
    // Every company's record first: the message the jobs start from.
    std::vector<std::pair<const tovra::core::cnpj*, std::uint64_t>> empresas;
    TOVRA::Sql::Error erro;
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
        empresas.emplace_back(&cnpj, dona.value().id);
    }
    lote.comecar_filas();
    for (const auto& [cnpj, id] : empresas) {
        liberar_orfaos(db, id, em_envio);
        if (registro.receberEmails)
            envio.cheio = coletar<PorEmail>(db, id, *cnpj, registro, todos, lote, em_envio.emails, reserva.emails,
                                            por_tipo) ||
                          envio.cheio;
        if (registro.receberImpressoes)
            envio.cheio = coletar<PorImpressao>(db, id, *cnpj, registro, todos, lote, em_envio.impressoes,
                                                reserva.impressoes, por_tipo) ||
                          envio.cheio;
    }
    envio.bytes = lote.bytes();
    envio.mensagem = std::move(lote.mensagem());
    return envio;
}

}  // namespace tovra::app::impressao
