// A company's PKCS#12 client certificate and its password (table
// certificado, one row per company). The bytes are opened elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/optional.h>
#include <tovra/sql/database.h>

namespace TOVRA::App::Entidade {

class Empresa;

class Certificado {
public:
    explicit Certificado(const Empresa& empresa);

    std::uint64_t id() const { return id_; }
    std::uint64_t idEmpresa() const { return idempresa_; }
    std::string senha() const { return senha_; }
    void setSenha(const std::string& senha) { senha_ = senha; }
    lumo::core::v0::byte_array dadosPkcs12() const { return dados_pkcs12_; }
    void setDadosPkcs12(const lumo::core::v0::byte_array& dados) { dados_pkcs12_ = dados; }

    static Certificado carregarDoRegistro(const TOVRA::Sql::Record& record);
    // The company's certificate; empty with the Error clear when it has none.
    static lumo::core::v0::optional<Certificado> carregar(TOVRA::Sql::Database& db, const Empresa& empresa,
                                                          TOVRA::Sql::Error& error);
    // Replaces password and bytes of the row with the certificate's id; an id
    // that matches no row fails.
    static bool atualizar(TOVRA::Sql::Database& db, const Certificado& certificado, TOVRA::Sql::Error& error);
    // INSERT when id is 0 (id takes the new row's id), else atualizar.
    static bool persistir(Certificado& certificado, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);

private:
    Certificado() = default;

    std::uint64_t id_ = 0;
    std::uint64_t idempresa_ = 0;
    std::string senha_;  // UTF-8
    lumo::core::v0::byte_array dados_pkcs12_;
};

}  // namespace TOVRA::App::Entidade
