#include "app/backup/backup.h"

#include <pthread.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryFile>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tovra/util/configuration.h>
#include <tovra/util/util.h>
#include <tovra/zazuv/zazuv.h>

#include "app/log.h"
#include "app/pastaprivada.h"
#include "app/processofilho.h"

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
// The last line mysqldump writes, only once it has dumped everything: the
// words and, unless told otherwise, the date. A row's text may hold the
// same words on any other line.
constexpr char kTrailer[] = "-- Dump completed";
// How much of the dump's end is read to find its last line (the trailer
// with its date takes 41 bytes).
constexpr qint64 kFimLido = 256;
// The folder of the private folder where the backups under way work.
constexpr const char* kPastaBackups = "backup";
// How many names a working folder tries (each lost only to a clean-up that
// took it at the same moment) before the backup gives up.
constexpr int kTentativasPasta = 16;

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

// The clock of the schedule: the system's local time unless a test set its own.
std::mutex g_relogio_mutex;
std::function<QDateTime()> g_relogio;  // guarded by g_relogio_mutex; empty: the system's

QDateTime agora() {
    std::lock_guard<std::mutex> lock(g_relogio_mutex);
    return g_relogio ? g_relogio() : QDateTime::currentDateTime();
}

// Counts the calls of stop() and interromper(): a dump that sees it change
// ends its mysqldump and gives up, whichever thread runs it.
std::atomic<unsigned> g_paradas{0};
// Set by interromper(), for the rest of the process: no dump starts again.
std::atomic<bool> g_interrompido{false};

// The defaults file that carries the password to mysqldump, in the dump's
// working folder: private to the owner (QTemporaryFile creates it with mode
// 0600), removed with the object.
bool escrever_defaults(QTemporaryFile& arquivo, const QString& pasta, const QString& password) {
    arquivo.setFileTemplate(pasta + "/mysqldump-XXXXXX.cnf");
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

// A dump given up because the daemon is stopping.
void log_interrompido(const QString& database) {
    log::write(backup, level::information, "Dump de {0} interrompido: o servidor está sendo finalizado", database);
}

enum class final_dump { trailer, outro, ilegivel };

// Whether the dump file's last line is mysqldump's trailer; only the last
// kFimLido bytes are read.
final_dump ler_final(const QString& output_file) {
    QFile dump(output_file);
    if (!dump.open(QIODevice::ReadOnly)) {
        log::write(backup, level::error, "Impossível abrir arquivo dump: {0}", output_file);
        return final_dump::ilegivel;
    }
    const qint64 inicio = std::max<qint64>(0, dump.size() - kFimLido);
    if (!dump.seek(inicio)) return final_dump::outro;
    QByteArray fim = dump.read(kFimLido);
    if (fim.endsWith('\n')) fim.chop(1);
    const int quebra = fim.lastIndexOf('\n');
    // A last line longer than what was read is no trailer.
    if (quebra < 0 && inicio > 0) return final_dump::outro;
    return fim.mid(quebra + 1).startsWith(kTrailer) ? final_dump::trailer : final_dump::outro;
}

// One run of mysqldump; true when the dump is whole: mysqldump ended by
// itself with status 0 and the file's last line is its trailer. Otherwise
// the reason is logged with what mysqldump said. Gives up when stop() or
// interromper() is called after geracao was read.
bool tentativa(const QStringList& argumentos, const QString& database, const QString& output_file, unsigned geracao) {
    ProcessoFilho processo;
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
            if (parado)
                log_interrompido(database);
            else
                log::write(backup, level::error, "Impossível finalizar mysqldump");
            processo.kill();
            processo.waitForFinished(-1);
            return false;
        }
    }
    guardar();
    QString motivo;
    if (processo.exitStatus() != QProcess::NormalExit) {
        motivo = QStringLiteral("terminou de forma anormal");
    } else if (processo.exitCode() != 0) {
        motivo = QStringLiteral("terminou com o código %1").arg(processo.exitCode());
    } else {
        switch (ler_final(output_file)) {
        case final_dump::trailer: return true;
        case final_dump::ilegivel: return false;
        case final_dump::outro:
            motivo = QStringLiteral("o arquivo não termina com a linha \"%1\"").arg(QLatin1String(kTrailer));
        }
    }
    if (!mensagem.trimmed().isEmpty()) motivo += QStringLiteral(": ") + QString::fromUtf8(mensagem.trimmed());
    log::write(backup, level::error, "mysqldump não concluiu o dump de {0}: {1}", database, motivo);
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
    PastaTrabalho pasta;
    if (!pasta.valida()) {
        log::write(backup, level::error, "Backup das {0} não executado: não foi possível criar o diretório temporário",
                   hora);
        return;
    }
    // No archive from a dump that did not complete: it would look like a backup.
    if (!dump_database(principal, pasta.caminho()) || worker_state().parar.load() ||
        !dump_database(xml, pasta.caminho())) {
        if (!worker_state().parar.load())
            log::write(backup, level::error, "Backup das {0} não executado: o dump do banco de dados falhou", hora);
        return;
    }
    if (!pack_backup(diretorio, pasta.caminho(), horario, false)) {
        log::write(backup, level::error, "Backup das {0} não executado: não foi possível compactar os backups em {1}",
                   hora, diretorio);
        return;
    }
    log::write(backup, level::information, "Backup das {0} feito com sucesso", hora);
    // Old archives go only once a newer one exists.
    remover_antigos(diretorio, agora().date());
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
        const QDateTime instante = agora();
        const QDate hoje = instante.date();
        if (!horario_devido(horario, instante.time())) continue;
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

