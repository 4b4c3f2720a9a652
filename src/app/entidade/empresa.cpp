#include "app/entidade/empresa.h"

#include <lumo/core/v0/fatal.h>

#include "app/database.h"
#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade {

namespace {

using tovra::app::ambiente;
using tovra::app::modo_emissao;
using tovra::app::versao_documento;

const QString consultaEmpresa = QStringLiteral(
    "SELECT empresa.id, empresa.cnpj, empresa.uf, empresa.email, empresa.data_alteracao, empresa.razao_social, "
    "grupo.id AS id_grupo, configuracao.id AS id_configuracao, configuracao.modo_emissao, "
    "configuracao.fuso_horario, configuracao.ambiente, configuracao.versao_documento FROM empresa INNER JOIN "
    "configuracao ON empresa.id = configuracao.idempresa INNER JOIN grupo ON empresa.idgrupo = grupo.id WHERE "
    "empresa.cnpj = :cnpj");

std::uint32_t codigoModo(modo_emissao modo) {
    const auto v = static_cast<std::int32_t>(modo);
    if (v < 0 || v > 6) LUMO_UNREACHABLE();
    return static_cast<std::uint32_t>(v + 1);
}

std::uint16_t codigoVersao(versao_documento versao) {
    switch (versao) {
        case versao_documento::v3_10: return 1;
        case versao_documento::v4_00: return 2;
    }
    LUMO_UNREACHABLE();
}

std::uint32_t codigoAmbiente(ambiente a) {
    switch (a) {
        case ambiente::producao: return 1;
        case ambiente::homologacao: return 2;
    }
    LUMO_UNREACHABLE();
}

// The CNPJ of a stored text; the verdict of set_cnpj is not examined.
tovra::core::cnpj cnpjDoTexto(const QString& texto) {
    tovra::core::cnpj cnpj;
    bool ok = false;
    const auto numero = texto.toULongLong(&ok);
    cnpj.set_cnpj(ok ? numero : 0);
    return cnpj;
}

// Restores the ids and rolls back unless the save reached its COMMIT.
class Desfazer {
public:
    Desfazer(TOVRA::Sql::Database& db, std::uint64_t& id, std::uint64_t& idConfiguracao)
        : db_(db), id_(id), idConfiguracao_(idConfiguracao), idAntes_(id), idConfiguracaoAntes_(idConfiguracao) {}
    ~Desfazer() {
        if (concluido_) return;
        TOVRA::Sql::Error proprio;
        tovra::app::database::rollback(db_, proprio);
        id_ = idAntes_;
        idConfiguracao_ = idConfiguracaoAntes_;
    }
    void concluir() { concluido_ = true; }

private:
    TOVRA::Sql::Database& db_;
    std::uint64_t& id_;
    std::uint64_t& idConfiguracao_;
    const std::uint64_t idAntes_;
    const std::uint64_t idConfiguracaoAntes_;
    bool concluido_ = false;
};

}  // namespace

Empresa::Empresa(const Grupo& grupo, const tovra::core::cnpj& cnpj) : cnpj_(cnpj), id_grupo_(grupo.id()) {}

lumo::core::v0::optional<Empresa> Empresa::carregarDoRegistro(const TOVRA::Sql::Record& r, TOVRA::Sql::Error& error) {
    Empresa e;
    e.id_grupo_ = registro::u64(r, "id_grupo");
    e.id_ = registro::u64(r, "id");
    e.id_configuracao_ = registro::u64(r, "id_configuracao");
    e.cnpj_ = cnpjDoTexto(registro::texto(r, "cnpj"));
    e.fuso_horario_ = registro::i32(r, "fuso_horario");
    std::uint64_t modo = 0, versao = 0, amb = 0;
    if (!registro::codigo(r, "modo_emissao", 7, modo) || modo < 1) {
        registro::valor_invalido(error, "configuracao", "modo_emissao", r.value(QStringLiteral("modo_emissao")));
        return {};
    }
    if (!registro::codigo(r, "versao_documento", 2, versao) || versao < 1) {
        registro::valor_invalido(error, "configuracao", "versao_documento", r.value(QStringLiteral("versao_documento")));
        return {};
    }
    if (!registro::codigo(r, "ambiente", 2, amb) || amb < 1) {
        registro::valor_invalido(error, "configuracao", "ambiente", r.value(QStringLiteral("ambiente")));
        return {};
    }
    e.modo_emissao_ = static_cast<modo_emissao>(modo - 1);
    e.versao_documento_ = versao == 1 ? versao_documento::v3_10 : versao_documento::v4_00;
    e.ambiente_ = amb == 1 ? ambiente::producao : ambiente::homologacao;
    e.uf_ = registro::texto(r, "uf");
    e.razao_social_ = registro::texto(r, "razao_social");
    e.data_alteracao_ = registro::data_hora(r, "data_alteracao");
    const auto email = registro::texto_opcional(r, "email");
    if (email && !email.value().isEmpty()) e.email_ = email;
    return e;
}

Empresa Empresa::carregarDoRegistro(const TOVRA::Sql::Record& record) {
    TOVRA::Sql::Error error;
    auto empresa = carregarDoRegistro(record, error);
    if (!empresa) LUMO_UNREACHABLE();
    return std::move(empresa.value());
}

