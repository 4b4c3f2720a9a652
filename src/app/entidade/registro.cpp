#include "app/entidade/registro.h"

#include <QSet>
#include <QStringList>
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
    return QStringLiteral(" AND (prioridade > :apos_prioridade OR (prioridade = :apos_prioridade AND id > :apos_id))");
}

namespace {

// The most groups one statement of `pendentes` reads.
constexpr std::size_t kGruposPorLeitura = 64;

bool antes(const Pendente& a, const Pendente& b) {
    return a.posicao.prioridade != b.posicao.prioridade ? a.posicao.prioridade < b.posicao.prioridade
                                                        : a.posicao.id < b.posicao.id;
}

Grupo grupo_de(const TOVRA::Sql::Record& r, const Fila& fila) {
    Grupo g;
    codigo(r, "tipo_documento", UINT64_MAX, g.tipo);
    if (fila.impressora) g.impressora = texto_opcional(r, "impressora");
    return g;
}

// The columns of a group, in the index's order.
QString colunas_grupo(const Fila& fila) {
    return fila.impressora ? QStringLiteral("impressora, tipo_documento") : QStringLiteral("tipo_documento");
}

// "tipo_documento = :gN_tipo AND impressora ...": the group's range.
QString condicao(const Fila& fila, const Grupo& g, std::size_t n, Parametros& p) {
    const QString prefixo = QStringLiteral("g%1_").arg(n);
    p.emplace_back(prefixo + QStringLiteral("tipo"), g.tipo);
    QString texto = QStringLiteral("tipo_documento = :%1tipo").arg(prefixo);
    if (!fila.impressora) return texto;
    if (!g.impressora.has_value()) return texto + QStringLiteral(" AND impressora IS NULL");
    p.emplace_back(prefixo + QStringLiteral("impressora"), g.impressora.value());
    return texto + QStringLiteral(" AND impressora = :%1impressora").arg(prefixo);
}

}  // namespace

bool mesmo_grupo(const Grupo& a, const Grupo& b) {
    if (a.tipo != b.tipo || a.impressora.has_value() != b.impressora.has_value()) return false;
    return !a.impressora.has_value() || a.impressora.value() == b.impressora.value();
}

