// The programs the daemon starts (mysqldump) start through here: a child
// inherits its standard streams and nothing else of the daemon, and ends
// with it.
//
// Between fork and exec the child marks every descriptor above 2 close-on-
// exec, whoever opened it (the Brisel and gRPC sockets, database
// connections, log files, the descriptors of libraries), so that a child
// that outlives a request holds no port, connection or file of the daemon;
// and it asks the kernel for SIGKILL when the thread that started it ends,
// so that a child of a killed daemon does not run on unbounded. It starts
// without the block of SIGTERM and SIGINT that every thread of the daemon
// inherits (app/sigterm.h).
#pragma once

#include <QProcess>

#include <unistd.h>

namespace tovra::app {

class ProcessoFilho : public QProcess {
protected:
    // Runs in the child, after fork and before exec: only calls that are
    // safe there (system calls, no allocation, no lock).
    void setupChildProcess() override;

private:
    const pid_t pai_ = ::getpid();  // the daemon, read before the fork
};

}  // namespace tovra::app
