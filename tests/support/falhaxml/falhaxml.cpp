// Makes the XML parser refuse every text whose root element has a chosen
// name, as a parser refuses a text it cannot take, for the tests of what a
// program does when a document it builds cannot be read back. Loaded before
// everything else:
//
//   LD_PRELOAD=libtovra_falha_xml.so TOVRA_FALHAR_XML_RAIZ=nfeProc program
//
// A text handed to xmlCreateMemoryParserCtxt that starts with "<nfeProc"
// followed by a blank, "/" or ">" is parsed as "<" alone, which is not
// well-formed; every other text is parsed as given. Unset or empty: nothing
// fails.
#include <dlfcn.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using criar_t = xmlParserCtxtPtr (*)(const char*, int);

const std::string& alvo() {
    static const std::string raiz = [] {
        const char* texto = std::getenv("TOVRA_FALHAR_XML_RAIZ");
        return texto != nullptr && *texto != '\0' ? "<" + std::string(texto) : std::string();
    }();
    return raiz;
}

bool recusar(const char* texto, int tamanho) {
    const std::string& raiz = alvo();
    if (raiz.empty() || texto == nullptr || tamanho <= static_cast<int>(raiz.size())) return false;
    if (std::memcmp(texto, raiz.data(), raiz.size()) != 0) return false;
    const char seguinte = texto[raiz.size()];
    return seguinte == ' ' || seguinte == '\t' || seguinte == '\n' || seguinte == '\r' || seguinte == '/' ||
           seguinte == '>';
}

}  // namespace

extern "C" xmlParserCtxtPtr xmlCreateMemoryParserCtxt(const char* buffer, int size) {
    static const auto real = reinterpret_cast<criar_t>(::dlsym(RTLD_NEXT, "xmlCreateMemoryParserCtxt"));
    if (recusar(buffer, size)) {
        std::fprintf(stderr, "falhaxml: o texto de raiz %s foi recusado\n", alvo().c_str() + 1);
        return real("<", 1);
    }
    return real(buffer, size);
}
