#include "app/database.h"

#include <QDir>
#include <QFile>
#include <chrono>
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

// The one schema version brought to versao_esperada at start-up.
constexpr std::uint64_t versao_anterior = 8;
static_assert(versao_anterior + 1 == versao_esperada);

// From version 8 to 9: the queues' indexes as db/main.sql makes them, for
// the print-service manager's reads by company, state and kind of document.
// A version-8 database holds either of two earlier definitions of each.
//
// Running these again is safe, so a start that finds version 8 simply runs
// them all: each ALTER drops the index and adds it back in one statement,
// which the server applies whole or not at all, so the index is there with
// one of the definitions whenever a statement begins, and the version is
// written last. A start cut short between them finds version 8 and rebuilds
// what was done; the daemon and tovra-canc starting together both find 8,
// the second ALTER of a table waits for the first and rebuilds the same
// index, and both write 9.
constexpr const char* atualizacao_8_para_9[] = {
    "ALTER TABLE email DROP KEY ix_email_pendentes, "
    "ADD KEY ix_email_pendentes (idempresa, enviado, tipo_documento, prioridade)",
    "ALTER TABLE impressao DROP KEY ix_impressao_pendentes, "
    "ADD KEY ix_impressao_pendentes (idempresa, enviou, impressora, tipo_documento, prioridade)",
    "UPDATE meta_informacoes SET versao_bd = 9",
};

// How long a statement of the update waits for a table that another
// connection holds (an open transaction on the queue, another process's
// ALTER of it) before it fails. The server's default is a day, and an ALTER
// waiting for its lock holds up every later statement on its table: the
// start would hang, and the daemon's own reads of the queue behind it.
constexpr int espera_bloqueio_s = 60;

// Runs the update on the main database. When a statement fails the rest
// are not run and the database stays at version 8: the daemon's statements
// work with either definition of the indexes (only the print-service
// manager's reads of long queues are slower: each look-up of a printer's
// groups reads the company's whole queue), so it does not refuse a
// database it ran on before. The warning names the error and the
// statements an administrator can run instead.
void atualizar_8_para_9(TOVRA::Sql::Database& db) {
    log::write(categories::root, lumo::log::v0::level::information,
               "Atualizando o banco de dados da versão 8 para a versão 9: recriando os índices "
               "ix_email_pendentes e ix_impressao_pendentes das filas de e-mail e de impressão...");
    const auto inicio = std::chrono::steady_clock::now();
    TOVRA::Sql::Error error;
    for (const char* comando : atualizacao_8_para_9) {
        const QString texto = QStringLiteral("SET STATEMENT lock_wait_timeout = %1 FOR %2")
                                  .arg(espera_bloqueio_s)
                                  .arg(QString::fromLatin1(comando));
        db.executeQuery(texto, error);
        if (error) break;
    }
    if (!error) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              inicio);
        log::write(categories::root, lumo::log::v0::level::information,
                   "Banco de dados atualizado para a versão 9 em {0} ms", static_cast<std::int64_t>(ms.count()));
        return;
    }
    std::string comandos;
    for (const char* comando : atualizacao_8_para_9) comandos += std::string(comando) + "; ";
    comandos.pop_back();
    const auto& driver = error.driverError();
    const std::string motivo = driver ? driver->message().toStdString() + " (" + driver->code().toStdString() + ")"
                                      : error.condition().message();
    log::write(categories::root, lumo::log::v0::level::warning,
               "Não foi possível atualizar o banco de dados para a versão 9: {0}. O TOVRA segue na versão 8, "
               "com os índices que o banco tem, e lê as filas de e-mail e de impressão mais devagar: cada envio "
               "a um serviço de impressão lê algumas vezes a fila inteira de cada empresa (20 empresas com "
               "15.000 trabalhos em cada fila: 1,8 a 3,6 milhões de leituras e 4 a 7 s por envio, contra menos "
               "de 7.300 leituras e 0,4 s na versão 9). Para atualizá-lo, um administrador pode "
               "executar: {1}",
               motivo, comandos);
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

bool em_transacao(TOVRA::Sql::Database& db, TOVRA::Sql::Error& error, const std::function<bool()>& escrever) {
    if (!start_transaction(db, error)) return false;
    if (escrever() && !error && commit(db, error)) return true;
    TOVRA::Sql::Error ignorado;
    rollback(db, ignorado);
    return false;
}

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
    if (meta->versaoBd() == versao_anterior) {
        atualizar_8_para_9(db);
        return true;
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
