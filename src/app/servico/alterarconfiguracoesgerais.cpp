#include "app/servico/alterarconfiguracoesgerais.h"

#include "app/log.h"
#include "app/servico/configuracaoempresa.h"
#include "app/servico/status.h"

namespace tovra::app::servico {

namespace {

namespace cfg = configuracao;
const auto& cat = log::categories::servico_alterarconfiguracoesgerais;

void campo_invalido(lumo::core::v0::result::stack& s, const char* texto, const tovra::core::cnpj& cnpj) {
    status::push<status::geral_result_category, 11>(s, std::string("alterar_configuracoes_gerais"),
                                                    std::string("versão"));
    cfg::log_erro(cat, texto, cnpj);
}

}  // namespace

void alterar_configuracoes_gerais(const alterar_configuracoes_gerais_entrada& entrada,
                                  lumo::core::v0::result::stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    auto empresa = cfg::carregar_empresa(cat, cnpj, "Falha ao carregar dados da empresa {0} no servidor.",
                                         "Empresa {0} não possuí cadastro no servidor.", s);
    if (!empresa) {
        cfg::log_pilha(cat, "Falha ao alterar configurações", s, cnpj);
        return;
    }
    auto& e = empresa.value();
    const versao_documento anterior = e.versaoDocumento();
    e.setFusoHorario(entrada.fuso_horario);

    const std::string texto_anterior = cfg::texto_versao(tovra::app::to_versao_documento(anterior), s);
    if (s.has_failed()) return campo_invalido(s, "Campo atual da versão está com valor inválido.", cnpj);

    // Only the two layout versions exist; any other value is the client's error.
    if (entrada.versao_documento != 0 && entrada.versao_documento != 1) {
        cfg::push_argumento_invalido(s, "versao_documento", "Versão do layout da NF-e");
        cfg::log_erro(cat, "Novo valor da versão está inválido.", cnpj);
        return;
    }
    const auto pedida = static_cast<versao_documento>(entrada.versao_documento);
    const std::string texto_pedida = cfg::texto_versao(tovra::app::to_versao_documento(pedida), s);
    if (s.has_failed()) return campo_invalido(s, "Novo valor da versão está inválido.", cnpj);

    if (anterior == versao_documento::v4_00 && pedida == versao_documento::v3_10) {
        cfg::log_aviso(cat,
                       format("Não é possível alterar a versão do layout de {0} para {1} da empresa {2}", texto_anterior,
                              texto_pedida, cnpj.to_string()),
                       cnpj);
    } else {
        e.setVersaoDocumento(pedida);
    }
    const std::string texto_nova = cfg::texto_versao(tovra::app::to_versao_documento(e.versaoDocumento()), s);
    if (s.has_failed()) return campo_invalido(s, "Novo valor da versão está inválido.", cnpj);

    if (!cfg::persistir_empresa(cat, e, "Erro ao persistir empresa {0}", s)) {
        cfg::log_pilha(cat, "Falha ao alterar configurações", s, cnpj);
        return;
    }
    if (e.versaoDocumento() != anterior)
        cfg::log_informacao(cat,
                            format("A versão do layout da NFe da empresa {0} foi alterada de {1} para {2}",
                                   cnpj.to_string(), texto_anterior, texto_nova),
                            cnpj);
}

}  // namespace tovra::app::servico
