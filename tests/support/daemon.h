// The real tovra executable as a child process with a private configuration
// folder (on the test database pair, when given one): every test that runs
// the daemon, or the executable for one of its exit paths, goes through here.
//
//   tovra::test::Daemon d(DatabasePair::instance());
//   d.start();                          // waits for "TOVRA iniciado com sucesso"
//   d.grpc_port(), d.brisel_port()      // the free ports it took
//   d.terminate();                      // SIGTERM, waits for the exit
//
//   tovra::test::Daemon d;              // no tovra.conf
//   int code = d.run({"--version"});    // runs to the end; d.out(), d.log()
//
//   d.set_detached(true); d.start();    // detached as docs/configuration.md
//                                       // says; pid() is the process that stays
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/database.h"

namespace tovra::test {

class Daemon {
public:
    // A configuration folder with log.json (everything from "tovra" at
    // debug on the console) and tovra.conf for the pair.
    explicit Daemon(const DatabasePair& pair);
    // The same without tovra.conf, for the steps before the database.
    Daemon();
    ~Daemon();

    const QString& config_dir() const { return config_; }
    const QString& data_dir() const { return data_; }
    // Writes (or, with a null content, removes) a file of the configuration folder.
    void write_config(const QString& name, const QByteArray& content);
    // Extra environment for the next start (applied over the defaults:
    // free ports, 4 I/O threads, short cycles).
    void set_env(const QString& name, const QString& value) { env_.emplace_back(name, value); }
    void unset_env(const QString& name) { env_.emplace_back(name, QString()); }
    // Forgets what set_env and unset_env asked for.
    void clear_env() { env_.clear(); }
    // What runs instead of the executable (a link to it, a shell); empty: the executable.
    void set_program(const QString& program) { program_ = program; }
    // The child's working folder; empty: the data folder.
    void set_working_dir(const QString& dir) { workdir_ = dir; }
    // The next start detaches as the docs say (TOVRA_DAEMON_TYPE=sysv and
    // --daemon), its log going to a file of the configuration folder (the
    // backends of log.json replaced), which log() reads; pid(), signal(),
    // terminate(), rss_mib() and threads_named() are then the detached
    // process's, and an exit code is 0 once it has ended (it is not our
    // child: its status is not ours to read).
    void set_detached(bool detached) { detached_ = detached; }

    // Starts the process and waits for "TOVRA iniciado com sucesso" (true)
    // or for the process to end (false).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Starts without waiting for the start-up line.
    void launch(const QStringList& args = {});
    // Starts and waits for the process to end by itself: its exit code, -1
    // when it did not end in time or did not exit normally.
    int run(const QStringList& args = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until the log holds text (true) or the time is up / the process ended.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends SIGTERM and waits for the exit; the exit code, -1 when it did not end in time.
    int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the process to end by itself; the exit code, -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int sig);

    qint64 pid() const { return detached_ ? detached_pid_ : process_.processId(); }
    // The tovra executable of the build.
    static QString executable();
    // Everything the process wrote on standard error (the console log) so far.
    const std::string& log();
    // Everything the process wrote on standard output so far.
    const std::string& out();
    int grpc_port() { return port_from("Servidor GRPC na porta "); }
    int brisel_port() { return port_from("Servidor Brisel na porta "); }
    // How many threads of the process carry the name.
    int threads_named(const std::string& name) const;
    // The process's resident memory (VmRSS) in MiB; 0 when it cannot be read.
    double rss_mib() const;

private:
    int port_from(const std::string& prefix);
    void drain();
    bool running() const;

    bool detached_ = false;
    qint64 detached_pid_ = 0;  // found once the start has detached
    qint64 log_read_ = 0;      // detached: the bytes of the log file read so far
    QString config_;
    QString data_;
    QString program_;
    QString workdir_;
    QProcess process_;
    std::string log_;
    std::string out_;
    bool started_ = false;
    std::vector<std::pair<QString, QString>> env_;
};

// The process whose environment gives TOVRA_CONFIG_DIR=config and that is
// running, the one that stays once a start has detached (in a session of
// its own that it does not lead: the detach's first child leads it, and
// leaves at once); 0 when none is.
qint64 process_of_config(const QString& config);
// Whether PID has ended: gone, or a zombie no one reaped yet.
bool process_ended(qint64 pid);

// The position of text in log after position from; npos when absent.
inline std::size_t find_after(const std::string& log, const std::string& text, std::size_t from) {
    return from == std::string::npos ? std::string::npos : log.find(text, from);
}

}  // namespace tovra::test
