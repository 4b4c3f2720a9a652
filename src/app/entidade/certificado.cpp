#include "app/entidade/certificado.h"

#include "app/entidade/empresa.h"
#include "app/entidade/registro.h"

namespace TOVRA::App::Entidade {

Certificado::Certificado(const Empresa& empresa) : idempresa_(empresa.id()) {}

Certificado Certificado::carregarDoRegistro(const TOVRA::Sql::Record& r) {
    Certificado c;
    c.id_ = registro::u64(r, "id");
    c.idempresa_ = registro::u64(r, "idempresa");
    c.senha_ = registro::texto(r, "senha").toUtf8().toStdString();
    const QVariant dados = r.value(QStringLiteral("dados_pkcs12"));
    if (!dados.isNull() && dados.canConvert<std::vector<unsigned char>>()) {
        const auto bytes = dados.value<std::vector<unsigned char>>();
        c.dados_pkcs12_.append(bytes.data(), bytes.size());
    }
    return c;
}

lumo::core::v0::optional<Certificado> Certificado::carregar(TOVRA::Sql::Database& db, const Empresa& empresa,
                                                            TOVRA::Sql::Error& error) {
    auto result = registro::executar(
        db,
        QStringLiteral("SELECT `id`, `idempresa`, `senha`, `dados_pkcs12` FROM `certificado` WHERE `idempresa` = :idempresa"),
        {{"idempresa", empresa.id()}}, error);
    return registro::primeiro<Certificado>(result, error, [](const TOVRA::Sql::Record& r, TOVRA::Sql::Error&) {
        return lumo::core::v0::optional<Certificado>(carregarDoRegistro(r));
    });
}

bool Certificado::atualizar(TOVRA::Sql::Database& db, const Certificado& c, TOVRA::Sql::Error& error) {
    error.clear();
    auto result = registro::executar(
        db, QStringLiteral("UPDATE `certificado` SET `senha` = :senhaCert, `dados_pkcs12` = :dadosCert WHERE id = :id"),
        {{"id", QString::number(c.id_)},
         {"senhaCert", QString::fromStdString(c.senha_)},
         {"dadosCert", c.dados_pkcs12_}},
        error);
    if (error) return false;
    if (result.affectedRows() == 0) {
        registro::linha_inexistente(error, "certificado", c.id_);
        return false;
    }
    return true;
}

bool Certificado::persistir(Certificado& c, TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    if (c.id_ != 0) return atualizar(db, c, error);
    error.clear();
    auto result = registro::executar(
        db,
        QStringLiteral("INSERT INTO `certificado` (`idempresa`, `senha`, `dados_pkcs12` ) VALUES (:idempresa, :senha, :dados)"),
        {{"idempresa", QString::number(c.idempresa_)}, {"senha", QString::fromStdString(c.senha_)}, {"dados", c.dados_pkcs12_}},
        error);
    if (error) return false;
    c.id_ = result.lastInsertId();
    return true;
}

}  // namespace TOVRA::App::Entidade
