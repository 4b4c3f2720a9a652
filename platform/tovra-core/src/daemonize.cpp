#include <tovra/core/cnpj.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tovra::core {

bool daemonize_for_sysv() {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid > 0) std::_Exit(0);
    if (::setsid() < 0) return false;
    pid = ::fork();
    if (pid < 0) return false;
    if (pid > 0) std::_Exit(0);
    ::umask(027);
    if (::chdir("/") != 0) return false;
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) return false;
    ::dup2(fd, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) ::close(fd);
    return true;
}

}  // namespace tovra::core
