// The small enumerations of erfb and their NF-e codes.
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/tipo_emissao.h>

#include <iterator>

namespace lumo::erp::v0::erfb {

namespace {

// Value i of an enumeration has code codigos[i]; looks both ways.
template <typename E, std::size_t N>
int codigo_de(const int (&codigos)[N], E valor) {
    auto i = static_cast<std::size_t>(static_cast<int>(valor));
    return i < N ? codigos[i] : 0;
}

template <typename E, std::size_t N>
bool valor_de(const int (&codigos)[N], int codigo, E& valor) {
    for (std::size_t i = 0; i < N; ++i) {
        if (codigos[i] == codigo) {
            valor = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

constexpr int codigos_tp_amb[] = {2, 1};  // homologacao, producao
constexpr int codigos_modelo[] = {55, 65};
constexpr int codigos_tp_emis[] = {1, 2, 3, 4, 5, 6, 7, 9};

}  // namespace

int get_codigo_tp_amb(ambiente valor) noexcept { return codigo_de(codigos_tp_amb, valor); }
bool get_ambiente_por_tp_amb(int tp_amb, ambiente& valor) noexcept { return valor_de(codigos_tp_amb, tp_amb, valor); }

std::uint16_t get_codigo_modelo(modelo valor) noexcept {
    return static_cast<std::uint16_t>(codigo_de(codigos_modelo, valor));
}
bool get_modelo_por_codigo(int codigo, modelo& valor) noexcept { return valor_de(codigos_modelo, codigo, valor); }

int get_codigo_tp_emis(tipo_emissao valor) noexcept { return codigo_de(codigos_tp_emis, valor); }
bool get_tipo_emissao_por_tp_emis(int tp_emis, tipo_emissao& valor) noexcept {
    return valor_de(codigos_tp_emis, tp_emis, valor);
}

}  // namespace lumo::erp::v0::erfb
