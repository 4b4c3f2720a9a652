// Makes one thread start fail in a process, as the system fails a thread it
// cannot create, for the tests of what a program does then. Loaded before
// everything else:
//
//   LD_PRELOAD=libtovra_falha_thread.so TOVRA_FALHAR_THREAD=N program
//
// counts the threads started through std::thread, in the order they start,
// and gives EAGAIN to the Nth: std::thread then throws std::system_error.
// Threads that libraries start by other means are neither counted nor
// touched. Unset, or not a number from 1: nothing fails.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using pthread_create_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long alvo() {
    static const long n = [] {
        const char* texto = std::getenv("TOVRA_FALHAR_THREAD");
        return texto != nullptr ? std::strtol(texto, nullptr, 10) : 0L;
    }();
    return n;
}

// std::thread starts every thread at one routine of libstdc++, which runs
// the callable it was given.
bool de_std_thread(void* (*rotina)(void*)) {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(rotina), &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

std::atomic<long> g_iniciadas{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*rotina)(void*), void* arg) {
    static const auto real = reinterpret_cast<pthread_create_t>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (alvo() > 0 && de_std_thread(rotina)) {
        const long n = ++g_iniciadas;
        if (n == alvo()) {
            std::fprintf(stderr, "falhathread: a thread %ld não foi iniciada (EAGAIN)\n", n);
            return EAGAIN;
        }
    }
    return real(thread, attr, rotina, arg);
}
