#include "app/processofilho.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "app/sigterm.h"

namespace tovra::app {

namespace {

// Marks every descriptor above 2 close-on-exec. They are marked, not
// closed: QProcess reports a failed exec through a descriptor of its own,
// which the exec closes when it succeeds.
void fechar_na_execucao() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel older than 5.11: one descriptor at a time, up to the limit.
    rlimit limite{};
    rlim_t ate = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limite) == 0 && limite.rlim_cur != RLIM_INFINITY) ate = limite.rlim_cur;
    for (rlim_t fd = 3; fd < ate; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

void ProcessoFilho::setupChildProcess() {
    fechar_na_execucao();
    unblock_stop_signals_in_child();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The daemon may have ended before the request was made.
    if (::getppid() != pai_) ::_exit(127);
}

}  // namespace tovra::app
