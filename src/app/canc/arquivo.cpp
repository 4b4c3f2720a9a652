#include "app/canc/arquivo.h"

#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <string>

#include <tovra/util/util.h>

#include "app/canc/rules.h"

namespace tovra::app::canc {

namespace {

std::string caminho_arquivo() {
    return TOVRA::Util::GetFilePath(TOVRA::Util::ConfigLocation, "canc_timer.json").toUtf8().toStdString();
}

// Replaces the stack with code N of the rules, "message" = errno.
template <int N>
bool falha(lumo::core::v0::result::stack& s, int error_number) {
    s.clear();
    auto& it = s.push_item(rules_result_category::instance(), N);
    rules_result_category::instance().create(it, code<rules_result_category, N>{}, error_number);
    return false;
}

}  // namespace

bool ler_arquivo(lumo::core::v0::byte_array& out, lumo::core::v0::result::stack& s) {
    const int fd = ::open(caminho_arquivo().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? true : falha<6>(s, errno);
    char chunk[1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            ::close(fd);
            return falha<7>(s, error_number);
        }
        out.append(chunk, std::size_t(n));
    }
    ::close(fd);
    return true;
}

bool escrever_arquivo(const lumo::core::v0::byte_array& bytes, lumo::core::v0::result::stack& s) {
    const std::string path = caminho_arquivo();
    // One name per write: two threads that write at once never share a file.
    static std::atomic<unsigned> sequencia{0};
    const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++sequencia);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return falha<6>(s, errno);
    std::size_t written = 0;
    int failure = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failure = n < 0 ? errno : ENOSPC;
            break;
        }
        written += std::size_t(n);
    }
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    ::close(fd);
    if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temp.c_str());
        return falha<8>(s, failure);
    }
    return true;
}

}  // namespace tovra::app::canc
