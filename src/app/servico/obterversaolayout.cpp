#include "app/servico/obterversaolayout.h"

#include "app/log.h"
#include "app/servico/configuracaoempresa.h"

namespace tovra::app::servico {

std::int32_t obter_versao_layout(const obter_versao_layout_entrada& entrada, lumo::core::v0::result::stack& s) {
    namespace cfg = configuracao;
    const auto& cat = log::categories::servico_obterversaolayout;
    auto empresa = cfg::carregar_empresa(cat, entrada.cnpj, "Falha ao carregar empresa {0} do banco de dados",
                                         "A empresa {0} não está cadastrada no servidor", s);
    if (!empresa) return 0;
    cfg::log_informacao(cat, "Serviço concluído com sucesso", entrada.cnpj);
    return static_cast<std::int32_t>(tovra::app::to_versao_documento(empresa.value().versaoDocumento()));
}

}  // namespace tovra::app::servico
