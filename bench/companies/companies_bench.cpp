// Figures of the certificate cache and the standby manager; prints, never fails a build.
#include <QDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/authenticator.h"
#include "app/database.h"
#include "apoio.h"
#include "app/gerenciadorstandby.h"
#include "support/database.h"
#include "support/paths.h"
#include "support/pki.h"

using Clock = std::chrono::steady_clock;
using lumo::core::v0::result::stack;

namespace {

[[noreturn]] void morrer(const std::string& why) {
    std::fprintf(stderr, "companies_bench: %s\n", why.c_str());
    std::exit(1);
}

// Calls per second of fn over the given seconds on n threads.
template <typename Fn>
double por_segundo(double segundos, int threads, Fn fn) {
    std::atomic<long long> total{0};
    const auto fim = Clock::now() + std::chrono::duration<double>(segundos);
    std::vector<std::thread> ts;
    const auto inicio = Clock::now();
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&] {
            long long n = 0;
            while (Clock::now() < fim) {
                fn();
                ++n;
            }
            total += n;
        });
    for (auto& t : ts) t.join();
    return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - inicio).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double segundos = argc > 1 ? std::atof(argv[1]) : 2.0;
    qputenv("TOVRA_CONFIG_DIR", QByteArray::fromStdString(tovra::test::make_temp_dir("tovra-bench-config")));
    qputenv("TMPDIR", QByteArray::fromStdString(tovra::test::make_temp_dir("tovra-bench-tmp")));
    std::string why;
    const auto cadastrada = tovra::test::companies::preparar_empresa_pki(why);
    if (!cadastrada) morrer(why);
    const TOVRA::App::Entidade::Empresa& empresa = cadastrada.value();

    auto& cache = tovra::app::authenticator::instance();
    const auto t0 = Clock::now();
    stack s;
    const auto info = cache.get_certificado(empresa, s);
    if (!info) morrer("primeira carga falhou");
    std::printf("first load (database, PKCS#12, bundle): %.2f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    const auto p12 = info->copy_pkcs12();
    std::printf("bare validity test, 1 thread: %.0f/s\n", por_segundo(segundos, 1, [&] {
                    volatile bool v = tovra::app::certificado_vencido(p12.get_certificate());
                    (void)v;
                }));
    for (int threads : {1, 8})
        std::printf("cache hits, %d thread(s): %.0f/s\n", threads, por_segundo(segundos, threads, [&] {
                        stack st;
                        cache.get_certificado(empresa, st);
                    }));

    auto& standby = tovra::app::gerenciador_standby::instance();
    std::printf("standby look-ups, 1 thread: %.0f/s\n", por_segundo(segundos, 1, [&] {
                    standby.esta_em_standby(empresa, tovra::app::servico_receita::autorizacao);
                }));
    std::printf("bare one-row query, 1 thread: %.0f/s\n", por_segundo(segundos, 1, [&] {
                    TOVRA::Sql::Error e;
                    auto& conexao = tovra::app::database::tovra_database(e);
                    auto st = conexao.prepareStatement("SELECT data_inicio, data_fim FROM standby WHERE idempresa = :id", e);
                    st.bindValue("id", empresa.id(), e);
                    auto r = st.execute(e);
                    r.fetch(e);
                    if (e) morrer("consulta de referência falhou");
                }));
    return 0;
}
