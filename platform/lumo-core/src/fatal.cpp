#include <lumo/core/v0/fatal.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace lumo::core::v0 {

void show_message_and_exit(const char* text, int status) noexcept {
    std::fprintf(stderr, "%s", text);
    std::fflush(stderr);
    std::_Exit(status);
}

namespace detail {
void unreachable(const char* file, int line) noexcept {
    std::fprintf(stderr, "BUG FOUND! Trecho inalcançável atingido em %s:%d\n", file, line);
    std::fflush(stderr);
    std::_Exit(1);
}
}  // namespace detail

}  // namespace lumo::core::v0
