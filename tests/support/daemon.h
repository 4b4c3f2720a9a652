// The real tovra executable as a child process with a private configuration
// folder on the test database pair, for the tests of start-up, shutdown,
// backups and print-service pushes.
//
//   tovra::test::Daemon d(DatabasePair::instance());
//   d.start();                          // waits for "TOVRA iniciado com sucesso"
//   d.grpc_port(), d.brisel_port()      // the free ports it took
//   d.terminate();                      // SIGTERM, waits for the exit
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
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
    ~Daemon();

    const QString& config_dir() const { return config_; }
    const QString& data_dir() const { return data_; }
    // Writes (or, with a null content, removes) a file of the configuration folder.
    void write_config(const QString& name, const QByteArray& content);
    // Extra environment for the next start (applied over the defaults:
    // free ports, 4 I/O threads, short cycles).
    void set_env(const QString& name, const QString& value) { env_.emplace_back(name, value); }
    void unset_env(const QString& name) { env_.emplace_back(name, QString()); }

    // Starts the process and waits for "TOVRA iniciado com sucesso" (true)
    // or for the process to end (false).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Starts without waiting for the start-up line.
    void launch();
    // Waits until the log holds text (true) or the time is up / the process ended.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends SIGTERM and waits for the exit; the exit code, -1 when it did not end in time.
    int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for the process to end by itself; the exit code, -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int sig);

    qint64 pid() const { return process_.processId(); }
    // Everything the process wrote on standard error so far.
    const std::string& log();
    int grpc_port() { return port_from("Servidor GRPC na porta "); }
    int brisel_port() { return port_from("Servidor Brisel na porta "); }
    // How many threads of the process carry the name.
    int threads_named(const std::string& name) const;

private:
    int port_from(const std::string& prefix);
    void drain();

    QString config_;
    QString data_;
    QProcess process_;
    std::string log_;
    std::vector<std::pair<QString, QString>> env_;
};

// The position of text in log after position from; npos when absent.
inline std::size_t find_after(const std::string& log, const std::string& text, std::size_t from) {
    return from == std::string::npos ? std::string::npos : log.find(text, from);
}

}  // namespace tovra::test