std::vector<Grupo> grupos(TOVRA::Sql::Database& db, const Fila& fila, std::uint64_t idempresa,
                          const std::vector<lumo::core::v0::optional<QString>>& impressoras, TOVRA::Sql::Error& error) {
    // Each printer's kinds of document in the index's order, a look-up of
    // the first entry after the kind found before: every look-up is a
    // range of one printer (the server reads one entry of it, never a
    // group's jobs, and sorts nothing, which a condition on several
    // printers at once made it do), and one statement asks the next kind
    // of up to kGruposPorLeitura printers. A printer is done once it has
    // no kind after the last.
    struct Faixa {
        std::size_t impressora;  // its index in impressoras
        lumo::core::v0::optional<std::uint64_t> depois;
    };
    std::vector<Faixa> ativas;
    const std::size_t quantas = fila.impressora ? impressoras.size() : 1;
    for (std::size_t i = 0; i < quantas; ++i) ativas.push_back({i, {}});
    std::vector<Grupo> achados;
    QSet<QString> vistos;
    while (!ativas.empty() && !error) {
        std::vector<Faixa> seguintes;
        for (std::size_t inicio = 0; inicio < ativas.size() && !error; inicio += kGruposPorLeitura) {
            const std::size_t fim = std::min(ativas.size(), inicio + kGruposPorLeitura);
            Parametros q{{QStringLiteral("idempresa"), idempresa}};
            QStringList partes;
            for (std::size_t i = inicio; i < fim; ++i) {
                const Faixa& f = ativas[i];
                QString condicao;
                if (fila.impressora) {
                    const auto& nome = impressoras[f.impressora];
                    if (!nome.has_value()) {
                        condicao = QStringLiteral(" AND impressora IS NULL");
                    } else {
                        q.emplace_back(QStringLiteral("i%1").arg(i - inicio), nome.value());
                        condicao = QStringLiteral(" AND impressora = :i%1").arg(i - inicio);
                    }
                }
                if (f.depois.has_value()) {
                    q.emplace_back(QStringLiteral("d%1").arg(i - inicio), f.depois.value());
                    condicao += QStringLiteral(" AND tipo_documento > :d%1").arg(i - inicio);
                }
                // Numbered within the statement, so that every full batch
                // has one text and one prepared statement.
                partes << QStringLiteral(
                              "(SELECT %1 AS faixa, %2 FROM %3 WHERE idempresa = :idempresa AND %4 = 0%5 ORDER BY "
                              "tipo_documento LIMIT 1)")
                              .arg(i - inicio)
                              .arg(colunas_grupo(fila), QLatin1String(fila.tabela), QLatin1String(fila.estado),
                                   condicao);
            }
            auto result = executar(db, partes.join(QStringLiteral(" UNION ALL ")), q, error);
            while (!error && result.fetch(error)) {
                const std::size_t i = inicio + u64(result.record(), "faixa");
                Grupo g = grupo_de(result.record(), fila);
                // Never back to a kind found before, whatever the server answers.
                if (i >= fim || (ativas[i].depois.has_value() && g.tipo <= ativas[i].depois.value())) continue;
                seguintes.push_back({ativas[i].impressora, g.tipo});
                // Two names of one printer (the server compares them
                // without case) find the same group: kept once.
                const QString identidade = QString::number(g.tipo) + (g.impressora.has_value()
                                                                          ? QLatin1Char('=') + g.impressora.value()
                                                                          : QStringLiteral("#"));
                if (!vistos.contains(identidade)) {
                    vistos.insert(identidade);
                    achados.push_back(std::move(g));
                }
            }
        }
        ativas = std::move(seguintes);
    }
    if (error) achados.clear();
    return achados;
}

bool tornar_pendentes(TOVRA::Sql::Database& db, const Fila& fila, const QString& chave, int de,
                      TOVRA::Sql::Error& error) {
    const QString tabela = QLatin1String(fila.tabela);
    const QString estado = QLatin1String(fila.estado);
    const QString no_estado = estado + QStringLiteral(" = ") + QString::number(de);
    const auto achados = ids(db,
                             QStringLiteral("SELECT id FROM ") + tabela + QStringLiteral(" WHERE chave = :chave AND ") +
                                 no_estado + QStringLiteral(" ORDER BY id"),
                             {{QStringLiteral("chave"), chave}}, error);
    // The statement's text keeps the "%1" each batch fills in.
    return !error && executar_por_ids(db,
                                      QStringLiteral("UPDATE ") + tabela + QStringLiteral(" SET ") + estado +
                                          QStringLiteral(" = 0 WHERE id IN (%1) AND ") + no_estado,
                                      achados, error);
}

std::vector<Grupo> sem_tipo(std::vector<Grupo> lista, std::uint64_t tipo) {
    lista.erase(std::remove_if(lista.begin(), lista.end(), [tipo](const Grupo& g) { return g.tipo == tipo; }),
                lista.end());
    return lista;
}

