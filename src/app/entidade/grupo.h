// A company group (table grupo): code, name and an optional token.
#pragma once

#include <QString>
#include <cstdint>

#include <lumo/core/v0/optional.h>
#include <tovra/sql/database.h>

namespace TOVRA::App::Entidade {

class Grupo {
public:
    Grupo(std::uint32_t codigo, const QString& nome) : codigo_(codigo), nome_(nome) {}

    std::uint64_t id() const { return id_; }
    std::uint32_t codigo() const { return codigo_; }
    void setCodigo(std::uint32_t codigo) { codigo_ = codigo; }
    QString nome() const { return nome_; }
    void setNome(const QString& nome) { nome_ = nome; }
    lumo::core::v0::optional<QString> token() const { return token_; }
    // An empty optional clears the token.
    void setToken(const lumo::core::v0::optional<QString>& token) { token_ = token; }

    static Grupo carregarDoRegistro(const TOVRA::Sql::Record& record);
    // Empty with the Error clear when no group has the code.
    static lumo::core::v0::optional<Grupo> carregarPorCodigo(TOVRA::Sql::Database& db, std::uint32_t codigo,
                                                             TOVRA::Sql::Error& error);
    // INSERT when id is 0 (id takes the new row's id), else UPDATE by id; an
    // UPDATE whose id matches no row fails.
    static bool persistir(Grupo& grupo, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);

private:
    std::uint64_t id_ = 0;
    std::uint32_t codigo_;
    QString nome_;
    lumo::core::v0::optional<QString> token_;
};

}  // namespace TOVRA::App::Entidade
