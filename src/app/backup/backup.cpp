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

#include <cerrno>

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
// How long after a scheduled backup that was not made it is tried again,
// over and over until it is made or its day ends: a database down for some
// seconds costs one interval, and a fault that lasts the day some 290
// tries (each at most two runs of mysqldump a database) and their records.
constexpr qint64 kNovaTentativaSegundos = 300;
// How an archive being written is named in the backup directory, until it
// is renamed into place: QTemporaryFile puts six letters or digits for the
// X's. It starts with a dot and is no archive name, so that neither a
// reader nor the age rule takes a half-written file; the start removes
// what a killed daemon left under it.
constexpr char kModeloTemporario[] = ".tovra-XXXXXX.tmp";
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

// Held while a reservation is made in a backup directory and while the
// start removes the partial archives there, so that the clean-up, which
// runs only when no backup is under way, takes no reservation made after
// it looked.
std::mutex g_reservas;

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

// One scheduled backup of both databases, for the listed time of a day:
// true when it was made (its archive written). Whatever kept it from being
// made is logged, but a stop.
bool executar_backup(const TOVRA::Util::DatabaseParameters& principal, const TOVRA::Util::DatabaseParameters& xml,
                     const QString& diretorio, const QDateTime& agendado) {
    const QString hora = agendado.time().toString(QStringLiteral("HH:mm"));
    if (diretorio.isEmpty()) {
        log::write(backup, level::error, "Backup das {0} não executado: diretório de backup não configurado", hora);
        return false;
    }
    PastaTrabalho pasta;
    if (!pasta.valida()) {
        log::write(backup, level::error,
                   "Backup das {0} não executado: não foi possível criar o diretório temporário {1}", hora,
                   pasta.falha());
        return false;
    }
    // No archive from a dump that did not complete: it would look like a backup.
    const auto [nome_principal, nome_xml] = nomes_dumps(principal, xml);
    if (!dump_database(principal, pasta.caminho(), nome_principal) || worker_state().parar.load() ||
        !dump_database(xml, pasta.caminho(), nome_xml)) {
        if (!worker_state().parar.load())
            log::write(backup, level::error, "Backup das {0} não executado: o dump do banco de dados falhou", hora);
        return false;
    }
    if (worker_state().parar.load()) return false;
    QString motivo;
    switch (pack_backup(diretorio, pasta.caminho(), agendado, false, motivo)) {
    case compactacao::feita: break;
    case compactacao::interrompida: return false;
    case compactacao::falhou:
        log::write(backup, level::error,
                   "Backup das {0} não executado: não foi possível compactar os backups em {1}: {2}", hora, diretorio,
                   motivo);
        return false;
    }
    log::write(backup, level::information, "Backup das {0} feito com sucesso", hora);
    // Old archives go only once a newer one exists.
    remover_antigos(diretorio, agora().date());
    return true;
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

// Where a listed time stands on a day.
struct Estado {
    QDate dia;           // the day it counts for: the day of the listed time
    bool feito = false;  // its backup was made (or its archive found) that day
    QDateTime proxima;   // after an attempt that did not make it: when to try again
};

// One pass: every listed time that is due and not yet made today is backed
// up; one that was tried and not made is due again kNovaTentativaSegundos
// after the attempt ended, until its day ends. Its archive in the directory
// counts as made, so that a restart within the ten minutes of a time does
// not make it again. The day of the listed time names the archive, however
// late the backup ends.
void passagem(std::map<QTime, Estado>& estados) {
    const Agenda agenda = ler_agenda();
    TOVRA::Util::Configuration configuracao;
    if (!abrir_configuracao(configuracao)) return;
    for (const QTime& horario : agenda.horarios) {
        if (worker_state().parar.load()) return;
        if (!horario.isValid()) continue;
        const QDateTime instante = agora();
        const QDate hoje = instante.date();
        Estado& estado = estados[horario];
        if (estado.dia != hoje) {
            estado = Estado{};
            estado.dia = hoje;
        }
        if (estado.feito) continue;
        const bool devido = estado.proxima.isValid() ? instante >= estado.proxima
                                                     : horario_devido(horario, instante.time());
        if (!devido) continue;
        const auto principal = configuracao.tovraDatabase();
        const auto xml = configuracao.xmlDatabase();
        if (!principal.has_value() || !xml.has_value()) continue;
        const QString hora = horario.toString(QStringLiteral("HH:mm"));
        if (!agenda.diretorio.isEmpty() &&
            QFileInfo::exists(QDir(agenda.diretorio).absoluteFilePath(nome_arquivo(hoje, horario, false)))) {
            estado.feito = true;
            log::write(backup, level::information, "Backup das {0} já feito hoje em {1}", hora, agenda.diretorio);
            continue;
        }
        estado.feito = executar_backup(principal.value(), xml.value(), agenda.diretorio, QDateTime(hoje, horario));
        if (estado.feito || worker_state().parar.load()) continue;
        estado.proxima = agora().addSecs(kNovaTentativaSegundos);
        if (estado.proxima.date() == hoje)
            log::write(backup, level::information, "Backup das {0} será tentado novamente às {1}", hora,
                       estado.proxima.time().toString(QStringLiteral("HH:mm:ss")));
    }
}

void worker() {
    Worker& w = worker_state();
    std::map<QTime, Estado> estados;  // each listed time's, on its last day
    auto ultimo = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(w.mutex);
    while (!w.parar.load()) {
        const auto prazo = ultimo + std::chrono::milliseconds(w.intervalo_ms.load());
        if (w.acordar.wait_until(lock, prazo, [&w] { return w.parar.load(); })) break;
        ultimo = std::chrono::steady_clock::now();
        lock.unlock();
        passagem(estados);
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
    FalhaPasta falha;
    const auto base = subpasta_privada(QString::fromLatin1(kPastaBackups), falha);
    if (!base) {
        falha_ = falha.caminho + QStringLiteral(": ") + falha.motivo;
        return;
    }
    for (int i = 0; i < kTentativasPasta && fd_ < 0; ++i) {
        QByteArray caminho = QFile::encodeName(*base + QStringLiteral("/XXXXXX"));
        if (::mkdtemp(caminho.data()) == nullptr) {
            falha_ = QFile::decodeName(caminho) + QStringLiteral(": ") +
                     QString::fromStdString(std::generic_category().message(errno));
            return;
        }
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
    if (fd_ < 0)
        falha_ = *base + QStringLiteral(": nenhuma das %1 pastas criadas pôde ser travada").arg(kTentativasPasta);
}

PastaTrabalho::~PastaTrabalho() {
    if (fd_ < 0) return;
    QDir(caminho_).removeRecursively();
    ::close(fd_);
}

namespace {

// Removes the partial archives (kModeloTemporario) of the backup directory
// of "backup.conf": regular files of that name only, never a link or a
// folder, nor any other file. Called with g_reservas held, when no backup
// is under way. How many were removed.
int remover_parciais() {
    const QString caminho = TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, QStringLiteral("backup.conf"));
    if (!QFileInfo(caminho).isFile()) return 0;
    const QString diretorio = QSettings(caminho, QSettings::IniFormat).value(QStringLiteral("DIRETORIO")).toString();
    if (diretorio.isEmpty()) return 0;
    static const QRegularExpression parcial(QStringLiteral("^\\.tovra-[A-Za-z0-9]{6}\\.tmp$"));
    const QDir pasta(diretorio);
    int removidos = 0;
    for (const QString& nome : pasta.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!parcial.match(nome).hasMatch()) continue;
        const QByteArray nativo = QFile::encodeName(pasta.absoluteFilePath(nome));
        struct stat st {};
        if (::lstat(nativo.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(nativo.constData()) == 0)
            ++removidos;
    }
    if (removidos > 0)
        log::write(backup, level::information, "Removidos {0} arquivos parciais de backups interrompidos em {1}",
                   removidos, pasta.absolutePath());
    return removidos;
}

}  // namespace

int remover_sobras() {
    const std::lock_guard<std::mutex> reservas(g_reservas);
    const auto base = subpasta_privada(QString::fromLatin1(kPastaBackups));
    if (!base) return 0;
    int removidas = 0;
    int em_andamento = 0;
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
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            ++em_andamento;
        else if (QDir(caminho).removeRecursively())
            ++removidas;
        ::close(fd);
    }
    if (removidas > 0)
        log::write(backup, level::information, "Removidos {0} restos de backups interrompidos em {1}", removidas,
                   *base);
    // A backup under way, in this process or another of the installation,
    // may be writing its archive.
    return em_andamento > 0 ? removidas : removidas + remover_parciais();
}

leitura_configuracao ler_configuracao(TOVRA::Util::Configuration& configuracao) {
    QFile arquivo(TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, QStringLiteral("tovra.conf")));
    if (!arquivo.open(QIODevice::ReadOnly)) return leitura_configuracao::falha_abertura;
    std::error_condition erro;
    return configuracao.load(arquivo, erro) ? leitura_configuracao::ok : leitura_configuracao::falha_carga;
}

