// A print job (table impressao): a document of a company that a print
// service must print.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <lumo/core/v0/optional.h>
#include <tovra/sql/database.h>

#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade {

class Impressao {
public:
    // Stored as 1, 2, 3.
    enum TipoDocumento : std::int32_t {
        Autorizacao = 0,    // printed form of the authorized document
        CartaCorrecao = 1,  // correction letter
        Fsda = 2,           // FS-DA contingency form
    };

    Impressao() = default;

    std::uint64_t id() const { return id_; }
    std::uint64_t idEmpresa() const { return idempresa_; }
    void setIdEmpresa(std::uint64_t id) { idempresa_ = id; }
    QString chave() const { return chave_; }
    void setChave(const QString& chave) { chave_ = chave; }
    std::uint16_t prioridade() const { return prioridade_; }
    void setPrioridade(std::uint16_t p) { prioridade_ = p; }
    bool enviou() const { return enviou_; }
    void setEnviou(bool e) { enviou_ = e; }
    lumo::core::v0::optional<QString> impressora() const { return impressora_; }
    // An empty optional clears the printer (any printer).
    void setImpressora(const lumo::core::v0::optional<QString>& i) { impressora_ = i; }
    TipoDocumento tipoDocumento() const { return tipo_documento_; }
    void setTipoDocumento(TipoDocumento t) { tipo_documento_ = t; }
    std::uint16_t copias() const { return copias_; }
    void setCopias(std::uint16_t c) { copias_ = c; }

    // A stored kind out of range ends the process; finders use the form with an Error.
    static Impressao carregarDoRegistro(const TOVRA::Sql::Record& record);
    static lumo::core::v0::optional<Impressao> carregarDoRegistro(const TOVRA::Sql::Record& record,
                                                                  TOVRA::Sql::Error& error);
    static lumo::core::v0::optional<Impressao> carregarPorChave(TOVRA::Sql::Database& db, const QString& chave,
                                                                TipoDocumento tipo, TOVRA::Sql::Error& error);
    static bool inserir(TOVRA::Sql::Database& db, Impressao& impressao, TOVRA::Sql::Error& error);
    // Every column but chave; an id that matches no row fails.
    static bool atualizar(TOVRA::Sql::Database& db, const Impressao& impressao, TOVRA::Sql::Error& error);
    static bool persistir(TOVRA::Sql::Database& db, Impressao& impressao, TOVRA::Sql::Error& error);

    // The step of registrar that failed.
    enum class Etapa { consulta, gravacao };
    // One job per key and kind: looks the job of (chave, tipo) up, hands it
    // to preencher (a new, empty job when there is none) and saves it, by
    // id. Call it inside a transaction that holds the key's document row
    // (inserted, updated or read for update before), and that has read
    // nothing without a lock before: every writer of a key's jobs holds that
    // row, so two of them never write at once, and the look-up, which reads
    // without a lock, sees what the row's earlier holders committed. Nothing
    // of another key is locked, neither a row nor the gap where a job of
    // the key would go, which a locking read that finds nothing locks, and
    // which a registration of another key of the company then waits for.
    // False on an SQL error, with falhou naming the step.
    static bool registrar(TOVRA::Sql::Database& db, const QString& chave, TipoDocumento tipo,
                          const std::function<void(Impressao&)>& preencher, Etapa& falhou, TOVRA::Sql::Error& error);

    // Most jobs one call hands out when the caller names no limit.
    static constexpr std::size_t kLimitePendentes = 1000;

    // The value of `enviou` while a push to a print service carries the
    // job: neither pending (0) nor sent (1). Every writer of a job writes
    // it pending, so a job re-armed while its push is under way is pending
    // again, and that push does not mark it sent.
    static constexpr int kEmEnvio = 2;
    // The value of `enviou` of a job that an authorization asked for, stored
    // with the document's registration, before the authority is asked: it
    // is due (pending) once the document is stored Autorizado, or Pendente
    // on the FS-DA road, by whichever call stores that (cumprirPrometidos,
    // in the same transaction), and no look reads it before.
    static constexpr int kPrometido = 3;
    // The key's job of that kind, registered as registrar does (one per key
    // and kind, and under the same conditions), stored as promised
    // (kPrometido) in the same write.
    static bool prometer(TOVRA::Sql::Database& db, const QString& chave, TipoDocumento tipo,
                         const std::function<void(Impressao&)>& preencher, TOVRA::Sql::Error& error);
    // The key's promised jobs become pending (registro::tornar_pendentes).
    static bool cumprirPrometidos(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error);

