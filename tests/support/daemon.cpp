/*
 * Runs the tovra executable for a test in temporary folders, follows it through its output and
 * /proc, and ends it. launch() resets what the previous run left and starts the QProcess; drain()
 * then moves new output into log_ and out_, which the waiting methods and the port getters search.
 * In detached mode the QProcess is a launcher that soon leaves: drain() finds the process that
 * stays by its environment, keeps its pid and also reads its log file. Code that needs the
 * detached pid has to come after a drain that found it, such as those start() makes.
 */
#include "support/daemon.h"

#include <sys/types.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <csignal>

#include "support/paths.h"

namespace tovra::test {

namespace {

// The loader splits LD_PRELOAD at spaces: a library whose path has one (a
// build under a folder with a space) is given through a link in /tmp.
QString preload_sem_espaco(const QString& biblioteca) {
    if (!biblioteca.contains(' ')) return biblioteca;
    static QTemporaryDir links(QStringLiteral("/tmp/tovra-preload-XXXXXX"));
    const QString link = links.path() + "/" + QFileInfo(biblioteca).fileName();
    QFile::link(biblioteca, link);
    return link;
}

QByteArray grupo(const char* nome, const QUrl& url) {
    return QByteArray("[") + nome + "]\n" + "host=" + url.host().toUtf8() + "\n" +
           "port=" + QByteArray::number(url.port()) + "\n" + "user=" + url.userName().toUtf8() + "\n" +
           "password=" + url.password().toUtf8() + "\n" + "name=" + url.path().mid(1).toUtf8() + "\n";
}

// A detached daemon's log file, in its configuration folder.
QString arquivo_log(const QString& config) { return config + "/tovra-detached.log"; }

}  // namespace

qint64 process_of_config(const QString& config) {
    const QByteArray marca = "TOVRA_CONFIG_DIR=" + QFile::encodeName(config);
    for (const QString& nome : QDir("/proc").entryList(QDir::Dirs)) {
        bool numero = false;
        const qint64 pid = nome.toLongLong(&numero);
        if (!numero || process_ended(pid)) continue;
        QFile ambiente("/proc/" + nome + "/environ");
        // The entries of environ end in a NUL byte, so whole entries are compared: a search for
        // /tmp/a does not match a process started with /tmp/ab. A process whose environment cannot
        // be read is passed over.
        if (!ambiente.open(QIODevice::ReadOnly) || !ambiente.readAll().split('\0').contains(marca)) continue;
        QFile stat("/proc/" + nome + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray linha = stat.readAll();
        // After the name: state, ppid, pgrp, session. The detach's first
        // child is in ours until its setsid(), then leads its own session.
        const QList<QByteArray> campos = linha.mid(linha.lastIndexOf(')') + 2).split(' ');
        if (campos.size() < 4) continue;
        // With the test in session 100, a first child 200 shows session 100 and then 200, its own
        // pid, and is skipped both times; its child 201 shows session 200, neither its pid nor
        // 100, and is returned.
        const qint64 sessao = campos[3].toLongLong();
        if (sessao != pid && sessao != qint64(::getsid(0))) return pid;
    }
    return 0;
}

bool process_ended(qint64 pid) {
    QFile stat("/proc/" + QString::number(pid) + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray linha = stat.readAll();
    const int fim_do_nome = linha.lastIndexOf(')');  // the name may hold spaces
    return fim_do_nome < 0 || linha.mid(fim_do_nome + 2, 1) == "Z";
}

Daemon::Daemon() {
    config_ = QString::fromStdString(make_temp_dir("tovra-daemon-config"));
    data_ = QString::fromStdString(make_temp_dir("tovra-daemon-data"));
    write_config("log.json", R"({"rules": {"tovra": "debug"}, "backends": ["console"]})");
}

Daemon::Daemon(const DatabasePair& pair) : Daemon() {
    write_config("tovra.conf", grupo("tovra", pair.main_url()) + grupo("xml", pair.xml_url()));
}

Daemon::~Daemon() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(10000);
    }
    // The detached process is not a child of the test, so its end is polled, up to 200 times 50
    // ms, 10 seconds. The pid has to be above 0 because kill() with 0 would hit the test's own
    // process group.
    if (detached_ && detached_pid_ > 0 && !process_ended(detached_pid_)) {
        ::kill(pid_t(detached_pid_), SIGKILL);
        for (int i = 0; i < 200 && !process_ended(detached_pid_); ++i) QThread::msleep(50);
    }
}

void Daemon::write_config(const QString& name, const QByteArray& content) {
    const QString path = config_ + "/" + name;
    // Null and empty differ: QByteArray() removes the file, QByteArray("") leaves an empty one.
    if (content.isNull()) {
        QFile::remove(path);
        return;
    }
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(content);
}

void Daemon::launch(const QStringList& args) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* n : {"TOVRA_TIMEOUT_RECEITA", "TOVRA_DURACAO_STANDBY_POR_TIMEOUT", "TOVRA_DAEMON_TYPE"})
        e.remove(n);
    QStringList argumentos = args;
    detached_pid_ = 0;
    log_read_ = 0;
    if (detached_) {
        // Detached, the console is /dev/null: the same rules, to a file.
        QFile configuracao(config_ + "/log.json");
        QJsonObject log;
        if (configuracao.open(QIODevice::ReadOnly)) log = QJsonDocument::fromJson(configuracao.readAll()).object();
        configuracao.close();
        log["backends"] = QJsonArray{"file:" + arquivo_log(config_)};
        write_config("log.json", QJsonDocument(log).toJson());
        // log_read_ is back at 0, so a log left by an earlier start has to go, or its start-up
        // line would satisfy wait_for() at once.
        QFile::remove(arquivo_log(config_));
        e.insert("TOVRA_DAEMON_TYPE", "sysv");
        argumentos.prepend("--daemon");
    }
    e.insert("TOVRA_CONFIG_DIR", config_);
    e.insert("TOVRA_DATA_DIR", data_);
    e.insert("TOVRA_PORTA_GRPC", "0");
    e.insert("TOVRA_PORTA_BRISEL", "0");
    e.insert("TOVRA_THREADS_COMUNICACAO_RECEITA", "4");
    e.insert("TOVRA_INTERVALO_PRINTERMANAGER_MS", "300");
    e.insert("TOVRA_INTERVALO_BACKUP_MS", "300");
    // Entries apply in the order they were asked for, over the defaults above, so the last one for
    // a name wins: set_env("A", "1") and then unset_env("A") leaves A out.
    for (const auto& [k, v] : env_) {
        if (v.isNull())
            e.remove(k);
        else
            e.insert(k, k == QLatin1String("LD_PRELOAD") ? preload_sem_espaco(v) : v);
    }
    process_.setProcessEnvironment(e);
    process_.setWorkingDirectory(workdir_.isEmpty() ? data_ : workdir_);
    log_.clear();
    out_.clear();
    process_.start(program_.isEmpty() ? executable() : program_, argumentos);
    started_ = process_.waitForStarted(10000);
}

