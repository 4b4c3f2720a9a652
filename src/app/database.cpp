#include "app/database.h"

#include <QDir>
#include <QFile>
#include <memory>
#include <mutex>

#include <tovra/util/configuration.h>
#include <tovra/util/util.h>

#include "app/entidade/metainformacoes.h"
#include "app/log.h"

namespace tovra::app::database {

namespace {

namespace categories = tovra::app::log::categories;

struct Settings {
    std::mutex mutex;  // guards both URLs and every connect
    QUrl tovra;
    QUrl xml;
};

Settings& settings() {
    static Settings s;
    return s;
}

// Closed by the destructor when the thread ends.
thread_local std::unique_ptr<TOVRA::Sql::Database> tovra_connection;
thread_local std::unique_ptr<TOVRA::Sql::Database> xml_connection;

TOVRA::Sql::Database& connection(std::unique_ptr<TOVRA::Sql::Database>& slot, const QUrl Settings::*url,
                                 TOVRA::Sql::Error& error) {
    if (!slot) slot = std::make_unique<TOVRA::Sql::Database>();
    error.clear();
    if (!slot->isConnected()) {
        Settings& s = settings();
        std::lock_guard<std::mutex> lock(s.mutex);
        slot->connect(s.*url, error);
    }
    return *slot;
}

bool run(TOVRA::Sql::Database& db, const char* statement, TOVRA::Sql::Error& error) {
    error.clear();
    db.executeQuery(QString::fromLatin1(statement), error);
    return !error;
}

QUrl make_url(const TOVRA::Util::DatabaseParameters& p) {
    QUrl url;
    url.setScheme(QStringLiteral("mysql"));
    url.setUserName(p.user, QUrl::DecodedMode);
    url.setPassword(p.password, QUrl::DecodedMode);
    url.setHost(p.host, QUrl::DecodedMode);
    url.setPort(static_cast<int>(static_cast<std::uint16_t>(p.port)));
    url.setPath(QStringLiteral("/") + p.name, QUrl::DecodedMode);
    return url;
}

bool has_blank(const TOVRA::Util::DatabaseParameters& p) {
    return p.user.isEmpty() || p.password.isEmpty() || p.host.isEmpty() || p.name.isEmpty();
}

void error_log(const std::string& text) {
    log::logger record;
    log::error(record, categories::root, "{0}", text) << lumo::log::v0::flush;
}

// Where the two databases are, so that the log of a start says which server
// a later failure is about. The login and password are not logged.
void log_servidores(const lumo::core::v0::optional<TOVRA::Util::DatabaseParameters>& principal,
                    const lumo::core::v0::optional<TOVRA::Util::DatabaseParameters>& xml) {
    const auto escrever = [](const char* modelo, const TOVRA::Util::DatabaseParameters& p) {
        log::write(categories::root, lumo::log::v0::level::information, modelo, p.host,
                   static_cast<std::uint16_t>(p.port), p.name);
    };
    if (principal) escrever("Banco de dados principal em {0}:{1} (base {2})", principal.value());
    if (xml)
        escrever("Banco de dados de XML em {0}:{1} (base {2})", xml.value());
    else
        log::write(categories::root, lumo::log::v0::level::warning,
                   "tovra.conf não tem o grupo [xml]: nenhum XML poderá ser gravado ou lido");
}

}  // namespace

void set_tovra_database_url(const QUrl& url) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().tovra = url;
}

void set_xml_database_url(const QUrl& url) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().xml = url;
}

TOVRA::Sql::Database& tovra_database(TOVRA::Sql::Error& error) {
    return connection(tovra_connection, &Settings::tovra, error);
}

TOVRA::Sql::Database& xml_database(TOVRA::Sql::Error& error) {
    return connection(xml_connection, &Settings::xml, error);
}

bool start_transaction(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) {
    return run(db, "START TRANSACTION", error);
}
bool commit(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) { return run(db, "COMMIT", error); }
bool rollback(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error) { return run(db, "ROLLBACK", error); }

void log_sql_error(const TOVRA::Sql::Error& error) {
    const std::error_condition& c = error.condition();
    log::logger record;
    log::error(record, categories::database, "[sql_error]: {0}({1}): {2}", std::string(c.category().name()),
               c.value(), c.message());
    if (const auto& driver = error.driverError()) {
        record << log::argument("driver_code", driver->code()) << log::argument("driver_message", driver->message())
               << log::argument("driver_SQLSTATE", driver->sqlstate());
    }
    record << lumo::log::v0::flush;
}

bool initialize() {
    {
        log::logger record;
        log::information(record, categories::root, "Conectando ao banco de dados...") << lumo::log::v0::flush;
    }
    const QString path = TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, QStringLiteral("tovra.conf"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log::logger record;
        log::error(record, categories::root, "Não foi prossivel abrir o arquivo '{0}': {1}",
                   QDir::toNativeSeparators(path), file.errorString())
            << lumo::log::v0::flush;
        return false;
    }
    TOVRA::Util::Configuration configuration;
    std::error_condition condition(0, std::generic_category());
    const bool loaded = configuration.load(file, condition);
    file.close();
    if (!loaded) {
        log::logger record;
        log::error(record, categories::root, "Erro ao ler o arquivo '{0}': {1}", QDir::toNativeSeparators(path),
                   condition.message())
            << log::argument("linha", std::to_string(configuration.errorLine()));
        record << lumo::log::v0::flush;
        return false;
    }

    QUrl urls[2];
    const lumo::core::v0::optional<TOVRA::Util::DatabaseParameters> sets[2] = {configuration.xmlDatabase(),
                                                                               configuration.tovraDatabase()};
    for (int i = 0; i < 2; ++i) {
        if (!sets[i]) continue;
        if (has_blank(sets[i].value())) {
            error_log("Arquivo de configuração (tovra.conf) posuí valor em branco");
            return false;
        }
        urls[i] = make_url(sets[i].value());
    }
    set_xml_database_url(urls[0]);
    set_tovra_database_url(urls[1]);
    log_servidores(sets[1], sets[0]);

    TOVRA::Sql::Error error;
    TOVRA::Sql::Database& db = tovra_database(error);
    lumo::core::v0::optional<TOVRA::App::Entidade::MetaInformacoes> meta;
    if (!error) meta = TOVRA::App::Entidade::MetaInformacoes::carregar(db, error);
    if (error) {
        const std::string reason = error.driverError() ? error.driverError()->message().toStdString()
                                                       : error.condition().message();
        log::logger record;
        log::error(record, categories::root, "Falha ao obter a versão do banco de dados: {0}", reason) << lumo::log::v0::flush;
        return false;
    }
    if (!meta) {
        error_log("A informação da versão do banco de dados não está disponível");
        return false;
    }
    if (meta->versaoBd() != versao_esperada) {
        log::logger record;
        log::error(record, categories::root,
                   "O TOVRA será finalizado, pois a versão do banco não está compatível. Versão do banco: {0}, "
                   "versão esperada: {1}",
                   static_cast<std::uint64_t>(meta->versaoBd()), static_cast<std::uint64_t>(versao_esperada))
            << lumo::log::v0::flush;
        return false;
    }
    return true;
}

}  // namespace tovra::app::database