    // The queue of a company's print jobs as its index holds it.
    static const registro::Fila kFila;

    // The groups of the index (printers and kinds of document) that hold
    // the company's unsent jobs for any printer (NULL or "") or one of the
    // given printers, FS-DA only when todos (registro::grupos: an index
    // entry read for each printer and each group found, 64 look-ups a
    // statement, whatever the list's length): a look finds its jobs in them
    // with registro::pendentes, in the queue's order, the lowest prioridade
    // first, then the oldest (by id).
    static std::vector<registro::Grupo> grupos(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                               const std::vector<QString>& impressoras, bool todos,
                                               TOVRA::Sql::Error& error);
    // The jobs found, read for update (registro::travar): those still
    // pending as found, so that, called inside a transaction, no writer
    // changes one until it ends; nothing is written.
    static std::vector<Impressao> travar(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                         const std::vector<registro::Pendente>& pendentes, bool& mudou,
                                         TOVRA::Sql::Error& error);
    // The jobs taken for a push are marked as being pushed (kEmEnvio), those
    // still pending.
    static bool marcarEmEnvio(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                              TOVRA::Sql::Error& error);
    // The jobs of a push that was taken: those still being pushed are sent
    // (enviou = 1); one re-armed meanwhile stays pending.
    static bool marcarEnviados(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                               TOVRA::Sql::Error& error);
    // Makes the jobs being pushed pending again (enviou = 0), touching
    // nothing else of their rows; ids that match no such row are passed over.
    static bool devolverPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                                  TOVRA::Sql::Error& error);
    // Deletes the jobs, by id, that are still pending: jobs whose document
    // no longer exists, which can never go.
    static bool removerPendentes(TOVRA::Sql::Database& db, const std::vector<std::uint64_t>& ids,
                                 TOVRA::Sql::Error& error);
    // Deletes the key's jobs not sent (pending, being pushed or promised),
    // locking them in id order: its document is being deleted, and they
    // could never go. A job written for the key by a writer that does not
    // hold the key's lock (a print request) after the transaction's first
    // read is not seen: it is left, and a look deletes it later, its
    // document gone.
    static bool removerNaoEnviados(TOVRA::Sql::Database& db, const QString& chave, TOVRA::Sql::Error& error);
    // The company's jobs marked as being pushed.
    static std::vector<std::uint64_t> emEnvio(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                              TOVRA::Sql::Error& error);

private:
    // registrar, the job stored with `enviou` as given (empty: the job's
    // own, 0 or 1).
    static bool gravar(TOVRA::Sql::Database& db, const QString& chave, TipoDocumento tipo,
                       const std::function<void(Impressao&)>& preencher, std::optional<int> enviou, Etapa& falhou,
                       TOVRA::Sql::Error& error);
    static bool inserirComo(TOVRA::Sql::Database& db, Impressao& impressao, std::optional<int> enviou,
                            TOVRA::Sql::Error& error);
    static bool atualizarComo(TOVRA::Sql::Database& db, const Impressao& impressao, std::optional<int> enviou,
                              TOVRA::Sql::Error& error);
    static bool persistirComo(TOVRA::Sql::Database& db, Impressao& impressao, std::optional<int> enviou,
                              TOVRA::Sql::Error& error);
    std::uint64_t id_ = 0;
    std::uint64_t idempresa_ = 0;
    QString chave_;
    std::uint16_t prioridade_ = 0;
    bool enviou_ = false;
    lumo::core::v0::optional<QString> impressora_;
    TipoDocumento tipo_documento_ = Autorizacao;
    std::uint16_t copias_ = 1;
};

}  // namespace TOVRA::App::Entidade
