// What memoria_bench says of the requests that failed: each failure's
// reason counted by its cause (Falhas), and the mark a figure carries when
// any request it stands for failed (marca_falhas). The functions are pure;
// Falhas may be written from several threads. Shared by the bench and
// tests/bench/memoria.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tovra::bench::memoria {

// What stands for the part of a reason that differs from one request to
// the next.
inline constexpr const char* kIdentificador = "<id>";
inline constexpr const char* kNumero = "<n>";
// A run of digits at least this long is a key, a protocol, a receipt, a
// size or a date and time; shorter ones (a cStat, a status, a message
// code, an errno) name the cause.
inline constexpr std::size_t kDigitosDeUmValor = 5;

namespace detalhe {

inline bool hexa(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
inline bool digito(char c) { return c >= '0' && c <= '9'; }

// The length of the UUID (8-4-4-4-12 hex digits) at `de`, 0 when none is.
inline std::size_t uuid_em(const std::string& s, std::size_t de) {
    static constexpr std::size_t kGrupos[] = {8, 4, 4, 4, 12};
    std::size_t p = de;
    for (std::size_t g = 0; g < std::size(kGrupos); ++g) {
        if (g > 0) {
            if (p >= s.size() || s[p] != '-') return 0;
            ++p;
        }
        for (std::size_t k = 0; k < kGrupos[g]; ++k, ++p)
            if (p >= s.size() || !hexa(s[p])) return 0;
    }
    if (p < s.size() && hexa(s[p])) return 0;
    return p - de;
}

// The length of the number at `de` (a digit): its digits and the marks
// between two of them that a date, a time or an address has (2026-01-01,
// T10:00:00-03:00, 1.5); and how many digits it holds.
inline std::size_t numero_em(const std::string& s, std::size_t de, std::size_t& digitos) {
    std::size_t p = de;
    digitos = 0;
    while (p < s.size()) {
        if (digito(s[p])) {
            ++digitos;
            ++p;
        } else if ((s[p] == '-' || s[p] == ':' || s[p] == '.' || s[p] == '+' || s[p] == 'T') && p + 1 < s.size() &&
                   digito(s[p + 1])) {
            ++p;
        } else {
            break;
        }
    }
    return p - de;
}

}  // namespace detalhe

// The reason of a failed request as its cause, the same for every request
// that failed for it: a UUID (the daemon's codigo_erro_interno, "{...}" as
// its internal-error replies carry it, braces and all) becomes kIdentificador,
// and a number of kDigitosDeUmValor digits or more (an access key, a
// protocol, a receipt, a date and time) kNumero; the rest, which tells one
// cause from another, stays as it was. Linear in the reason's length.
inline std::string motivo_comum(const std::string& motivo) {
    std::string comum;
    comum.reserve(motivo.size());
    for (std::size_t p = 0; p < motivo.size();) {
        if (motivo[p] == '{')
            if (const std::size_t n = detalhe::uuid_em(motivo, p + 1);
                n > 0 && p + 1 + n < motivo.size() && motivo[p + 1 + n] == '}') {
                comum += kIdentificador;
                p += n + 2;
                continue;
            }
        if (p == 0 || !detalhe::hexa(motivo[p - 1]))
            if (const std::size_t n = detalhe::uuid_em(motivo, p); n > 0) {
                comum += kIdentificador;
                p += n;
                continue;
            }
        if (detalhe::digito(motivo[p])) {
            std::size_t digitos = 0;
            const std::size_t n = detalhe::numero_em(motivo, p, digitos);
            if (digitos >= kDigitosDeUmValor)
                comum += kNumero;
            else
                comum.append(motivo, p, n);
            p += n;
            continue;
        }
        comum += motivo[p++];
    }
    return comum;
}

// " FAILURES (3 of 10)" after a figure of `pedidos` requests of which
// `falhas` failed; nothing when none did.
inline std::string marca_falhas(int falhas, int pedidos) {
    if (falhas <= 0) return "";
    return " FAILURES (" + std::to_string(falhas) + " of " + std::to_string(pedidos) + ")";
}

// The same after figures of several bursts of `pedidos` requests each,
// falhas[b] of burst b + 1 failed: " FAILURES (12 of 200, in bursts 3, 7)";
// nothing when none did.
inline std::string marca_falhas(const std::vector<int>& falhas, int pedidos) {
    int todas = 0;
    std::string bursts;
    for (std::size_t b = 0; b < falhas.size(); ++b) {
        if (falhas[b] <= 0) continue;
        todas += falhas[b];
        bursts += (bursts.empty() ? "" : ", ") + std::to_string(b + 1);
    }
    if (todas == 0) return "";
    const bool uma = bursts.find(',') == std::string::npos;
    return " FAILURES (" + std::to_string(todas) + " of " + std::to_string(pedidos * int(falhas.size())) + ", in " +
           (uma ? "burst " : "bursts ") + bursts + ")";
}

// Why the requests of a burst failed: each distinct cause (motivo_comum),
// how many gave it.
struct Falhas {
    std::mutex mutex;
    std::map<std::string, int> motivos;  // guarded by mutex
    void anotar(const std::string& motivo) {
        std::string comum = motivo_comum(motivo);
        std::lock_guard<std::mutex> l(mutex);
        ++motivos[std::move(comum)];
    }
};

// "1.20 s" or "310.5 ms".
inline std::string tempo(double ms) {
    char t[32];
    if (ms >= 1000)
        std::snprintf(t, sizeof t, "%.2f s", ms / 1000);
    else
        std::snprintf(t, sizeof t, "%.1f ms", ms);
    return t;
}

// "  CPU a request, each burst: 1.20 s 310.5 ms FAILURES (10 of 20, in
// burst 2)": cpu_ms[b] a request in burst b + 1, of `pedidos` requests of
// which falhas[b] failed (a burst whose requests failed costs less).
inline std::string linha_cpu(const std::vector<double>& cpu_ms, const std::vector<int>& falhas, int pedidos) {
    std::string linha = "  CPU a request, each burst:";
    for (const double ms : cpu_ms) linha += " " + tempo(ms);
    return linha + marca_falhas(falhas, pedidos);
}

}  // namespace tovra::bench::memoria
