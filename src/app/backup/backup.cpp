#include "app/backup/backup.h"

#include <pthread.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextStream>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <tovra/util/configuration.h>
#include <tovra/util/util.h>
#include <tovra/zazuv/zazuv.h>

#include "app/log.h"
#include "app/sigterm.h"

namespace tovra::app::backup {

namespace {

using lumo::log::v0::level;
using log::categories::backup;

constexpr int kTentativas = 2;
constexpr int kEsperaInicioMs = 300000;
constexpr qint64 kEsperaFimMs = 3600000;
// How often a wait for mysqldump looks at the stop flag.
constexpr int kPassoEsperaMs = 100;
// The window of a listed time: it is due from 1 to 599 seconds after it.
constexpr int kJanelaSegundos = 599;
constexpr qint64 kDiasGuardados = 7;
// What mysqldump says on standard error is kept for the log up to this size.
constexpr int kMaxMensagem = 4096;

// The worker's state. Only the worker waits on the condition; stop() takes
// the mutex to set the flag, so that its notification cannot be lost.
struct Worker {
    std::mutex mutex;
    std::condition_variable acordar;
    std::thread thread;                          // main thread only
    std::atomic<bool> parar{false};
    std::atomic<long long> intervalo_ms{10000};
};

Worker& worker_state() {
    static Worker w;
    return w;
}

// Counts the calls of stop(): a dump that sees it change ends its mysqldump
// and gives up, whichever thread runs it.
std::atomic<unsigned> g_paradas{0};

// The defaults file that carries the password to mysqldump: private to
// the owner (QTemporaryFile creates it with mode 0600), removed with the object.
bool escrever_defaults(QTemporaryFile& arquivo, const QString& password) {
    arquivo.setFileTemplate(QDir::tempPath() + "/tovra-mysqldump-XXXXXX.cnf");
    if (!arquivo.open()) return false;
    QByteArray valor;
    for (const char c : password.toUtf8()) {
        switch (c) {
        case '\\': valor += "\\\\"; break;
        case '"': valor += "\\\""; break;
        case '\n': valor += "\\n"; break;
        case '\r': valor += "\\r"; break;
        case '\t': valor += "\\t"; break;
        default: valor += c;
        }
    }
    const QByteArray texto = "[client]\npassword=\"" + valor + "\"\n";
    const bool ok = arquivo.write(texto) == texto.size() && arquivo.flush();
    arquivo.close();
    return ok;
}

bool contem_marca(const QString& output_file) {
    QFile dump(output_file);
    if (!dump.open(QIODevice::ReadOnly | QIODevice::Text)) {
        log::write(backup, level::error, "Impossível abrir arquivo dump: {0}", output_file);
        return false;
    }
    QTextStream in(&dump);
    QString linha;
    while (in.readLineInto(&linha)) {
        if (linha.contains(QLatin1String("Dump completed"))) return true;
    }
    return false;
}

// mysqldump starts without the block of SIGTERM and SIGINT that every
// thread of the daemon inherits (app/sigterm.h).
class Mysqldump : public QProcess {
protected:
    void setupChildProcess() override { unblock_stop_signals_in_child(); }
};

// One run of mysqldump; true when the dump file ends well. Gives up when
// stop() is called after geracao was read.
bool tentativa(const QStringList& argumentos, const QString& output_file, unsigned geracao) {
    Mysqldump processo;
    processo.setStandardOutputFile(QProcess::nullDevice());
    processo.start(QStringLiteral("mysqldump"), argumentos);
    if (!processo.waitForStarted(kEsperaInicioMs)) {
        log::write(backup, level::error, "Impossível iniciar mysqldump");
        return false;
    }
    QByteArray mensagem;
    QElapsedTimer relogio;
    relogio.start();
    // Standard error is read on every step, so that a talkative mysqldump
    // fills no buffer of ours; only its beginning is kept for the log.
    const auto guardar = [&] {
        const QByteArray lido = processo.readAllStandardError();
        if (mensagem.size() < kMaxMensagem) mensagem += lido.left(kMaxMensagem - mensagem.size());
    };
    while (!processo.waitForFinished(kPassoEsperaMs)) {
        guardar();
        const bool parado = g_paradas.load() != geracao;
        if (parado || relogio.elapsed() > kEsperaFimMs) {
            if (!parado) log::write(backup, level::error, "Impossível finalizar mysqldump");
            processo.kill();
            processo.waitForFinished(-1);
            return false;
        }
    }
    guardar();
    if (contem_marca(output_file)) return true;
    if (!mensagem.trimmed().isEmpty())
        log::write(backup, level::error, "mysqldump não concluiu o dump: {0}", QString::fromUtf8(mensagem.trimmed()));
    return false;
}

bool abrir_configuracao(TOVRA::Util::Configuration& configuracao) {
    switch (ler_configuracao(configuracao)) {
    case leitura_configuracao::ok:
        return true;
    case leitura_configuracao::falha_abertura:
        log::write(backup, level::error, "Não foi possível abrir arquivo de configuração do backup");
        return false;
    case leitura_configuracao::falha_carga:
        log::write(backup, level::error, "Não foi possível carregar os dados do arquivo de configuração do backup");
        return false;
    }
    return false;
}

// One scheduled backup of both databases at the listed time.
void executar_backup(const TOVRA::Util::DatabaseParameters& principal, const TOVRA::Util::DatabaseParameters& xml,
                     const QString& diretorio, const QTime& horario) {
    const QString hora = horario.toString(QStringLiteral("HH:mm"));
    if (diretorio.isEmpty()) {
        log::write(backup, level::error, "Backup das {0} não executado: diretório de backup não configurado", hora);
        return;
    }
    QTemporaryDir pasta;
    if (!pasta.isValid()) {
        log::write(backup, level::error, "Backup das {0} não executado: não foi possível criar o diretório temporário",
                   hora);
        return;
    }
    // No archive from a dump that did not complete: it would look like a backup.
    if (!dump_database(principal, pasta.path()) || worker_state().parar.load() ||
        !dump_database(xml, pasta.path())) {
        if (!worker_state().parar.load())
            log::write(backup, level::error, "Backup das {0} não executado: o dump do banco de dados falhou", hora);
        return;
    }
    if (!pack_backup(diretorio, pasta.path(), horario, false)) {
        log::write(backup, level::error, "Backup das {0} não executado: não foi possível compactar os backups em {1}",
                   hora, diretorio);
        return;
    }
    log::write(backup, level::information, "Backup das {0} feito com sucesso", hora);
    // Old archives go only once a newer one exists.
    remover_antigos(diretorio, QDate::currentDate());
}

// The schedule of "backup.conf": its times, as written, and the directory.
// A file that is there but cannot be read, or is not valid INI, is logged
// as an error and gives nothing, on every pass until it is mended; so is
// each time that is not one (the trailing ";" of the list is no time and
// no error). A missing file is no error: there is simply no schedule.
struct Agenda {
    std::vector<QTime> horarios;
    QString diretorio;
};

// Why the file cannot give a schedule; empty when it can (or is missing).
// QSettings reports a format error only on the pass that first reads a
// file (it keeps what it parsed while the file is unchanged), so the file
// is checked here, line by line, on every pass: each line must be blank, a
// comment (";" or "#"), a "[group]" or hold a "=".
QString problema_agenda(const QString& caminho) {
    QFile arquivo(caminho);
    if (!arquivo.exists()) return {};
    if (!QFileInfo(caminho).isFile() || !arquivo.open(QIODevice::ReadOnly))
        return QStringLiteral("o arquivo não pode ser lido");
    constexpr qint64 kMaximo = 1 << 20;
    if (arquivo.size() > kMaximo) return QStringLiteral("o arquivo tem mais de 1 MiB");
    int numero = 0;
    for (const QByteArray& linha : arquivo.read(kMaximo).split('\n')) {
        ++numero;
        const QByteArray texto = linha.trimmed();
        if (texto.isEmpty() || texto.startsWith(';') || texto.startsWith('#') || texto.contains('=')) continue;
        if (texto.startsWith('[') && texto.endsWith(']')) continue;
        return QStringLiteral("a linha %1 não está no formato INI").arg(numero);
    }
    return {};
}

Agenda ler_agenda() {
    const QString caminho = TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, QStringLiteral("backup.conf"));
    if (const QString problema = problema_agenda(caminho); !problema.isEmpty()) {
        log::write(backup, level::error, "Não foi possível ler o arquivo de configuração do backup {0}: {1}", caminho,
                   problema);
        return {};
    }
    const QSettings arquivo(caminho, QSettings::IniFormat);
    // A list written without quotes ("03:00:00,12:30:00") reads as a list
    // of texts: joined again, it is reported as the one bad time it is.
    const QVariant valor = arquivo.value(QStringLiteral("HORARIO"));
    const QString texto =
        valor.type() == QVariant::StringList ? valor.toStringList().join(QLatin1Char(',')) : valor.toString();
    const std::vector<QTime> lidos = ler_horarios(texto);
    const QStringList partes = texto.split(QLatin1Char(';'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    Agenda agenda;
    agenda.diretorio = arquivo.value(QStringLiteral("DIRETORIO")).toString();
    for (std::size_t i = 0; i < lidos.size(); ++i) {
        const QString& parte = partes[static_cast<int>(i)];
        if (!lidos[i].isValid() && !parte.trimmed().isEmpty())
            log::write(backup, level::error, "Horário inválido no arquivo de configuração do backup {0}: \"{1}\"",
                       caminho, parte);
        agenda.horarios.push_back(lidos[i]);
    }
    return agenda;
}

// One pass: every listed time that is due and not yet done today is backed
// up. Its archive in the directory counts as done, so that a restart within
// the ten minutes of a time does not make it again.
void passagem(std::map<QTime, QDate>& feitos) {
    const Agenda agenda = ler_agenda();
    TOVRA::Util::Configuration configuracao;
    if (!abrir_configuracao(configuracao)) return;
    for (const QTime& horario : agenda.horarios) {
        if (worker_state().parar.load()) return;
        const QDate hoje = QDate::currentDate();
        if (!horario_devido(horario, QTime::currentTime())) continue;
        auto feito = feitos.find(horario);
        if (feito != feitos.end() && feito->second == hoje) continue;
        const auto principal = configuracao.tovraDatabase();
        const auto xml = configuracao.xmlDatabase();
        if (!principal.has_value() || !xml.has_value()) continue;
        feitos[horario] = hoje;
        if (!agenda.diretorio.isEmpty() &&
            QFileInfo::exists(QDir(agenda.diretorio).absoluteFilePath(nome_arquivo(hoje, horario, false)))) {
            log::write(backup, level::information, "Backup das {0} já feito hoje em {1}",
                       horario.toString(QStringLiteral("HH:mm")), agenda.diretorio);
            continue;
        }
        executar_backup(principal.value(), xml.value(), agenda.diretorio, horario);
    }
}

void worker() {
    Worker& w = worker_state();
    std::map<QTime, QDate> feitos;  // the day each listed time was last run
    auto ultimo = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(w.mutex);
    while (!w.parar.load()) {
        const auto prazo = ultimo + std::chrono::milliseconds(w.intervalo_ms.load());
        if (w.acordar.wait_until(lock, prazo, [&w] { return w.parar.load(); })) break;
        ultimo = std::chrono::steady_clock::now();
        lock.unlock();
        passagem(feitos);
        lock.lock();
    }
}

}  // namespace

leitura_configuracao ler_configuracao(TOVRA::Util::Configuration& configuracao) {
    QFile arquivo(TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, QStringLiteral("tovra.conf")));
    if (!arquivo.open(QIODevice::ReadOnly)) return leitura_configuracao::falha_abertura;
    std::error_condition erro;
    return configuracao.load(arquivo, erro) ? leitura_configuracao::ok : leitura_configuracao::falha_carga;
}

bool dump_database(const TOVRA::Util::DatabaseParameters& p, const QString& pasta) {
    return dump_database(p.host, p.user, p.password, p.name, QDir(pasta).filePath(p.name),
                         static_cast<std::uint16_t>(p.port));
}

bool start() {
    Worker& w = worker_state();
    if (w.thread.joinable()) return true;
    w.parar.store(false);
    try {
        w.thread = std::thread(worker);
    } catch (const std::exception& e) {
        log::write(backup, level::error, "Falha ao iniciar a thread de backup: {0}", e.what());
        return false;
    }
    ::pthread_setname_np(w.thread.native_handle(), "tovra-backup");
    return true;
}

void stop() {
    Worker& w = worker_state();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.parar.store(true);
        ++g_paradas;
    }
    w.acordar.notify_one();
    if (w.thread.joinable()) w.thread.join();
}

