// What the print-service manager reads of a company. Kept apart from the
// company entity, whose header declares a Brisel record of its own that
// must not meet the protocol's in one source.
#pragma once

#include <QDateTime>
#include <cstdint>

#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>
#include <tovra/sql/database.h>

namespace tovra::app::impressao {

struct empresa {
    std::uint64_t id = 0;
    QDateTime data_alteracao;  // the company's last change
};

// The company of the CNPJ; empty when there is none or the read failed (error set).
lumo::core::v0::optional<empresa> carregar_empresa(TOVRA::Sql::Database& db, const tovra::core::cnpj& cnpj,
                                                   TOVRA::Sql::Error& error);

}  // namespace tovra::app::impressao
