// What the repositories share: running a statement with its values bound,
// reading typed columns from a record, and the first-row and all-rows loops.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <cstdint>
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
// " AND (prioridade, id) > (...)": the condition that keeps the jobs after
// the place, its values appended to p.
QString apos(const PosicaoFila& posicao, Parametros& p);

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
// Attempts in all of a write that keeps losing races.
constexpr int kTentativasCorrida = 8;
// A short pause before attempt `tentativa` (2, 3 ...) of such a write:
// random and growing, so that the racers do not meet again at once.
void esperar_nova_tentativa(int tentativa);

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

}  // namespace TOVRA::App::Entidade::registro
