// The schema version of the main database (table meta_informacoes).
#pragma once

#include <cstdint>

#include <lumo/core/v0/optional.h>
#include <tovra/sql/database.h>

namespace TOVRA::App::Entidade {

class MetaInformacoes {
public:
    explicit MetaInformacoes(std::uint64_t versao_bd = 0) : versao_bd(versao_bd) {}

    std::uint64_t versaoBd() const { return versao_bd; }

    // The first row's version (0 when it does not convert). Empty with the
    // Error clear when the table has no row; empty with the Error set when
    // the query or the fetch failed.
    static lumo::core::v0::optional<MetaInformacoes> carregar(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);

private:
    std::uint64_t versao_bd;
};

}  // namespace TOVRA::App::Entidade
