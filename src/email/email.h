// An e-mail job (table email): a document of a company that a print service
// must send by e-mail. The daemon only queues it.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <lumo/core/v0/optional.h>
#include <tovra/sql/database.h>

#include "app/entidade/registro.h"

class Email {
public:
    // Stored as 1 to 4.
    enum TipoDocumento : std::int32_t {
        NFe = 0,
        CartaCorrecao = 1,
        Fsda = 2,
        NFCe = 3,
    };

    Email() = default;

    std::uint64_t id() const { return id_; }
    std::uint64_t idEmpresa() const { return idempresa_; }
    void setIdEmpresa(std::uint64_t id) { idempresa_ = id; }
    QString chave() const { return chave_; }
    void setChave(const QString& chave) { chave_ = chave; }
    QString destinatario() const { return destinatario_; }
    void setDestinatario(const QString& d) { destinatario_ = d; }
    QString cc() const { return cc_; }
    void setCc(const QString& cc) { cc_ = cc; }
    QString cco() const { return cco_; }
    void setCco(const QString& cco) { cco_ = cco; }
    bool anexoDanfe() const { return anexodanfe_; }
    void setAnexoDanfe(bool a) { anexodanfe_ = a; }
    std::uint16_t prioridade() const { return prioridade_; }
    void setPrioridade(std::uint16_t p) { prioridade_ = p; }
    bool enviado() const { return enviado_; }
    void setEnviado(bool e) { enviado_ = e; }
    TipoDocumento tipoDocumento() const { return tipo_documento_; }
    void setTipoDocumento(TipoDocumento t) { tipo_documento_ = t; }

    // A stored kind out of range ends the process; finders use the form with an Error.
    static Email carregarDoRegistro(const TOVRA::Sql::Record& record);
    static lumo::core::v0::optional<Email> carregarDoRegistro(const TOVRA::Sql::Record& record,
                                                              TOVRA::Sql::Error& error);
    static lumo::core::v0::optional<Email> carregarPorChave(TOVRA::Sql::Database& db, const QString& chave,
                                                            TOVRA::Sql::Error& error);
    static lumo::core::v0::optional<Email> carregarPorId(TOVRA::Sql::Database& db, std::uint64_t id,
                                                         TOVRA::Sql::Error& error);
    static bool inserir(TOVRA::Sql::Database& db, Email& email, TOVRA::Sql::Error& error);
    // Every column; an id that matches no row fails.
    static bool atualizar(TOVRA::Sql::Database& db, const Email& email, TOVRA::Sql::Error& error);
    static bool persistir(TOVRA::Sql::Database& db, Email& email, TOVRA::Sql::Error& error);
    // Most jobs one call hands out when the caller names no limit.
    static constexpr std::size_t kLimitePendentes = 1000;

    // The value of `enviado` while a push to a print service carries the
    // job: neither pending (0) nor sent (1). Every writer of a job writes
    // it pending, so a job re-armed while its push is under way is pending
    // again, and that push does not mark it sent.
    static constexpr int kEmEnvio = 2;
    // The value of `enviado` of a job that an authorization asked for,
    // stored with the document's registration, before the authority is
    // asked: it is due (pending) once the document is stored Autorizado, or
    // Pendente on the FS-DA road, by whichever call stores that
    // (cumprirPrometidos, in the same transaction), and no look reads it
    // before.
    static constexpr int kPrometido = 3;
    // Inserts the job as promised (kPrometido).
    static bool prometer(TOVRA::Sql::Database& db, Email& email, TOVRA::Sql::Error& error);
    // The key's promised jobs become pending.
    static bool cumprirPrometidos(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error);

    // The queue of a company's e-mail jobs as its index holds it.
    static const TOVRA::App::Entidade::registro::Fila kFila;

    // The groups of the index (kinds of document) that hold the company's
    // unsent jobs, FS-DA only when todos (registro::grupos): a look finds
    // its jobs in them with registro::pendentes, in the queue's order, the
    // lowest prioridade first, then the oldest (by id).
    static std::vector<TOVRA::App::Entidade::registro::Grupo> grupos(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                                                     bool todos, TOVRA::Sql::Error& error);
    // The jobs found, read for update (registro::travar): those still
    // pending as found, so that, called inside a transaction, no writer
    // changes one until it ends; nothing is written.
    static std::vector<Email> travar(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                     const std::vector<TOVRA::App::Entidade::registro::Pendente>& pendentes,
                                     bool& mudou, TOVRA::Sql::Error& error);
    // The jobs taken for a push are marked as being pushed (kEmEnvio), those
    // still pending.
    static bool marcarEmEnvio(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                              TOVRA::Sql::Error& error);
    // The jobs of a push that was taken: those still being pushed are sent
    // (enviado = 1); one re-armed meanwhile stays pending.
    static bool marcarEnviados(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                               TOVRA::Sql::Error& error);
    // Makes the jobs being pushed pending again (enviado = 0), touching
    // nothing else of their rows; ids that match no such row are passed over.
    static bool devolverPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                                  TOVRA::Sql::Error& error);
    // Makes the key's first job of the document itself (the lowest id of
    // its NF-e, FS-DA and NFC-e jobs; never a correction letter's) pending
    // (enviado = 0), also one being pushed, touching nothing else of its
    // row; a key without such a job changes nothing. The job is found
    // without a lock and only its row is written, so that the only job row
    // this locks is the one it writes: it waits for a print push's look
    // that holds that job, and never holds a row the look waits for.
    static bool marcarPendentePorChave(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error);
    // Deletes the jobs, by id, that are still pending: jobs whose document
    // no longer exists, which can never go.
    static bool removerPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                                 TOVRA::Sql::Error& error);
    // Deletes the key's jobs not sent (pending, being pushed or promised),
    // in id order (the key's index holds them so): its document is being
    // deleted, and they could never go.
    static bool removerNaoEnviados(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error);
    // The company's jobs marked as being pushed.
    static std::vector<std::uint64_t> emEnvio(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                              TOVRA::Sql::Error& error);

private:
    static bool inserirComo(TOVRA::Sql::Database& db, Email& email, int enviado, TOVRA::Sql::Error& error);
    std::uint64_t id_ = 0;
    std::uint64_t idempresa_ = 0;
    QString chave_;
    QString destinatario_;
    QString cc_;
    QString cco_;
    bool anexodanfe_ = true;
    std::uint16_t prioridade_ = 0;
    bool enviado_ = false;
    TipoDocumento tipo_documento_ = NFe;
};
