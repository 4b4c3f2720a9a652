// xml_bench [rodadas]
//
// What element::find_child and element::find_descendant cost on an element
// of n children (1,000 to 210,000 items, the element sought the last one,
// text between the elements as in a formatted note), beside a control
// measured in the same round on the same thread: get_child_elements(), a
// handle of every child element in a vector, which is what find_child built
// before looking (and find_descendant at every level). Figures are
// microseconds of the thread's CPU time per call, the median over the
// rounds, and the ratio of each search to the control: find_child walking
// the children stays under 1 (0.55 to 0.65 when written), where building
// the vector first kept it at 1.6 to 2.8; find_descendant visits every node
// before the last child (three per item here), 0.5 to 1.05 walking, 2.4 to
// 6.5 with a vector per element.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <lumo/xml/v0/document.h>

namespace {

namespace core = lumo::core::v0;
namespace lx = lumo::xml::v0;

double cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Microseconds per call, over enough calls to take some 20 ms.
double custo(const std::function<void()>& f) {
    int vezes = 0;
    const double inicio = cpu_us();
    double agora = inicio;
    while (agora - inicio < 20000) {
        f();
        ++vezes;
        agora = cpu_us();
    }
    return (agora - inicio) / vezes;
}

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rodadas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::printf("Searches for the last of n child elements, microseconds of thread CPU per call, median of %d rounds\n",
                rodadas);
    std::printf("%8s %14s %14s %14s %10s %10s\n", "n", "find_child", "find_desc.", "vector (ctl)", "child/ctl",
                "desc/ctl");
    for (int n : {1000, 10000, 100000, 210000}) {
        std::string texto = "<infNFe>";
        for (int i = 0; i < n; ++i) texto += "\n <det><prod>" + std::to_string(i) + "</prod></det>";
        texto += "\n <total>1</total>\n</infNFe>";
        core::result::stack s;
        const lx::document d = lx::document::load(core::byte_array(texto), s);
        if (s.has_failed()) {
            std::fprintf(stderr, "documento não carregado\n");
            return 1;
        }
        const lx::element raiz = *d.get_root_element();
        std::vector<double> filho, descendente, vetor;
        std::size_t achados = 0;
        for (int r = 0; r < rodadas; ++r) {
            filho.push_back(custo([&] { achados += raiz.find_child("total").has_value(); }));
            descendente.push_back(custo([&] { achados += raiz.find_descendant("total").has_value(); }));
            vetor.push_back(custo([&] { achados += raiz.get_child_elements().size(); }));
        }
        if (achados == 0) return 1;
        const double v = mediana(vetor);
        std::printf("%8d %14.1f %14.1f %14.1f %10.2f %10.2f\n", n, mediana(filho), mediana(descendente), v,
                    mediana(filho) / v, mediana(descendente) / v);
    }
    return 0;
}
