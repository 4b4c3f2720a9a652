#include "app/servico/alterarmodoemissao.h"

#include "app/log.h"
#include "app/servico/configuracaoempresa.h"

namespace tovra::app::servico {

namespace {
namespace cfg = configuracao;
const auto& cat = log::categories::servico_alterarmodoemissao;

bool alterar(const alterar_modo_emissao_entrada& entrada, lumo::core::v0::result::stack& s) {
    auto empresa = cfg::carregar_empresa(cat, entrada.cnpj, "Falha ao obter dados da empresa {0} no servidor.",
                                         "Empresa {0} não cadastrada no servidor", s);
    if (!empresa) return false;
    auto& e = empresa.value();
    // Any other value keeps the stored mode.
    if (entrada.modo_emissao >= 0 && entrada.modo_emissao <= 6)
        e.setModoEmissao(static_cast<modo_emissao>(entrada.modo_emissao));
    return cfg::persistir_empresa(cat, e, "Falha ao persistir empresa {0} no servidor", s);
}
}  // namespace

void alterar_modo_emissao(const alterar_modo_emissao_entrada& entrada, lumo::core::v0::result::stack& s) {
    if (alterar(entrada, s))
        cfg::log_informacao(cat, "Modo de emissão alterado com sucesso", entrada.cnpj);
    else
        cfg::log_pilha(cat, "Falha ao alterar o modo de emissão", s, entrada.cnpj);
}

}  // namespace tovra::app::servico
