// The mappings of app/modoemissaotoservidoremissao.h. They live with the
// service layer because they need the fiscal library's emission servers.
#include "app/modoemissaotoservidoremissao.h"

#include <algorithm>
#include <limits>

#include <lumo/core/v0/fatal.h>

#include "app/variaveisambiente.h"

namespace tovra::app {

lumo::erp::v0::erfb::nfe::servidor_emissao modo_emissao_to_servidor_emissao(modo_emissao modo) {
    using lumo::erp::v0::erfb::nfe::servidor_emissao;
    switch (modo) {
        case modo_emissao::normal:
        case modo_emissao::scan:
        case modo_emissao::epec:
        case modo_emissao::fs_da:
        case modo_emissao::fs: return servidor_emissao::normal;
        case modo_emissao::svc_an: return servidor_emissao::svc_an;
        case modo_emissao::svc_rs: return servidor_emissao::svc_rs;
    }
    LUMO_UNREACHABLE();
}

std::int64_t obter_timeout_nfe() { return 120000; }

std::int64_t obter_timeout_nfce() {
    const auto configurado = get_duracao_ms(TOVRA_TIMEOUT_RECEITA);
    if (!configurado) return 15000;
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(*configurado, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

std::int64_t obter_timeout(modelo_nota modelo) {
    switch (modelo) {
        case modelo_nota::nfe: return obter_timeout_nfe();
        case modelo_nota::nfce: return obter_timeout_nfce();
    }
    return 0;
}

}  // namespace tovra::app