std::vector<Pendente> pendentes(TOVRA::Sql::Database& db, const Fila& fila, std::uint64_t idempresa,
                                const std::vector<Grupo>& lista_grupos, std::size_t limite, const PosicaoFila& posicao,
                                TOVRA::Sql::Error& error) {
    error.clear();
    std::vector<Pendente> achados;
    // Each group's first jobs, `limite` at most, then the first `limite` of
    // them all; several statements for many groups, each keeping only the
    // first jobs of the merged list, so that at most twice `limite` are
    // held at any time.
    for (std::size_t inicio = 0; inicio < lista_grupos.size(); inicio += kGruposPorLeitura) {
        const std::size_t fim = std::min(lista_grupos.size(), inicio + kGruposPorLeitura);
        Parametros p = {{QStringLiteral("idempresa"), idempresa}, {QStringLiteral("limite"), std::uint64_t{limite}}};
        const QString depois = apos(posicao, p);
        QStringList partes;
        for (std::size_t i = inicio; i < fim; ++i)
            partes << QStringLiteral(
                          "(SELECT id, prioridade, %1 FROM %2 WHERE idempresa = :idempresa AND %3 = 0 "
                          "AND %4%5 ORDER BY prioridade, id LIMIT :limite)")
                          .arg(colunas_grupo(fila), QLatin1String(fila.tabela), QLatin1String(fila.estado),
                               condicao(fila, lista_grupos[i], i - inicio, p), depois);
        auto result = executar(
            db, partes.join(QStringLiteral(" UNION ALL ")) + QStringLiteral(" ORDER BY prioridade, id LIMIT :limite"),
            p, error);
        if (error) return {};
        while (result.fetch(error)) {
            const auto r = result.record();
            achados.push_back({{static_cast<std::uint16_t>(u32(r, "prioridade")), u64(r, "id")}, grupo_de(r, fila)});
        }
        if (error) return {};
        std::sort(achados.begin(), achados.end(), antes);
        // Two groups of one printer's names (the server compares them
        // without case) may both hold a job.
        achados.erase(std::unique(achados.begin(), achados.end(),
                                  [](const Pendente& a, const Pendente& b) { return a.posicao.id == b.posicao.id; }),
                      achados.end());
        if (achados.size() > limite) achados.resize(limite);
    }
    return achados;
}

std::unordered_map<std::uint64_t, TOVRA::Sql::Record> linhas_travadas(TOVRA::Sql::Database& db, const QString& sql,
                                                                      const std::vector<Pendente>& achados,
                                                                      TOVRA::Sql::Error& error) {
    error.clear();
    std::unordered_map<std::uint64_t, TOVRA::Sql::Record> linhas;
    for (std::size_t inicio = 0; inicio < achados.size(); inicio += kMaxLista) {
        const std::size_t fim = std::min(achados.size(), inicio + kMaxLista);
        std::vector<Valor> ids;
        for (std::size_t i = inicio; i < fim; ++i) ids.emplace_back(achados[i].posicao.id);
        Parametros p;
        auto result = executar(db, sql.arg(lista(QStringLiteral("id"), ids, p)), p, error);
        if (error) return {};
        while (result.fetch(error)) linhas.emplace(u64(result.record(), "id"), result.record());
        if (error) return {};
    }
    return linhas;
}

bool como_encontrado(const TOVRA::Sql::Record& r, const Fila& fila, std::uint64_t idempresa, const Pendente& p) {
    std::uint64_t estado = 1;
    return u64(r, "idempresa") == idempresa && codigo(r, fila.estado, UINT64_MAX, estado) && estado == 0 &&
           u32(r, "prioridade") == p.posicao.prioridade && mesmo_grupo(grupo_de(r, fila), p.grupo);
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

bool corrida_perdida(const TOVRA::Sql::Error& error) { return chave_duplicada(error) || transacao_perdida(error); }

bool transacao_perdida(const TOVRA::Sql::Error& error) {
    if (!error || !error.driverError()) return false;
    const QString codigo = error.driverError()->code();
    return codigo == QLatin1String("1213") || codigo == QLatin1String("1205");
}

bool repetir_se_perder(TOVRA::Sql::Error& error, const std::function<bool()>& tentativa,
                       const std::function<void(const TOVRA::Sql::Error&, int)>& avisar) {
    for (int n = 1;; ++n) {
        if (n > 1) esperar_nova_tentativa(n);
        if (tentativa()) return true;
        if (n >= kTentativasCorrida || !transacao_perdida(error)) return false;
        avisar(error, n + 1);
    }
}

void esperar_nova_tentativa(int tentativa) {
    thread_local std::minstd_rand gerador(std::random_device{}());
    std::uniform_int_distribution<int> ms(1, 10 * std::max(tentativa, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(gerador)));
}

void registrar_linha_ignorada(const TOVRA::Sql::Error& error) { tovra::app::database::log_sql_error(error); }

}  // namespace TOVRA::App::Entidade::registro