std::pair<QString, QString> nomes_dumps(const TOVRA::Util::DatabaseParameters& principal,
                                        const TOVRA::Util::DatabaseParameters& xml) {
    if (xml.name != principal.name) return {principal.name, xml.name};
    return {principal.name, xml.name + QStringLiteral("-xml")};
}

bool dump_database(const TOVRA::Util::DatabaseParameters& p, const QString& pasta, const QString& nome) {
    return dump_database(p.host, p.user, p.password, p.name, QDir(pasta).filePath(nome),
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

compactacao pack_backup(const QString& backup_directory, const QString& dump_directory, const QDateTime& quando,
                        bool on_demand, QString& motivo) {
    // Read before the flag, as a dump does.
    const unsigned geracao = g_paradas.load();
    const auto parar = [geracao] { return g_interrompido.load() || g_paradas.load() != geracao; };
    const auto interrompida = [&backup_directory] {
        log::write(backup, level::information,
                   "Compactação dos backups em {0} interrompida: o servidor está sendo finalizado", backup_directory);
        return compactacao::interrompida;
    };
    if (backup_directory.isEmpty()) {
        motivo = QStringLiteral("diretório de backup não configurado");
        return compactacao::falhou;
    }
    if (parar()) return interrompida();
    const QDir destino(backup_directory);
    const QString arquivo = destino.absoluteFilePath(nome_arquivo(quando.date(), quando.time(), on_demand));
    QTemporaryFile reserva(destino.absoluteFilePath(QString::fromLatin1(kModeloTemporario)));
    {
        const std::lock_guard<std::mutex> reservas(g_reservas);
        if (!reserva.open()) {
            motivo = reserva.errorString();
            return compactacao::falhou;
        }
    }
    reserva.close();
    const QString temporario = reserva.fileName();
    TOVRA::ZAZuv::ZAZuv zazuv;
    zazuv.inicializar(0);
    zazuv.definirParada(parar);
    std::error_condition erro(0, std::generic_category());
    zazuv.compactarParaArquivo(temporario, QDir(dump_directory).absolutePath(), erro);
    // On failure the reservation removes what is left under the temporary name.
    if (erro == TOVRA::ZAZuv::Errc::interrompido) return interrompida();
    if (erro.value() != 0) {
        motivo = QString::fromStdString(erro.message());
        return compactacao::falhou;
    }
    if (std::rename(QFile::encodeName(temporario).constData(), QFile::encodeName(arquivo).constData()) != 0) {
        motivo = QString::fromStdString(std::generic_category().message(errno));
        return compactacao::falhou;
    }
    return compactacao::feita;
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
