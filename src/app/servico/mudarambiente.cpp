#include "app/servico/mudarambiente.h"

#include "app/log.h"
#include "app/servico/configuracaoempresa.h"

namespace tovra::app::servico {

void mudar_ambiente(const mudar_ambiente_entrada& entrada, lumo::core::v0::result::stack& s) {
    namespace cfg = configuracao;
    const auto& cat = log::categories::servico_mudarambiente;
    auto empresa = cfg::carregar_empresa(cat, entrada.cnpj, "Erro ao carregar dados da empresa {0}",
                                         "A empresa {0} não está cadastrada no servidor", s);
    if (!empresa) return;
    auto& e = empresa.value();
    // Any other value keeps the stored environment.
    if (entrada.ambiente == 0) e.setAmbiente(ambiente::homologacao);
    if (entrada.ambiente == 1) e.setAmbiente(ambiente::producao);
    if (!cfg::persistir_empresa(cat, e, "Falha ao persistir empresa {0}", s)) return;
    cfg::log_informacao(cat, format("Ambiente da empresa {0} alterado com sucesso", entrada.cnpj.to_string()),
                        entrada.cnpj);
}

}  // namespace tovra::app::servico
