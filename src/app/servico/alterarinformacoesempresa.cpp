#include "app/servico/alterarinformacoesempresa.h"

#include "app/log.h"
#include "app/servico/configuracaoempresa.h"

namespace tovra::app::servico {

namespace {
namespace cfg = configuracao;
const auto& cat = log::categories::servico_alterarinformacoesempresa;

bool alterar(const alterar_informacoes_empresa_entrada& entrada, lumo::core::v0::result::stack& s) {
    if (!cfg::textos_cabem(cat,
                           {{"razao_social", entrada.razao_social, cfg::tamanho::razao_social},
                            {"email", entrada.email, cfg::tamanho::email}},
                           entrada.cnpj, s))
        return false;
    auto empresa = cfg::carregar_empresa(cat, entrada.cnpj, "Falha ao carregar informações da empresa {0}",
                                         "Empresa {0} não possuí cadastro.", s);
    if (!empresa) return false;
    if (entrada.uf && !cfg::uf_valida(entrada.uf.value())) {
        s.clear();
        cfg::push_argumento_invalido(s, "uf", "UF da empresa");
        cfg::log_erro(cat, format("UF informada para a empresa {0} não é válida", entrada.cnpj.to_string()),
                      entrada.cnpj);
        return false;
    }
    auto& e = empresa.value();
    e.setEmail(entrada.email);
    e.setRazaoSocial(entrada.razao_social);
    if (entrada.uf) e.setUf(entrada.uf.value());
    return cfg::persistir_empresa(cat, e, "Falha ao persistir a empresa {0} no servidor.", s);
}
}  // namespace

void alterar_informacoes_empresa(const alterar_informacoes_empresa_entrada& entrada,
                                 lumo::core::v0::result::stack& s) {
    if (alterar(entrada, s))
        cfg::log_informacao(cat, "Informações alteradas com sucesso.", entrada.cnpj);
    else
        cfg::log_pilha(cat, "Erro ao alterar informações da empresa {0}", s, entrada.cnpj);
}

}  // namespace tovra::app::servico
