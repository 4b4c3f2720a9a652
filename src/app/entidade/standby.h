// The standby windows (table standby): one row per company and tax-authority
// service, with the start and end of the window as local date-times of the
// daemon's host. A row whose two dates are not both set holds no window.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>

#include <lumo/core/v0/optional.h>
#include <tovra/sql/database.h>

namespace TOVRA::App::Entidade::Standby {

struct Janela {
    QDateTime inicio;  // null when the column is NULL or unreadable
    QDateTime fim;
};

// The window of the first row of a company and service; empty with the
// Error clear when there is no row.
lumo::core::v0::optional<Janela> carregarJanela(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                                std::uint32_t servico, TOVRA::Sql::Error& error);
// The id of the company's row for the service; empty with the Error clear
// when there is none.
lumo::core::v0::optional<std::uint64_t> carregarId(TOVRA::Sql::Database& db, std::uint64_t idempresa,
                                                   std::uint32_t servico, TOVRA::Sql::Error& error);
// Moves the window of a row; a row that is gone fails (row_not_found).
bool atualizarJanela(TOVRA::Sql::Database& db, std::uint64_t id, const QDateTime& inicio, const QDateTime& fim,
                     TOVRA::Sql::Error& error);
// Adds the company's row for the service with its window.
bool inserirJanela(TOVRA::Sql::Database& db, std::uint64_t idempresa, std::uint32_t servico,
                   const QDateTime& inicio, const QDateTime& fim, TOVRA::Sql::Error& error);
// Adds a row without dates for the service to every company of the state
// that has none for it.
bool inserirFaltantesDaUf(TOVRA::Sql::Database& db, std::uint32_t servico, const QString& uf,
                          TOVRA::Sql::Error& error);
// Sets the window of the service's rows of every company of the state.
bool atualizarJanelaDaUf(TOVRA::Sql::Database& db, const QString& uf, std::uint32_t servico,
                         const QDateTime& inicio, const QDateTime& fim, TOVRA::Sql::Error& error);

// Whether a failed write met the unique key of (idempresa, servico).
bool chaveDuplicada(const TOVRA::Sql::Error& error);

}  // namespace TOVRA::App::Entidade::Standby
