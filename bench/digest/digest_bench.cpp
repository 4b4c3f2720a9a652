// digest_bench [rodadas] [KiB do maior]
//
// What the digest of infNFe without formatting (the one the import compares
// notes by) costs on a note that opens infNFe with n empty comments, each
// followed by a blank, for sizes doubling up to the largest (1024 KiB, the
// bound of a note imported through Brisel). Beside it, in the same round
// and on the same thread: the same digest of the control, a note of the
// same size and shape whose texts are an "x" instead of a blank, and the
// digest as it stands (plain C14N) of the note with blanks. Figures are
// milliseconds of the thread's CPU time, the median over the rounds, and
// the ratio to the control: a linear digest keeps it near 1 at every size,
// one that looked for the parent's first element at every blank saw it
// grow with the size (some 6000 at 1024 KiB).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <lumo/xml/v0/document.h>

#include "erfb/nfe/assinatura.h"

namespace {

namespace core = lumo::core::v0;
using lumo::erp::v0::erfb::nfe::detail::resultado_resumo;
using lumo::erp::v0::erfb::nfe::detail::resumo_c14n;

// A note's shape around what opens infNFe: the identification and 50 items.
std::string nota(std::size_t tamanho, const std::string& par) {
    std::string corpo = "<ide><cUF>35</cUF><cNF>10203040</cNF><natOp>VENDA</natOp><mod>55</mod></ide>";
    for (int i = 1; i <= 50; ++i) {
        const std::string n = std::to_string(i);
        corpo += "<det nItem=\"" + n + "\"><prod><cProd>" + n + "</cProd><xProd>PRODUTO " + n +
                 "</xProd><vProd>1.00</vProd></prod></det>";
    }
    const std::string inicio =
        "<NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\"><infNFe "
        "Id=\"NFe35261211222333000181550010000000011102030405\" "
        "versao=\"4.00\">";
    const std::string fim = "</infNFe></NFe>";
    std::string s = inicio;
    const std::size_t fixo = inicio.size() + corpo.size() + fim.size();
    for (std::size_t i = 0; fixo + (i + 1) * par.size() <= tamanho; ++i) s += par;
    return s + corpo + fim;
}

double cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct carregado {
    lumo::xml::v0::document doc;
    _xmlNode* infnfe = nullptr;
};

bool carregar(const std::string& texto, carregado& c) {
    core::result::stack s;
    c.doc = lumo::xml::v0::document::load(core::byte_array(texto), s);
    auto raiz = c.doc.get_root_element();
    auto inf = raiz ? raiz->find_child("infNFe") : core::optional<lumo::xml::v0::element>();
    if (s.has_failed() || !inf) return false;
    c.infnfe = inf->native_handle();
    return true;
}

// Milliseconds of CPU time of one digest; negative when it failed.
double medir(const carregado& c, bool sem_formatacao) {
    unsigned char md[20];
    const double antes = cpu();
    const auto r = resumo_c14n(c.doc.native_handle(), c.infnfe, md, sem_formatacao);
    const double ms = (cpu() - antes) * 1000;
    return r == resultado_resumo::feito ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rodadas = argc > 1 ? std::atoi(argv[1]) : 5;
    const long maior = argc > 2 ? std::atol(argv[2]) : 1024;
    if (rodadas <= 0 || maior < 16) {
        std::fprintf(stderr, "uso: digest_bench [rodadas] [KiB do maior, 16 ou mais]\n");
        return 2;
    }
    std::printf("%d rodadas, mediana em ms de CPU de uma thread\n", rodadas);
    std::printf("%8s %8s   %14s %14s %8s   %14s\n", "KiB", "pares", "sem formatação", "controle", "razão",
                "C14N como está");
    for (long kib = 16; kib <= maior; kib *= 2) {
        const std::size_t tamanho = static_cast<std::size_t>(kib) * 1024;
        carregado brancos, controle;
        if (!carregar(nota(tamanho, "<!----> "), brancos) || !carregar(nota(tamanho, "<!---->x"), controle)) {
            std::fprintf(stderr, "a nota de %ld KiB não carregou\n", kib);
            return 1;
        }
        std::vector<double> sem, ctl, como_esta;
        for (int r = 0; r < rodadas; ++r) {
            ctl.push_back(medir(controle, true));
            sem.push_back(medir(brancos, true));
            como_esta.push_back(medir(brancos, false));
        }
        if (*std::min_element(sem.begin(), sem.end()) < 0 || *std::min_element(ctl.begin(), ctl.end()) < 0 ||
            *std::min_element(como_esta.begin(), como_esta.end()) < 0) {
            std::fprintf(stderr, "um resumo de %ld KiB falhou\n", kib);
            return 1;
        }
        const std::size_t pares = (nota(tamanho, "<!----> ").size() - nota(0, "<!----> ").size()) / 8;
        std::printf("%8ld %8zu   %14.2f %14.2f %8.2f   %14.2f\n", kib, pares, mediana(sem), mediana(ctl),
                    mediana(sem) / mediana(ctl), mediana(como_esta));
        std::fflush(stdout);
    }
    return 0;
}
