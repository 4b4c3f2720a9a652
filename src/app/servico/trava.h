// A named server lock of the main database, held on this thread's main
// connection: it serialises work on one name (an access key, a voided
// range) across every thread and process that shares the database. The
// server frees it when the connection ends; the destructor frees it sooner.
#pragma once

#include <QString>
#include <cstdint>

#include <tovra/sql/database.h>
#include <tovra/sql/error.h>

#include "app/entidade/registro.h"

namespace tovra::app::servico {

class trava_nomeada {
public:
    static constexpr int espera_s = 30;

    trava_nomeada(TOVRA::Sql::Database& db, QString nome) : db_(db), nome_(std::move(nome)) {}
    ~trava_nomeada() {
        if (!obtida_) return;
        TOVRA::Sql::Error ignorado;
        TOVRA::App::Entidade::registro::executar(db_, QStringLiteral("SELECT RELEASE_LOCK(:nome)"), {{"nome", nome_}},
                                                 ignorado);
    }
    trava_nomeada(const trava_nomeada&) = delete;
    trava_nomeada& operator=(const trava_nomeada&) = delete;

    // False with error set on an SQL failure; false with error clear when
    // another holder kept the name for the whole wait (0: not waiting).
    bool obter(TOVRA::Sql::Error& error, int espera = espera_s) {
        auto result = TOVRA::App::Entidade::registro::executar(
            db_, QStringLiteral("SELECT GET_LOCK(:nome, :espera) AS obtida"),
            {{"nome", nome_}, {"espera", static_cast<std::int32_t>(espera)}}, error);
        if (error || !result.fetch(error)) return false;
        obtida_ = TOVRA::App::Entidade::registro::u32(result.record(), "obtida") == 1;
        return obtida_;
    }

private:
    TOVRA::Sql::Database& db_;
    const QString nome_;
    bool obtida_ = false;
};

}  // namespace tovra::app::servico
