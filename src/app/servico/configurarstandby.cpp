#include "app/servico/configurarstandby.h"

#include "app/gerenciadorstandby.h"
#include "app/log.h"
#include "app/servico/configuracaoempresa.h"

namespace tovra::app::servico {

void configurar_standby(const configurar_standby_entrada& entrada, lumo::core::v0::result::stack& s) {
    namespace cfg = configuracao;
    const auto& cat = log::categories::servico_configurarstandby;
    auto empresa = cfg::carregar_empresa(cat, entrada.cnpj, "Erro ao carregar dados da empresa {0}",
                                         "Empresa {0} não possui cadastro no servidor", s);
    if (!empresa) return;
    // At most 4294967295 * 60000 ms: exact in 64 bits.
    const auto duracao = static_cast<std::int64_t>(static_cast<std::uint64_t>(entrada.minutos) * 60000u);
    for (const servico_receita servico : servicos_receita) {
        gerenciador_standby::instance().habilitar_standby(empresa.value(), servico, duracao, s);
        if (s.has_failed()) {
            cfg::log_pilha(cat, "Falha ao habilitar stand by da empresa {0}", s, entrada.cnpj);
            return;
        }
    }
    cfg::log_informacao(cat, format("Serviço finalizado com sucesso {0}", entrada.cnpj.to_string()), entrada.cnpj);
}

}  // namespace tovra::app::servico
