#include <lumo/erp/v0/erfb/nfe/servico.h>

#include <lumo/erp/v0/erfb/nfe/webservices.h>

#include "erfb/nfe/sefaz_data/xml_util.h"
#include "erfb/nfe/servico/falhas.h"
#include "erfb/nfe/servico/soap.h"

namespace lumo::erp::v0::erfb::nfe::servico {

namespace {

using namespace sefaz_data;

// Where a request goes.
struct destino {
    std::string uf;
    int tp_amb = 0;
    int modelo = 0;
};

// Looks the service's address up and posts the message; the answer's
// element, or none with the failure on the stack.
core::v0::optional<xml::v0::element> trocar(const destino& d, servidor_emissao servidor, const char* servico,
                                            const char* operacao, const std::string& mensagem,
                                            const detail::configuracao_transporte& configuracao,
                                            xml::v0::document& resposta, core::v0::result::stack& stack) {
    std::string url = obter_url_webservice(d.uf, d.tp_amb, d.modelo, static_cast<int>(servidor), servico, stack);
    if (url.empty()) return {};
    resposta = detail::enviar_soap(url, servico, operacao, core::v0::byte_array(mensagem), configuracao, stack);
    if (stack.has_failed()) return {};
    return resposta.get_root_element();
}

// Pushes the transport's "unreadable answer" on top of the reader's items.
template <typename T>
T conferir_leitura(T valor, core::v0::result::stack& stack, const char* esperado) {
    if (stack.has_failed()) {
        detail::falha_resposta(stack, std::string("resposta não pôde ser lida como ") + esperado);
        return T();
    }
    return valor;
}

}  // namespace

void cliente::set_auth(const cryptography::v0::pkcs12& certificado, const std::string& arquivo_ca) {
    certificado_ = certificado;
    arquivo_ca_ = arquivo_ca;
}

void cliente::set_proxy(const core::v0::optional<network::v0::proxy>& proxy) { proxy_ = proxy; }

void cliente::set_timeout(std::chrono::milliseconds timeout) {
    timeout_ = timeout.count() > 0 ? timeout : std::chrono::milliseconds(120000);
}

#define LUMO_CONFIGURACAO() detail::configuracao_transporte{certificado_, arquivo_ca_, proxy_, timeout_}

resposta::lote_autorizacao autorizacao::executar(const requisicao::lote_autorizacao& lote, servidor_emissao servidor,
                                                 core::v0::result::stack& stack) const {
    if (lote.get_documentos().empty()) {
        detail::falha_requisicao(stack, "lote sem documentos");
        return {};
    }
    const auto& primeiro = lote.get_documentos().front();
    for (const auto& d : lote.get_documentos()) {
        if (!d.is_assinado() || d.get_estado() != primeiro.get_estado() || d.get_modelo() != primeiro.get_modelo() ||
            d.get_ambiente() != primeiro.get_ambiente()) {
            detail::falha_requisicao(stack, d.is_assinado() ? "lote com documentos de destinos diferentes"
                                                            : "documento não assinado");
            return {};
        }
    }
    destino d{get_uf(primeiro.get_estado()), get_codigo_tp_amb(primeiro.get_ambiente()),
              get_codigo_modelo(primeiro.get_modelo())};
    xml::v0::document doc;
    auto raiz = trocar(d, servidor, servico_autorizacao, "nfeAutorizacaoLote", lote.to_xml_string(),
                       LUMO_CONFIGURACAO(), doc, stack);
    if (!raiz) return {};
    return conferir_leitura(resposta::lote_autorizacao::from_xml(*raiz, stack), stack, "retEnviNFe");
}

resposta::lote_autorizacao consulta_recibo::executar(const requisicao::consulta_recibo& requisicao,
                                                     servidor_emissao servidor, core::v0::result::stack& stack) const {
    if (requisicao.get_numero_recibo() == 0 || requisicao.get_numero_recibo() > 999999999999999ULL ||
        !estado_valido(requisicao.get_estado())) {
        detail::falha_requisicao(stack, "recibo ou UF inválido");
        return {};
    }
    destino d{get_uf(requisicao.get_estado()), get_codigo_tp_amb(requisicao.get_ambiente()),
              get_codigo_modelo(requisicao.get_modelo())};
    xml::v0::document doc;
    auto raiz = trocar(d, servidor, servico_retorno_autorizacao, "nfeRetAutorizacaoLote", requisicao.to_xml_string(),
                       LUMO_CONFIGURACAO(), doc, stack);
    if (!raiz) return {};
    return conferir_leitura(resposta::lote_autorizacao::from_xml(*raiz, stack), stack, "retConsReciNFe");
}

resposta::consulta consulta::executar(const requisicao::consulta& requisicao, servidor_emissao servidor,
                                      core::v0::result::stack& stack) const {
    const chave_acesso& chave = requisicao.get_chave_acesso();
    if (chave.empty()) {
        detail::falha_requisicao(stack, "chave de acesso vazia");
        return {};
    }
    destino d{get_uf(chave.get_estado()), get_codigo_tp_amb(requisicao.get_ambiente()),
              get_codigo_modelo(chave.get_modelo())};
    xml::v0::document doc;
    auto raiz = trocar(d, servidor, servico_consulta_protocolo, "nfeConsultaNF", requisicao.to_xml_string(),
                       LUMO_CONFIGURACAO(), doc, stack);
    if (!raiz) return {};
    return conferir_leitura(resposta::consulta::from_xml(*raiz, stack), stack, "retConsSitNFe");
}

resposta::lote_evento evento::executar(const requisicao::lote_evento& lote, servidor_emissao servidor,
                                       core::v0::result::stack& stack) const {
    const auto& eventos = lote.get_eventos();
    if (eventos.empty() || eventos.size() > 20) {
        detail::falha_requisicao(stack, "lote de eventos vazio ou com mais de 20 eventos");
        return {};
    }
    std::vector<std::string> tipos;
    const auto& primeiro = eventos.front();
    for (const auto& e : eventos) {
        if (!e.is_assinado() || e.get_codigo_orgao() != primeiro.get_codigo_orgao() ||
            e.get_ambiente() != primeiro.get_ambiente()) {
            detail::falha_requisicao(stack, e.is_assinado() ? "lote com eventos de destinos diferentes"
                                                            : "evento não assinado");
            return {};
        }
        tipos.push_back(e.get_tipo_evento());
    }
    destino d{primeiro.get_codigo_orgao() == 91 ? std::string("AN") : get_uf(primeiro.get_chave_acesso().get_estado()),
              get_codigo_tp_amb(primeiro.get_ambiente()), get_codigo_modelo(primeiro.get_chave_acesso().get_modelo())};
    xml::v0::document doc;
    auto raiz = trocar(d, servidor, servico_recepcao_evento, "nfeRecepcaoEvento", lote.to_xml_string(),
                       LUMO_CONFIGURACAO(), doc, stack);
    if (!raiz) return {};
    return conferir_leitura(resposta::lote_evento::from_xml(*raiz, tipos, stack), stack, "retEnvEvento");
}

resposta::inutilizacao inutilizacao::executar(const requisicao::inutilizacao& requisicao, servidor_emissao servidor,
                                              core::v0::result::stack& stack) const {
    if (!requisicao.is_assinado()) {
        detail::falha_requisicao(stack, "pedido de inutilização não assinado");
        return {};
    }
    destino d{get_uf(requisicao.get_estado()), get_codigo_tp_amb(requisicao.get_ambiente()),
              get_codigo_modelo(requisicao.get_modelo())};
    xml::v0::document doc;
    std::string mensagem = detail::para_texto(requisicao.get_xml());
    auto raiz = trocar(d, servidor, servico_inutilizacao, "nfeInutilizacaoNF", mensagem, LUMO_CONFIGURACAO(), doc,
                       stack);
    if (!raiz) return {};
    return conferir_leitura(resposta::inutilizacao::from_xml(*raiz, stack), stack, "retInutNFe");
}

#undef LUMO_CONFIGURACAO

}  // namespace lumo::erp::v0::erfb::nfe::servico