void set_intervalo(std::chrono::milliseconds intervalo) { worker_state().intervalo_ms.store(intervalo.count()); }

bool dump_database(const QString& host, const QString& user, const QString& password, const QString& database,
                   const QString& output_file, std::uint16_t port) {
    QTemporaryFile defaults;
    if (!escrever_defaults(defaults, password)) {
        log::write(backup, level::error, "Impossível iniciar mysqldump");
        return false;
    }
    const QStringList argumentos{QStringLiteral("--defaults-extra-file=") + defaults.fileName(),
                                 QStringLiteral("--single-transaction"),
                                 QStringLiteral("-h"),
                                 host,
                                 QStringLiteral("-P"),
                                 QString::number(port),
                                 QStringLiteral("-u"),
                                 user,
                                 database,
                                 QStringLiteral("-r"),
                                 output_file};
    const unsigned geracao = g_paradas.load();
    for (int i = 0; i < kTentativas && g_paradas.load() == geracao; ++i) {
        if (tentativa(argumentos, output_file, geracao)) return true;
    }
    return false;
}

QString nome_arquivo(const QDate& data, const QTime& time, bool on_demand) {
    return QStringLiteral("tovra") + (on_demand ? QStringLiteral("req") : QString()) +
           data.toString(QStringLiteral("ddMMyy")) + time.toString(QStringLiteral("HHmm")) + QStringLiteral(".zip");
}

