// Figures of the authorization service; prints, never fails a build.
//
// The service's rate is set beside what it cannot beat in the same run: the
// fiscal library building and signing the same NFC-e alone. Each
// authorization's time is split into the wait on the authority (the
// result's tempo_resposta: the simulator, one Python process, and the TLS
// exchange) and the rest (company load, signing, the database writes of the
// registration, the answer and the XMLs).
#include <QByteArray>
#include <QDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amostras.h"
#include "app/database.h"
#include "apoio.h"
#include "app/servico/autorizacao.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/pki.h"

using Clock = std::chrono::steady_clock;
using lumo::core::v0::result::stack;
namespace erfb = lumo::erp::v0::erfb;
namespace srv = tovra::app::servico;

namespace {

constexpr const char* id_token = "000001";
constexpr const char* csc = "CSC0TESTE0123456789ABCDEF";

[[noreturn]] void morrer(const std::string& why) {
    std::fprintf(stderr, "autorizacao_bench: %s\n", why.c_str());
    std::exit(1);
}

// Shared by all threads and by both runs of autorizar, so the 16-thread run carries on from where
// the single thread stopped and no two authorizations get the same number.
std::atomic<std::uint32_t> proximo_numero{1};

// Builds the note without the QR code and signature steps that main's library loop does itself;
// that work is left to the service, so it falls inside the measured time. One stack collects the
// errors of both the conversion and the append, hence the single check at the end.
lumo::xml::v0::document xml_nfce(std::uint32_t numero) {
    stack s;
    const auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
        amostras::nota(erfb::modelo::nfce, numero), erfb::nfe::versao::v4_00, s);
    lumo::xml::v0::document xml;
    xml.append_node(d.get_xml(), s);
    if (s.has_failed()) morrer("nota de teste: " + amostras::descrever(s));
    return xml;
}

struct Medida {
    double por_segundo = 0;
    double p50_ms = 0, p99_ms = 0, media_ms = 0, receita_ms = 0;
    long long falhas = 0;
};

// Nearest-rank pick with the index cut down to an integer: 10 values at p = 0.50 give index 5, the
// sixth smallest; 50 values at 0.99 give 49.5, so index 49, the largest. The min keeps p = 1
// inside the vector. It sorts the caller's vector in place, so afterwards tempos no longer lines
// up with receita.
double percentil(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Closed loop: each thread sends its next note only once the last one is answered, so the load
// follows the service's own speed. Failures are counted apart and add nothing to the rate, the
// means or the percentiles.
Medida autorizar(double segundos, int threads, const tovra::core::cnpj& cnpj) {
    std::mutex mutex;
    std::vector<double> tempos, receita;  // guarded by mutex
    std::atomic<long long> falhas{0};
    const auto fim = Clock::now() + std::chrono::duration<double>(segundos);
    const auto inicio = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&] {
            while (Clock::now() < fim) {
                srv::autorizacao_entrada e;
                e.cnpj = cnpj;
                e.id_token = std::string(id_token);
                e.csc = std::string(csc);
                e.xml = xml_nfce(proximo_numero++);
                // The clock starts after the note is built, so that cost stays out of the
                // latencies; it still takes up run time and so lowers por_segundo a little.
                const auto t0 = Clock::now();
                stack s;
                const auto r = srv::autorizacao(e, s);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (s.has_failed() || r.situacao != 8) {
                    ++falhas;
                    continue;
                }
                // Both vectors grow under the same lock and so keep equal length; the means below
                // rely on it, testing only tempos for empty.
                std::lock_guard<std::mutex> lock(mutex);
                tempos.push_back(ms);
                // An answer without a tempo_resposta counts as 0 ms of waiting, which puts its
                // whole time on the service's side.
                receita.push_back(static_cast<double>(r.tempo_resposta.value_or(0)));
            }
        });
    for (auto& t : ts) t.join();
    // Measured after the joins instead of using segundos, because an authorization begun just
    // before fim still runs to its end and is counted.
    const double decorrido = std::chrono::duration<double>(Clock::now() - inicio).count();
    Medida m;
    m.por_segundo = static_cast<double>(tempos.size()) / decorrido;
    for (double t : tempos) m.media_ms += t;
    for (double t : receita) m.receita_ms += t;
    if (!tempos.empty()) {
        m.media_ms /= static_cast<double>(tempos.size());
        m.receita_ms /= static_cast<double>(receita.size());
    }
    m.p50_ms = percentil(tempos, 0.50);
    m.p99_ms = percentil(tempos, 0.99);
    m.falhas = falhas;
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const double segundos = argc > 1 ? std::atof(argv[1]) : 5.0;
    // Both variables are set before the simulator, the company and the service are first used, so
    // whatever reads them from there on sees the new directories.
    qputenv("TMPDIR", QByteArray::fromStdString(tovra::test::make_temp_dir("tovra-bench-tmp")));
    const std::string dados = tovra::test::make_temp_dir("tovra-bench-dados");
    qputenv("TOVRA_DATA_DIR", QByteArray::fromStdString(dados));
    QDir().mkpath(QString::fromStdString(dados + "/xml"));
    auto& sefaz = amostras::simulador();
    // The same id_token and csc that autorizar puts in each request.
    sefaz.set_csc(tovra::test::test_pki().empresa("empresa1").cnpj, id_token, csc);

    std::string why;
    const auto empresa = tovra::test::companies::preparar_empresa_pki(why);
    if (!empresa) morrer(why);
    const tovra::core::cnpj cnpj = empresa->cnpj();

    // The fiscal library alone: the same NFC-e built, QR-coded and signed.
    const auto p12 = amostras::certificado("empresa1");
    long long assinados = 0;
    const auto t0 = Clock::now();
    const auto fim = t0 + std::chrono::duration<double>(segundos);
    while (Clock::now() < fim) {
        stack s;
        auto d = erfb::nfe::sefaz_data::requisicao::documento_fiscal::from_nota_fiscal(
            amostras::nota(erfb::modelo::nfce, 900000 + static_cast<std::uint32_t>(assinados)), erfb::nfe::versao::v4_00, s);
        // The three steps share one stack and are checked once; any error ends the program, so
        // assinados counts only notes that were fully signed.
        d.adicionar_url_chave(s);
        d.gerar_qrcode(std::string(id_token), std::string(csc), s);
        d.assinar(p12, s);
        if (s.has_failed()) morrer("assinatura: " + amostras::descrever(s));
        ++assinados;
    }
    // Example: 1000 notes in 5 s give 200/s, printed as 5.00 ms each.
    const double assinatura_por_segundo =
        static_cast<double>(assinados) / std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("fiscal library build+sign, 1 thread: %.0f/s (%.2f ms each)\n", assinatura_por_segundo,
                1000.0 / assinatura_por_segundo);

    for (int threads : {1, 16}) {
        const Medida m = autorizar(segundos, threads, cnpj);
        std::printf("service authorizations, %2d thread(s): %.1f/s  p50 %.1f ms  p99 %.1f ms  failed %lld\n", threads,
                    m.por_segundo, m.p50_ms, m.p99_ms, m.falhas);
        // Means are used for the split because they subtract exactly, which percentiles do not: 40
        // ms in all with 25 ms waiting leaves 15 ms in the service.
        std::printf("  per authorization: %.1f ms, of which %.1f ms waiting on the authority and %.1f ms in the "
                    "service (signing, database, XMLs)\n",
                    m.media_ms, m.receita_ms, m.media_ms - m.receita_ms);
    }
    return 0;
}
