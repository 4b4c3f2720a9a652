// What the repositories share: running a statement with its values bound,
// reading typed columns from a record, and the first-row and all-rows loops.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <lumo/core/v0/optional.h>
#include <tovra/sql/database.h>

namespace TOVRA::App::Entidade::registro {

using Valor = TOVRA::Sql::detail::Variant;
using Parametros = std::vector<std::pair<QString, Valor>>;

// Binds the values in order; stops at the first failed bind (false).
bool vincular(TOVRA::Sql::PreparedStatement& statement, const Parametros& parametros, TOVRA::Sql::Error& error);

// Clears the Error, then prepares, binds and executes. On any failure the
// Error is set and the result is empty.
TOVRA::Sql::Result executar(TOVRA::Sql::Database& db, const QString& sql, const Parametros& parametros,
                            TOVRA::Sql::Error& error);

// ":prefixo0, :prefixo1, ..." for a list of values, each appended to p
// under its name: a list of values becomes one parameter per value.
QString lista(const QString& prefixo, const std::vector<Valor>& itens, Parametros& p);

// The most values one statement binds as a list. The server refuses a
// statement with more than 65535 placeholders; longer lists go in batches.
inline constexpr std::size_t kMaxLista = 1000;

// Runs sql once per batch of at most kMaxLista ids, its "%1" replaced by
// the batch's placeholders (prefix "id"), on the caller's connection and
// transaction. Stops at the first failure (false, Error set).
bool executar_por_ids(TOVRA::Sql::Database& db, const QString& sql, const std::vector<std::uint64_t>& ids,
                      TOVRA::Sql::Error& error);

// A job's place in a company's queue of print-service jobs (e-mails or
// prints), whose order is the lowest prioridade first, then the oldest
// (id): a look from a place on takes the jobs after it. {0, 0} comes before
// every job.
struct PosicaoFila {
    std::uint16_t prioridade = 0;
    std::uint64_t id = 0;
};
// " AND (prioridade > ... OR (prioridade = ... AND id > ...))": the
// condition that keeps the jobs after the place, its values appended to p,
// written so that the server reads it as a range of an index that ends in
// prioridade (and id, which every index of the table holds last).
QString apos(const PosicaoFila& posicao, Parametros& p);

// A company's queue of print-service jobs as its index holds it: the
// table, its column of the job's state (0 pending), and whether the index
// holds the job's printer. The index is (idempresa, state, [impressora,]
// tipo_documento, prioridade): each printer and kind of document is a
// range of it in the queue's order, a group.
struct Fila {
    const char* tabela;
    const char* estado;
    bool impressora;
};

// A group of a queue's index: a kind of document (its stored code), and
// for a print job its printer (empty for NULL).
struct Grupo {
    std::uint64_t tipo = 0;
    lumo::core::v0::optional<QString> impressora;
};
// The same group, its printer's name as stored.
bool mesmo_grupo(const Grupo& a, const Grupo& b);

// A pending job as a look at its queue found it in the queue's index,
// without reading or locking its row: its place and its group.
struct Pendente {
    PosicaoFila posicao;
    Grupo grupo;
};

// The groups of the company's pending jobs, in the index's order within
// each printer, from the index alone: for a queue with printers, the
// groups of each printer given (empty for NULL; a name finds the rows the
// server compares equal to it), for the e-mail queue the kinds of the
// company's jobs (the list is not read). Each printer's kinds are found one
// after the other, a look-up of one index entry each, up to 64 look-ups a
// statement: finding them reads an entry for each printer given and one
// for each group found, however many jobs the groups hold, and runs
// ceil(printers / 64) statements and one for every 64 groups found. Empty
// with error set on a failure.
std::vector<Grupo> grupos(TOVRA::Sql::Database& db, const Fila& fila, std::uint64_t idempresa,
                          const std::vector<lumo::core::v0::optional<QString>>& impressoras, TOVRA::Sql::Error& error);

// The key's jobs of the queue in the state `de` become pending (0): found
// without a lock, then written by id, so that only their rows are locked,
// in id order, as every writer of several job rows locks them (a write by
// the key's index would lock every job of the key in the index's order,
// and the gap after them). A job that left the state since it was found is
// passed over; one that comes into it after is not seen, so the caller
// holds what keeps others from putting the key's jobs into that state (the
// key's named lock, for the promised ones). False with error set on a
// failure.
bool tornar_pendentes(TOVRA::Sql::Database& db, const Fila& fila, const QString& chave, int de,
                      TOVRA::Sql::Error& error);

// The groups but those of the kind (one the print service does not take:
// finding its group cost a look-up, and none of its jobs is read).
std::vector<Grupo> sem_tipo(std::vector<Grupo> grupos, std::uint64_t tipo);

// The company's first `limite` pending jobs after `apos` that lie in the
// groups, in the queue's order, from the index alone and without locks: at
// most `limite` entries of each group are read. Empty with error set on a
// failure.
std::vector<Pendente> pendentes(TOVRA::Sql::Database& db, const Fila& fila, std::uint64_t idempresa,
                                const std::vector<Grupo>& grupos, std::size_t limite, const PosicaoFila& apos,
                                TOVRA::Sql::Error& error);

// The rows of the jobs found, read for update by id (`sql` selects the
// table's columns "WHERE id IN (%1)"): the server locks them in id order,
// and them only, but for a table small beside the list (a few times its
// ids), whose primary key it scans, rows in id order too. Those still pending as they were found are returned in
// the order found, read with ler(record, error); a row that ler refuses is
// logged and passed over, as is a job deleted since. A job changed since
// (no longer pending, or moved in its queue or out of it) ends the list
// there, with `mudou` set: it and those after it are for a later look.
// Empty with error set on a failure.
template <typename T, typename Leitor>
std::vector<T> travar(TOVRA::Sql::Database& db, const Fila& fila, const QString& sql, std::uint64_t idempresa,
                      const std::vector<Pendente>& pendentes, bool& mudou, TOVRA::Sql::Error& error, Leitor ler);

// The "id" column of every row sql selects; empty with error set on a failure.
std::vector<std::uint64_t> ids(TOVRA::Sql::Database& db, const QString& sql, const Parametros& parametros,
                               TOVRA::Sql::Error& error);

// A present optional as its value, an empty one as NULL.
template <typename T>
Valor ou_nulo(const lumo::core::v0::optional<T>& valor) {
    if (!valor) return TOVRA::Sql::NullBindValue{};
    return Valor(valor.value());
}

// Column readers; a value that does not convert gives 0, "" or a null date-time.
std::uint64_t u64(const TOVRA::Sql::Record& r, const char* coluna);
std::uint32_t u32(const TOVRA::Sql::Record& r, const char* coluna);
std::int32_t i32(const TOVRA::Sql::Record& r, const char* coluna);
QString texto(const TOVRA::Sql::Record& r, const char* coluna);
QDateTime data_hora(const TOVRA::Sql::Record& r, const char* coluna);
// Empty for NULL.
lumo::core::v0::optional<QString> texto_opcional(const TOVRA::Sql::Record& r, const char* coluna);
lumo::core::v0::optional<QDateTime> data_hora_opcional(const TOVRA::Sql::Record& r, const char* coluna);
// An unsigned number that fits max; false when the column does not convert
// or is larger (a stored code to be validated).
bool codigo(const TOVRA::Sql::Record& r, const char* coluna, std::uint64_t max, std::uint64_t& out);

// Sets error to a stored value that the reader does not accept.
void valor_invalido(TOVRA::Sql::Error& error, const char* tabela, const char* coluna, const QVariant& valor);

// The first row, read with ler(record, error) -> optional<T>. No row: empty
// with the Error clear; further rows are not read.
template <typename T, typename Leitor>
lumo::core::v0::optional<T> primeiro(TOVRA::Sql::Result& result, TOVRA::Sql::Error& error, Leitor ler) {
    if (error || !result.fetch(error)) return {};
    return ler(result.record(), error);
}

// Sets error for a write by id that found no row (a row removed meanwhile).
void linha_inexistente(TOVRA::Sql::Error& error, const char* tabela, std::uint64_t id);

// The server refused a row because a unique key already holds its value
// (another writer inserted it first).
bool chave_duplicada(const TOVRA::Sql::Error& error);

// A write that lost a race with another writer, which reading again and
// writing again may win: a duplicate key (1062, the other inserted the row
// first), a deadlock victim (1213, its transaction rolled back) or a lock
// wait that timed out (1205; InnoDB gives both when the row was deleted
// just before).
bool corrida_perdida(const TOVRA::Sql::Error& error);
// The server took a write back because of another transaction's locks: it
// chose this transaction as a deadlock's victim (1213, rolled back whole)
// or gave up its wait for a lock (1205). The same write run again whole,
// once the other has gone on, may win.
bool transacao_perdida(const TOVRA::Sql::Error& error);
// Attempts in all of a write that keeps losing races.
constexpr int kTentativasCorrida = 8;
// A short pause before attempt `tentativa` (2, 3 ...) of such a write:
// random and growing, so that the racers do not meet again at once.
void esperar_nova_tentativa(int tentativa);
// Runs `tentativa` (a whole transaction, or one statement on its own, which
// sets error and returns false on a failure) and runs it again, whole,
// while it loses a race (transacao_perdida): at most kTentativasCorrida
// attempts, each after the pause above, each announced first to `avisar`
// with the failure and the number of the attempt to come. So a lost race
// costs at most 8 attempts, each bounded by the server's lock wait
// (innodb_lock_wait_timeout). False with the last failure in error.
bool repetir_se_perder(TOVRA::Sql::Error& error, const std::function<bool()>& tentativa,
                       const std::function<void(const TOVRA::Sql::Error&, int)>& avisar);

// Logs a row that a list finder skips because of a stored value.
void registrar_linha_ignorada(const TOVRA::Sql::Error& error);

// Every row; a row that ler refuses is logged and skipped. A fetch failure
// empties the list and leaves its Error set.
template <typename T, typename Leitor>
std::vector<T> todos(TOVRA::Sql::Result& result, TOVRA::Sql::Error& error, Leitor ler) {
    std::vector<T> lista;
    if (error) return lista;
    while (result.fetch(error)) {
        TOVRA::Sql::Error linha;
        auto item = ler(result.record(), linha);
        if (item) {
            lista.push_back(std::move(item.value()));
        } else {
            registrar_linha_ignorada(linha);
        }
    }
    if (error) lista.clear();
    return lista;
}

// The rows of the ids, for update, by id; empty with error set on a failure.
std::unordered_map<std::uint64_t, TOVRA::Sql::Record> linhas_travadas(TOVRA::Sql::Database& db, const QString& sql,
                                                                      const std::vector<Pendente>& pendentes,
                                                                      TOVRA::Sql::Error& error);
// Whether the row is the job as it was found: pending, of the company, at
// its place and in its group.
bool como_encontrado(const TOVRA::Sql::Record& r, const Fila& fila, std::uint64_t idempresa, const Pendente& p);

template <typename T, typename Leitor>
std::vector<T> travar(TOVRA::Sql::Database& db, const Fila& fila, const QString& sql, std::uint64_t idempresa,
                      const std::vector<Pendente>& pendentes, bool& mudou, TOVRA::Sql::Error& error, Leitor ler) {
    mudou = false;
    std::vector<T> jobs;
    const auto linhas = linhas_travadas(db, sql, pendentes, error);
    if (error) return jobs;
    for (const auto& p : pendentes) {
        const auto linha = linhas.find(p.posicao.id);
        if (linha == linhas.end()) continue;
        if (!como_encontrado(linha->second, fila, idempresa, p)) {
            mudou = true;
            break;
        }
        TOVRA::Sql::Error recusa;
        auto job = ler(linha->second, recusa);
        if (job) {
            jobs.push_back(std::move(job.value()));
        } else {
            registrar_linha_ignorada(recusa);
        }
    }
    return jobs;
}

}  // namespace TOVRA::App::Entidade::registro
