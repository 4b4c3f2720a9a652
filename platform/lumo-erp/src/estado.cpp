#include <lumo/erp/v0/estado.h>

#include <cctype>

#include <lumo/core/v0/fatal.h>

namespace lumo::erp::v0 {

namespace {

struct linha_estado {
    const char* uf;
    std::uint16_t ibge;
};

// In the order of the enumeration.
constexpr linha_estado tabela[quantidade_estados] = {
    {"AC", 12}, {"AL", 27}, {"AM", 13}, {"AP", 16}, {"BA", 29}, {"CE", 23}, {"DF", 53},
    {"ES", 32}, {"GO", 52}, {"MA", 21}, {"MG", 31}, {"MS", 50}, {"MT", 51}, {"PA", 15},
    {"PB", 25}, {"PE", 26}, {"PI", 22}, {"PR", 41}, {"RJ", 33}, {"RN", 24}, {"RO", 11},
    {"RR", 14}, {"RS", 43}, {"SC", 42}, {"SE", 28}, {"SP", 35}, {"TO", 17},
};

const linha_estado& linha(estado uf) {
    if (!estado_valido(uf)) LUMO_UNREACHABLE();
    return tabela[static_cast<int>(uf)];
}

}  // namespace

bool estado_valido(estado uf) noexcept {
    int v = static_cast<int>(uf);
    return v >= 0 && v < quantidade_estados;
}

const char* get_uf(estado uf) { return linha(uf).uf; }

std::uint16_t get_codigo_ibge(estado uf) { return linha(uf).ibge; }

bool get_estado_por_codigo_ibge(std::uint16_t codigo, estado& uf) noexcept {
    for (int i = 0; i < quantidade_estados; ++i) {
        if (tabela[i].ibge == codigo) {
            uf = static_cast<estado>(i);
            return true;
        }
    }
    return false;
}

}  // namespace lumo::erp::v0

namespace lumo::core::v0 {

int value_converter<erp::v0::estado>::make_value(erp::v0::estado& out, const char* text, std::size_t size) {
    if (!text && size > 0) return converter_invalid_parameter;
    if (size != 2) return converter_invalid_value;
    const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
    for (int i = 0; i < erp::v0::quantidade_estados; ++i) {
        const char* uf = erp::v0::tabela[i].uf;
        if (uf[0] == a && uf[1] == b) {
            out = static_cast<erp::v0::estado>(i);
            return converter_done;
        }
    }
    return converter_invalid_value;
}

int chars_converter<erp::v0::estado>::make_chars(char* buffer, std::size_t& size, const erp::v0::estado& value) {
    if (!erp::v0::estado_valido(value)) return converter_invalid_value;
    if (size < 2) {
        size = 2;
        return converter_buffer_too_small;
    }
    if (!buffer) return converter_invalid_parameter;
    const char* uf = erp::v0::get_uf(value);
    buffer[0] = uf[0];
    buffer[1] = uf[1];
    size = 2;
    return converter_done;
}

}  // namespace lumo::core::v0
