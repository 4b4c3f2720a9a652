#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

std::uint32_t situacaoNoFio(tovra::app::situacao_documento situacao) noexcept {
    const auto flag = static_cast<unsigned>(situacao);
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
        if (flag == (1u << bit)) return bit;
    }
    return 0;
}

}  // namespace TOVRA::App::Brisel
