// A company (table empresa) with its fiscal configuration (table
// configuracao, one row per company) and the code of its group.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <vector>

#include <lumo/core/v0/optional.h>
#include <tovra/core/cnpj.h>
#include <tovra/sql/database.h>

#include "app/entidade/grupo.h"
#include "app/entidade/informacoesempresa.h"
#include "app/entidade/tipos.h"

namespace TOVRA::App::Entidade {

class Empresa {
public:
    // A new company of the group; the installation sets time zone, emission
    // mode, layout version and environment before the first save.
    Empresa(const Grupo& grupo, const tovra::core::cnpj& cnpj);

    std::uint64_t id() const { return id_; }
    tovra::core::cnpj cnpj() const { return cnpj_; }
    std::uint64_t idGrupo() const { return id_grupo_; }
    std::int32_t fusoHorario() const { return fuso_horario_; }
    void setFusoHorario(std::int32_t fuso) { fuso_horario_ = fuso; }
    tovra::app::modo_emissao modoEmissao() const { return modo_emissao_; }
    void setModoEmissao(tovra::app::modo_emissao modo) { modo_emissao_ = modo; }
    tovra::app::versao_documento versaoDocumento() const { return versao_documento_; }
    void setVersaoDocumento(tovra::app::versao_documento versao) { versao_documento_ = versao; }
    tovra::app::ambiente ambiente() const { return ambiente_; }
    void setAmbiente(tovra::app::ambiente ambiente) { ambiente_ = ambiente; }
    QString uf() const { return uf_; }
    void setUf(const QString& uf) { uf_ = uf; }
    QString razaoSocial() const { return razao_social_; }
    void setRazaoSocial(const QString& razao) { razao_social_ = razao; }
    QDateTime dataAlteracao() const { return data_alteracao_; }
    lumo::core::v0::optional<QString> email() const { return email_; }
    // An empty optional clears the e-mail.
    void setEmail(const lumo::core::v0::optional<QString>& email) { email_ = email; }

    // A row of the company query. A stored code out of range ends the
    // process; the finders use the form with an Error instead.
    static Empresa carregarDoRegistro(const TOVRA::Sql::Record& record);
    // Empty with the Error set (invalid_value) when a stored code is out of range.
    static lumo::core::v0::optional<Empresa> carregarDoRegistro(const TOVRA::Sql::Record& record,
                                                                TOVRA::Sql::Error& error);
    // The company of a CNPJ with its configuration and group; empty with the
    // Error clear when there is none.
    static lumo::core::v0::optional<Empresa> carregar(TOVRA::Sql::Database& db, const tovra::core::cnpj& cnpj,
                                                      TOVRA::Sql::Error& error);
    // Writes empresa and configuracao in one transaction and re-reads
    // data_alteracao. On failure everything is rolled back, both ids are
    // restored and the Error holds the failing step.
    static bool persistir(Empresa& empresa, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
    // The same writes inside a transaction that the caller opened and ends
    // (an installation writes the company with its group and certificate).
    // On failure both ids are restored; the rollback is the caller's.
    static bool persistirNaTransacao(Empresa& empresa, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);
    // CNPJ, name and e-mail of the companies among the given CNPJ texts, in
    // the database's row order.
    static std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> carregarInformacoes(
        TOVRA::Sql::Database& db, const std::vector<QString>& cnpjs, TOVRA::Sql::Error& error);

private:
    Empresa() = default;
    // Writes both rows and re-reads data_alteracao; no transaction statement.
    static bool gravar(Empresa& empresa, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error);

    std::uint64_t id_ = 0;
    std::uint64_t id_configuracao_ = 0;
    tovra::core::cnpj cnpj_;
    std::uint64_t id_grupo_ = 0;
    std::int32_t fuso_horario_ = 0;
    tovra::app::modo_emissao modo_emissao_ = tovra::app::modo_emissao::normal;
    tovra::app::versao_documento versao_documento_ = tovra::app::versao_documento::v3_10;
    tovra::app::ambiente ambiente_ = tovra::app::ambiente::homologacao;
    QString uf_;
    QString razao_social_;
    QDateTime data_alteracao_;
    lumo::core::v0::optional<QString> email_;
};

}  // namespace TOVRA::App::Entidade
