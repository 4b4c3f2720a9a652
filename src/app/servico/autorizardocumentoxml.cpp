// The XML road of an authorization: the client's XML as the request
// document, an NFC-e completed with its QR code and key-query URL.
#include "app/servico/autorizacao.h"

#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/xml/v0/element.h>

#include "app/servico/autorizacaolog.h"
#include "app/servico/status.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using sefaz::requisicao::documento_fiscal;
namespace alog = autorizacao_log;
namespace st = status;

constexpr const char* namespace_nfe = "http://www.portalfiscal.inf.br/nfe";

bool e_nfce_versao_1(const documento_fiscal& d) {
    return d.get_modelo() == lumo::erp::v0::erfb::modelo::nfce &&
           static_cast<int>(d.get_versao()) == 1;
}

// A bare infNFe goes inside an NFe element of the NF-e namespace; anything
// else is used as it came. Failures here show when the request is read.
lumo::xml::v0::document envelopar(const lumo::xml::v0::document& xml) {
    const auto raiz = xml.get_root_element();
    if (!raiz || raiz->get_name() != "infNFe") return xml;
    stack descartada;
    lumo::xml::v0::document documento;
    lumo::xml::v0::element nfe("NFe");
    nfe.append_namespace(lumo::xml::v0::namespace_id("", namespace_nfe), descartada);
    nfe.append_node(raiz.value(), descartada);
    documento.append_node(nfe, descartada);
    return documento;
}

// The key's CNPJ and the key, for the two "not informed" lines.
void log_nao_informado(const char* texto, const documento_fiscal& d) {
    const auto& chave = d.get_chave_acesso();
    log::logger record;
    log::error(record, alog::categoria(), "{0}", std::string(texto))
        << log::argument("cnpj", chave.get_cnpj()) << log::argument("chave", chave) << lumo::log::v0::flush;
}

}  // namespace

resultado_autorizacao autorizar_documento_xml(const autorizacao_entrada& entrada, stack& s) {
    auto documento = documento_fiscal::from_xml(envelopar(entrada.xml), s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        alog::pilha("Erro ao construir requisição", s, entrada.chave, entrada.cnpj);
        return {};
    }
    if (e_nfce_versao_1(documento)) {
        if (!documento.get_url_chave()) {
            documento.adicionar_url_chave(s);
            if (s.has_failed()) return {};
        }
        // A document that carries its QR code keeps it: no token or CSC needed.
        if (!documento.get_qrcode_value()) {
            adicionar_informacoes_suplementares(documento, entrada.id_token, entrada.csc, s);
            if (s.has_failed()) {
                alog::pilha("Falha ao adicionar informações suplementares", s, entrada.chave, entrada.cnpj);
                return {};
            }
        }
    }
    documento_fiscal copia = documento;
    return executar_autorizacao(entrada.cnpj, copia, entrada.envio_email, entrada.impressora, entrada.imprimir, false,
                                s);
}

void adicionar_informacoes_suplementares(documento_fiscal& documento,
                                         const lumo::core::v0::optional<std::string>& id_token,
                                         const lumo::core::v0::optional<std::string>& csc, stack& s) {
    if (!id_token) {
        st::replace<st::autorizacao_result_category, 4>(s);
        log_nao_informado("IdToken não informado", documento);
        return;
    }
    if (!csc) {
        st::replace<st::autorizacao_result_category, 5>(s);
        log_nao_informado("Csc não informado", documento);
        return;
    }
    const std::string chave = documento.get_chave_acesso().to_string();
    documento.gerar_qrcode(id_token, csc, s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        alog::pilha("Falha ao gerar QrCode", s, chave, tovra::core::cnpj());
        return;
    }
    if (static_cast<int>(documento.get_versao()) != 1) return;
    documento.adicionar_url_chave(s);
    if (s.has_failed()) {
        push_erro_requisicao(s);
        alog::pilha("Falha ao adicionar URL chave", s, chave, tovra::core::cnpj());
    }
}

}  // namespace tovra::app::servico