QString Daemon::executable() { return QString::fromStdString(binary_dir() + "/src/tovra"); }

int Daemon::run(const QStringList& args, std::chrono::milliseconds timeout) {
    launch(args);
    return started_ ? wait_exit(timeout) : -1;
}

bool Daemon::start(std::chrono::milliseconds timeout) {
    launch();
    return wait_for("TOVRA iniciado com sucesso", timeout);
}

void Daemon::drain() {
    log_ += process_.readAllStandardError().toStdString();
    out_ += process_.readAllStandardOutput().toStdString();
    if (!detached_) return;
    // The process that stays appears once the one started has left (it
    // leaves at the detach's first fork) and the first child has forked it.
    if (detached_pid_ == 0 && process_.state() == QProcess::NotRunning)
        for (int i = 0; i < 200 && (detached_pid_ = process_of_config(config_)) == 0; ++i) QThread::msleep(50);
    // The file is reopened at each drain and read from where the last one stopped: after 300 bytes
    // log_read_ is 300, and just what follows is added to log_.
    QFile f(arquivo_log(config_));
    if (f.open(QIODevice::ReadOnly) && f.seek(log_read_)) {
        const QByteArray novo = f.readAll();
        log_read_ += novo.size();
        log_ += novo.toStdString();
    }
}

bool Daemon::running() const {
    // Between the launcher's exit and the discovery of the detached pid this gives false, so
    // wait_for() and wait_exit() drain after each wait, before they ask again.
    if (process_.state() != QProcess::NotRunning) return true;
    return detached_ && detached_pid_ > 0 && !process_ended(detached_pid_);
}

const std::string& Daemon::out() {
    drain();
    return out_;
}

const std::string& Daemon::log() {
    drain();
    return log_;
}

bool Daemon::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        // The whole log since launch() is searched, so a line that came earlier counts too. The
        // search comes before running(), so the last line of a child that has just left is still
        // found.
        if (log_.find(text) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() > deadline) return false;
        // The QProcess waits also collect the child's output and notice its exit. Once the
        // launcher has left there is nothing for them to wait on, and a plain sleep paces the
        // loop.
        if (process_.state() == QProcess::NotRunning)
            QThread::msleep(50);
        else
            process_.waitForReadyRead(50);
    }
}

void Daemon::signal(int sig) {
    if (running()) ::kill(pid_t(pid()), sig);
}

int Daemon::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        if (process_.state() == QProcess::NotRunning)
            QThread::msleep(50);
        else
            process_.waitForFinished(50);
        drain();
    }
    drain();
    if (running()) return -1;
    if (detached_) return 0;
    // A child ended by a signal has no exit code and gives -1, as a time-out does.
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

int Daemon::terminate(std::chrono::milliseconds timeout) {
    signal(SIGTERM);
    return wait_exit(timeout);
}

int Daemon::port_from(const std::string& prefix) {
    drain();
    const auto at = log_.find(prefix);
    if (at == std::string::npos) return 0;
    // atoi() stops at the first character that is not a digit, so "41234 (tcp)" after the prefix
    // gives 41234. A result of 0 from the line above means the text is not logged yet.
    return std::atoi(log_.c_str() + at + prefix.size());
}

int Daemon::threads_named(const std::string& name) const {
    const QDir tasks(QString("/proc/%1/task").arg(pid()));
    int n = 0;
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The kernel keeps at most 15 bytes of a thread's name in comm, so a longer name asked for
        // here matches nothing; the trim takes off the newline.
        QFile comm(tasks.filePath(task) + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed().toStdString() == name) ++n;
    }
    return n;
}

double Daemon::rss_mib() const {
    QFile status(QString("/proc/%1/status").arg(pid()));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    // The kernel gives the value in kB: "VmRSS: 20480 kB" yields 20480 / 1024 = 20 MiB.
    for (const QByteArray& linha : status.readAll().split('\n'))
        if (linha.startsWith("VmRSS:")) return linha.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

}  // namespace tovra::test