lumo::core::v0::optional<Empresa> Empresa::carregar(TOVRA::Sql::Database& db, const tovra::core::cnpj& cnpj,
                                                    TOVRA::Sql::Error& error) {
    auto result = registro::executar(db, consultaEmpresa, {{"cnpj", QString::fromStdString(cnpj.to_string())}}, error);
    return registro::primeiro<Empresa>(result, error, [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error& e) {
        return carregarDoRegistro(r, e);
    });
}

bool Empresa::persistir(Empresa& empresa, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    Desfazer desfazer(db, empresa.id_, empresa.id_configuracao_);
    if (!tovra::app::database::start_transaction(db, error)) return false;
    if (!gravar(empresa, db, error)) return false;
    if (!tovra::app::database::commit(db, error)) return false;
    desfazer.concluir();
    return true;
}

bool Empresa::persistirNaTransacao(Empresa& empresa, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    const std::uint64_t id = empresa.id_;
    const std::uint64_t idConfiguracao = empresa.id_configuracao_;
    if (gravar(empresa, db, error)) return true;
    empresa.id_ = id;
    empresa.id_configuracao_ = idConfiguracao;
    return false;
}

bool Empresa::gravar(Empresa& empresa, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    const QString email = empresa.email_ ? empresa.email_.value() : QString();
    if (empresa.id_ != 0) {
        auto r = registro::executar(
            db, QStringLiteral("UPDATE empresa SET razao_social = :razao_social, uf = :uf, email = :email WHERE id = :id"),
            {{"id", empresa.id_}, {"razao_social", empresa.razao_social_}, {"uf", empresa.uf_}, {"email", email}},
            error);
        if (error) return false;
        if (r.affectedRows() == 0) {
            registro::linha_inexistente(error, "empresa", empresa.id_);
            return false;
        }
    } else {
        auto r = registro::executar(db,
                                    QStringLiteral("INSERT INTO empresa (idgrupo, cnpj, razao_social, uf, email) VALUES "
                                                   "(:idgrupo, :cnpj, :razao_social, :uf, :email)"),
                                    {{"idgrupo", empresa.id_grupo_},
                                     {"cnpj", QString::fromStdString(empresa.cnpj_.to_string())},
                                     {"razao_social", empresa.razao_social_},
                                     {"uf", empresa.uf_},
                                     {"email", email}},
                                    error);
        if (error) return false;
        empresa.id_ = r.lastInsertId();
    }

    const registro::Parametros configuracao = {{"modo_emissao", codigoModo(empresa.modo_emissao_)},
                                               {"versao_documento", codigoVersao(empresa.versao_documento_)},
                                               {"fuso_horario", empresa.fuso_horario_},
                                               {"ambiente", codigoAmbiente(empresa.ambiente_)}};
    if (empresa.id_configuracao_ != 0) {
        registro::Parametros p = configuracao;
        p.insert(p.begin(), {"id", empresa.id_configuracao_});
        auto r = registro::executar(db,
                                    QStringLiteral("UPDATE configuracao SET modo_emissao = :modo_emissao, versao_documento = "
                                                   ":versao_documento, fuso_horario = :fuso_horario, ambiente = "
                                                   ":ambiente WHERE id = :id"),
                                    p, error);
        if (error) return false;
        if (r.affectedRows() == 0) {
            registro::linha_inexistente(error, "configuracao", empresa.id_configuracao_);
            return false;
        }
    } else {
        registro::Parametros p = configuracao;
        p.insert(p.begin(), {"idempresa", empresa.id_});
        auto r = registro::executar(db,
                                    QStringLiteral("INSERT INTO configuracao (idempresa, modo_emissao, versao_documento, "
                                                   "fuso_horario, ambiente) VALUES (:idempresa, :modo_emissao, "
                                                   ":versao_documento, :fuso_horario, :ambiente)"),
                                    p, error);
        if (error) return false;
        empresa.id_configuracao_ = r.lastInsertId();
    }

    auto releitura = registro::executar(db, QStringLiteral("SELECT data_alteracao FROM empresa WHERE id = :id"),
                                        {{"id", empresa.id_}}, error);
    QDateTime alteracao;
    if (!error && releitura.fetch(error)) alteracao = registro::data_hora(releitura.record(), "data_alteracao");
    if (error) return false;
    empresa.data_alteracao_ = alteracao;
    return true;
}

std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> Empresa::carregarInformacoes(
    TOVRA::Sql::Database& db, const std::vector<QString>& cnpjs, TOVRA::Sql::Error& error) {
    std::vector<TOVRA::Network::Brisel::data::InformacoesEmpresa> lista;
    if (cnpjs.empty()) return lista;
    registro::Parametros valores;
    const QString marcadores =
        registro::lista(QStringLiteral("cnpj"), std::vector<registro::Valor>(cnpjs.begin(), cnpjs.end()), valores);
    auto result = registro::executar(
        db,
        QStringLiteral("SELECT empresa.cnpj, empresa.email, empresa.razao_social FROM empresa WHERE empresa.cnpj in (%1)")
            .arg(marcadores),
        valores, error);
    if (error) return lista;
    while (result.fetch(error)) {
        const auto r = result.record();
        TOVRA::Network::Brisel::data::InformacoesEmpresa info;
        info.cnpj = cnpjDoTexto(registro::texto(r, "cnpj"));
        info.razaoSocial = registro::texto(r, "razao_social");
        info.email = registro::texto(r, "email");
        lista.push_back(std::move(info));
    }
    return lista;
}

}  // namespace TOVRA::App::Entidade
