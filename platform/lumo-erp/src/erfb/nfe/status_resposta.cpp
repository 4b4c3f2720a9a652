#include <lumo/erp/v0/erfb/nfe/status_resposta.h>

#include <algorithm>
#include <initializer_list>

namespace lumo::erp::v0::erfb::nfe {

namespace {

bool um_de(std::uint32_t codigo, std::initializer_list<std::uint32_t> codigos) {
    return std::find(codigos.begin(), codigos.end(), codigo) != codigos.end();
}

// The success codes of each kind (see the table in the header).
bool sucesso(tipo_resposta tipo, std::uint32_t codigo) {
    switch (tipo) {
        case tipo_resposta::lote_autorizacao: return um_de(codigo, {103, 104, 105});
        case tipo_resposta::protocolo_nfe: return um_de(codigo, {100, 150});
        case tipo_resposta::lote_evento: return codigo == 128;
        case tipo_resposta::evento: return um_de(codigo, {135, 136, 155});
        case tipo_resposta::inutilizacao: return codigo == 102;
        case tipo_resposta::consulta: return um_de(codigo, {100, 101, 110, 150, 151, 155});
        case tipo_resposta::status_servico: return codigo == 107;
    }
    return false;
}

}  // namespace

int obter_grupo_status(tipo_resposta tipo, std::uint32_t codigo) noexcept {
    if (sucesso(tipo, codigo)) return grupo_sucesso;
    if (codigo == 108 || codigo == 109) return grupo_servico_paralisado;
    if (codigo == 110 || (codigo >= 200 && codigo <= 998)) return grupo_rejeitado;
    return grupo_nao_catalogado;
}

}  // namespace lumo::erp::v0::erfb::nfe
