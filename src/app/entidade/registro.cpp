#include "app/entidade/registro.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "app/database.h"

namespace TOVRA::App::Entidade::registro {

bool vincular(TOVRA::Sql::PreparedStatement& statement, const Parametros& parametros, TOVRA::Sql::Error& error) {
    for (const auto& [nome, valor] : parametros) {
        if (!statement.bindValue(nome, valor, error) || error) return false;
    }
    return true;
}

TOVRA::Sql::Result executar(TOVRA::Sql::Database& db, const QString& sql, const Parametros& parametros,
                            TOVRA::Sql::Error& error) {
    error.clear();  // every caller has returned on an earlier failure
    auto statement = db.prepareStatement(sql, error);
    if (error || !vincular(statement, parametros, error)) return {};
    return statement.execute(error);
}

QString lista(const QString& prefixo, const std::vector<Valor>& itens, Parametros& p) {
    QString texto;
    for (std::size_t i = 0; i < itens.size(); ++i) {
        const QString nome = prefixo + QString::number(i);
        texto += (i ? QStringLiteral(", :") : QStringLiteral(":")) + nome;
        p.emplace_back(nome, itens[i]);
    }
    return texto;
}

QString apos(const PosicaoFila& posicao, Parametros& p) {
    p.emplace_back(QStringLiteral("apos_prioridade"), posicao.prioridade);
    p.emplace_back(QStringLiteral("apos_id"), posicao.id);
    return QStringLiteral(" AND (prioridade, id) > (:apos_prioridade, :apos_id)");
}

std::vector<std::uint64_t> ids(TOVRA::Sql::Database& db, const QString& sql, const Parametros& parametros,
                               TOVRA::Sql::Error& error) {
    auto result = executar(db, sql, parametros, error);
    std::vector<std::uint64_t> lidos;
    if (error) return lidos;
    while (result.fetch(error)) lidos.push_back(u64(result.record(), "id"));
    if (error) lidos.clear();
    return lidos;
}

bool executar_por_ids(TOVRA::Sql::Database& db, const QString& sql, const std::vector<std::uint64_t>& ids,
                      TOVRA::Sql::Error& error) {
    error.clear();
    for (std::size_t inicio = 0; inicio < ids.size(); inicio += kMaxLista) {
        const std::size_t fim = std::min(ids.size(), inicio + kMaxLista);
        const std::vector<Valor> lote(ids.begin() + static_cast<std::ptrdiff_t>(inicio),
                                      ids.begin() + static_cast<std::ptrdiff_t>(fim));
        Parametros p;
        executar(db, sql.arg(lista(QStringLiteral("id"), lote, p)), p, error);
        if (error) return false;
    }
    return true;
}

std::uint64_t u64(const TOVRA::Sql::Record& r, const char* coluna) {
    bool ok = false;
    const auto v = r.value(QString::fromLatin1(coluna)).toULongLong(&ok);
    return ok ? v : 0;
}

std::uint32_t u32(const TOVRA::Sql::Record& r, const char* coluna) {
    bool ok = false;
    const auto v = r.value(QString::fromLatin1(coluna)).toUInt(&ok);
    return ok ? v : 0;
}

std::int32_t i32(const TOVRA::Sql::Record& r, const char* coluna) {
    bool ok = false;
    const auto v = r.value(QString::fromLatin1(coluna)).toInt(&ok);
    return ok ? v : 0;
}

QString texto(const TOVRA::Sql::Record& r, const char* coluna) { return r.value(QString::fromLatin1(coluna)).toString(); }

QDateTime data_hora(const TOVRA::Sql::Record& r, const char* coluna) {
    return r.value(QString::fromLatin1(coluna)).toDateTime();
}

lumo::core::v0::optional<QString> texto_opcional(const TOVRA::Sql::Record& r, const char* coluna) {
    const QVariant v = r.value(QString::fromLatin1(coluna));
    if (v.isNull()) return {};
    return v.toString();
}

lumo::core::v0::optional<QDateTime> data_hora_opcional(const TOVRA::Sql::Record& r, const char* coluna) {
    const QVariant v = r.value(QString::fromLatin1(coluna));
    if (v.isNull()) return {};
    return v.toDateTime();
}

bool codigo(const TOVRA::Sql::Record& r, const char* coluna, std::uint64_t max, std::uint64_t& out) {
    bool ok = false;
    out = r.value(QString::fromLatin1(coluna)).toULongLong(&ok);
    return ok && out <= max;
}

void valor_invalido(TOVRA::Sql::Error& error, const char* tabela, const char* coluna, const QVariant& valor) {
    const QString texto = valor.isNull() ? QStringLiteral("NULL") : valor.toString();
    error.set(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::invalid_value),
              TOVRA::Sql::DriverError(QString(),
                                      QStringLiteral("%1.%2: valor armazenado inválido '%3'")
                                          .arg(QLatin1String(tabela), QLatin1String(coluna), texto),
                                      QString()));
}

void linha_inexistente(TOVRA::Sql::Error& error, const char* tabela, std::uint64_t id) {
    error.set(TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::row_not_found),
              TOVRA::Sql::DriverError(QString(),
                                      QStringLiteral("%1: nenhuma linha com id %2").arg(QLatin1String(tabela)).arg(id),
                                      QString()));
}

bool chave_duplicada(const TOVRA::Sql::Error& error) {
    return error && error.driverError() && error.driverError()->code() == QLatin1String("1062");
}

bool corrida_perdida(const TOVRA::Sql::Error& error) {
    if (!error || !error.driverError()) return false;
    const QString codigo = error.driverError()->code();
    return codigo == QLatin1String("1062") || codigo == QLatin1String("1213") || codigo == QLatin1String("1205");
}

void esperar_nova_tentativa(int tentativa) {
    thread_local std::minstd_rand gerador(std::random_device{}());
    std::uniform_int_distribution<int> ms(1, 10 * std::max(tentativa, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(gerador)));
}

void registrar_linha_ignorada(const TOVRA::Sql::Error& error) { tovra::app::database::log_sql_error(error); }

}  // namespace TOVRA::App::Entidade::registro