bool pack_backup(const QString& backup_directory, const QString& dump_directory, const QTime& time, bool on_demand) {
    if (backup_directory.isEmpty()) return false;
    const QDir destino(backup_directory);
    const QString nome = nome_arquivo(QDate::currentDate(), time, on_demand);
    const QString arquivo = destino.absoluteFilePath(nome);
    // The temporary name starts with a dot and is no archive name, so that
    // neither a reader nor the age rule takes a half-written file.
    QTemporaryFile reserva(destino.absoluteFilePath(QStringLiteral(".tovra-XXXXXX.tmp")));
    if (!reserva.open()) return false;
    reserva.close();
    const QString temporario = reserva.fileName();
    TOVRA::ZAZuv::ZAZuv zazuv;
    zazuv.inicializar(0);
    std::error_condition erro(0, std::generic_category());
    zazuv.compactarParaArquivo(temporario, QDir(dump_directory).absolutePath(), erro);
    // On failure the reservation removes what is left under the temporary name.
    return erro.value() == 0 &&
           std::rename(QFile::encodeName(temporario).constData(), QFile::encodeName(arquivo).constData()) == 0;
}

std::vector<QTime> ler_horarios(const QString& horario) {
    std::vector<QTime> out;
    for (const QString& parte : horario.split(QLatin1Char(';'), Qt::KeepEmptyParts, Qt::CaseSensitive))
        out.push_back(QTime::fromString(parte, Qt::TextDate));
    return out;
}

bool horario_devido(const QTime& horario, const QTime& agora) {
    if (!horario.isValid() || !agora.isValid()) return false;
    const int s = horario.secsTo(agora);
    return s > 0 && s <= kJanelaSegundos;
}

int remover_antigos(const QString& backup_directory, const QDate& hoje) {
    static const QRegularExpression nome(QStringLiteral("^tovra(\\d{2})(\\d{2})(\\d{2})\\d{4}\\.zip$"));
    const QDir dir(backup_directory);
    int removidos = 0;
    for (const QString& arquivo : dir.entryList(QDir::Files, QDir::Time)) {
        const auto m = nome.match(arquivo);
        if (!m.hasMatch()) continue;
        const QDate data(2000 + m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
        if (data.isValid() && data.daysTo(hoje) > kDiasGuardados && QFile::remove(dir.absoluteFilePath(arquivo)))
            ++removidos;
    }
    return removidos;
}

}  // namespace tovra::app::backup
