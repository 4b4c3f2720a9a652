// Holds one thread at a chosen statement, for the tests of what another
// thread's work does when it comes between two steps of it. Loaded before
// everything else:
//
//   LD_PRELOAD=libtovra_pausa_sql.so TOVRA_PAUSAR_SQL=TEXT TOVRA_PAUSAR_THREAD=NAME
//   TOVRA_PAUSAR_ARQUIVO=PATH program
//
// A prepared statement whose text holds TEXT, run (mysql_stmt_execute) by
// a thread named NAME while the file PATH exists, is held before it runs:
// PATH is renamed PATH.parado, and the statement runs once PATH.parado is
// gone, or after 120 s. Each PATH made holds one statement; every other
// statement runs as usual. Any of the three unset: nothing is held.
#include <dlfcn.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include <mysql.h>

namespace {

struct Alvo {
    std::string texto;
    std::string thread;
    std::string arquivo;
    bool ativo() const { return !texto.empty() && !thread.empty() && !arquivo.empty(); }
};

const Alvo& alvo() {
    static const Alvo a = [] {
        const auto valor = [](const char* nome) {
            const char* v = std::getenv(nome);
            return std::string(v != nullptr ? v : "");
        };
        return Alvo{valor("TOVRA_PAUSAR_SQL"), valor("TOVRA_PAUSAR_THREAD"), valor("TOVRA_PAUSAR_ARQUIVO")};
    }();
    return a;
}

// The statements prepared with the text, until closed.
std::mutex g_mutex;
std::unordered_set<MYSQL_STMT*> g_marcados;

bool nesta_thread(const std::string& nome) {
    char atual[16] = {};
    return ::prctl(PR_GET_NAME, atual, 0, 0, 0) == 0 && nome.compare(0, sizeof atual - 1, atual) == 0;
}

template <typename F>
F real(const char* nome) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, nome));
}

}  // namespace

extern "C" int mysql_stmt_prepare(MYSQL_STMT* stmt, const char* query, unsigned long length) {
    static const auto original = real<int (*)(MYSQL_STMT*, const char*, unsigned long)>("mysql_stmt_prepare");
    if (alvo().ativo()) {
        const bool marca = std::string(query, length).find(alvo().texto) != std::string::npos;
        std::lock_guard<std::mutex> lock(g_mutex);
        if (marca)
            g_marcados.insert(stmt);
        else
            g_marcados.erase(stmt);
    }
    return original(stmt, query, length);
}

extern "C" my_bool mysql_stmt_close(MYSQL_STMT* stmt) {
    static const auto original = real<my_bool (*)(MYSQL_STMT*)>("mysql_stmt_close");
    if (alvo().ativo()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_marcados.erase(stmt);
    }
    return original(stmt);
}

extern "C" int mysql_stmt_execute(MYSQL_STMT* stmt) {
    static const auto original = real<int (*)(MYSQL_STMT*)>("mysql_stmt_execute");
    const Alvo& a = alvo();
    bool marcado = false;
    if (a.ativo()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        marcado = g_marcados.count(stmt) != 0;
    }
    const std::string parado = a.arquivo + ".parado";
    if (marcado && nesta_thread(a.thread) && std::rename(a.arquivo.c_str(), parado.c_str()) == 0) {
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (::access(parado.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < fim)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return original(stmt);
}