// Locks the open folder and tells whether it is still the one at its path:
// it was just made under that name, but a clean-up may have taken it
// before the lock.
bool travar(int fd, const QByteArray& caminho) {
    struct stat aberta {};
    struct stat no_lugar {};
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &aberta) == 0 &&
           ::lstat(caminho.constData(), &no_lugar) == 0 && aberta.st_dev == no_lugar.st_dev &&
           aberta.st_ino == no_lugar.st_ino;
}

}  // namespace

PastaTrabalho::PastaTrabalho() {
    const auto base = subpasta_privada(QString::fromLatin1(kPastaBackups));
    if (!base) return;
    for (int i = 0; i < kTentativasPasta && fd_ < 0; ++i) {
        QByteArray caminho = QFile::encodeName(*base + QStringLiteral("/XXXXXX"));
        if (::mkdtemp(caminho.data()) == nullptr) return;
        const int fd = ::open(caminho.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (travar(fd, caminho)) {
            fd_ = fd;
            caminho_ = QFile::decodeName(caminho);
        } else {
            ::close(fd);
            ::rmdir(caminho.constData());  // empty, when still there
        }
    }
}

PastaTrabalho::~PastaTrabalho() {
    if (fd_ < 0) return;
    QDir(caminho_).removeRecursively();
    ::close(fd_);
}

int remover_sobras() {
    const auto base = subpasta_privada(QString::fromLatin1(kPastaBackups));
    if (!base) return 0;
    int removidas = 0;
    const QDir pasta(*base);
    for (const QString& nome : pasta.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString caminho = pasta.absoluteFilePath(nome);
        const QByteArray nativo = QFile::encodeName(caminho);
        const int fd = ::open(nativo.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Not a folder: nothing of a backup under way.
            if (::unlink(nativo.constData()) == 0) ++removidas;
            continue;
        }
        // A backup under way holds its folder's lock.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && QDir(caminho).removeRecursively()) ++removidas;
        ::close(fd);
    }
    if (removidas > 0)
        log::write(backup, level::information, "Removidos {0} restos de backups interrompidos em {1}", removidas,
                   *base);
    return removidas;
}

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
    remover_sobras();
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

namespace {

// Ends the dumps under way and wakes the worker to end its loop.
void sinalizar_parada() {
    Worker& w = worker_state();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.parar.store(true);
        ++g_paradas;
    }
    w.acordar.notify_one();
}

}  // namespace

void stop() {
    sinalizar_parada();
    Worker& w = worker_state();
    if (w.thread.joinable()) w.thread.join();
}

void interromper() {
    g_interrompido.store(true);
    sinalizar_parada();
}

void set_intervalo(std::chrono::milliseconds intervalo) { worker_state().intervalo_ms.store(intervalo.count()); }

void set_relogio(std::function<QDateTime()> relogio) {
    std::lock_guard<std::mutex> lock(g_relogio_mutex);
    g_relogio = std::move(relogio);
}

bool dump_database(const QString& host, const QString& user, const QString& password, const QString& database,
                   const QString& output_file, std::uint16_t port) {
    // Read before the flag, so that an interromper() after the flag is
    // seen by the attempts.
    const unsigned geracao = g_paradas.load();
    if (g_interrompido.load()) {
        log_interrompido(database);
        return false;
    }
    const PastaTrabalho pasta;
    QTemporaryFile defaults;
    if (!pasta.valida() || !escrever_defaults(defaults, pasta.caminho(), password)) {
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
    for (int i = 0; i < kTentativas && g_paradas.load() == geracao; ++i) {
        if (tentativa(argumentos, database, output_file, geracao)) return true;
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
    const QString nome = nome_arquivo(agora().date(), time, on_demand);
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
