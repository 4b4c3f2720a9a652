// Requests 12 and 13: an NFC-e from the structured note or from its XML and
// QR code, authorized by the service; run on a worker thread.

#include "app/brisel/processos.h"

#include <string>
#include <utility>

#include <tovra/network/brisel/message.h>

#include <lumo/core/v0/byte_array.h>
#include <lumo/xml/v0/document.h>
#include <lumo/xml/v0/element.h>

#include "app/brisel/endprocess.h"
#include "app/brisel/processo/autorizacao.h"
#include "app/brisel/respostas.h"
#include "app/log.h"
#include "app/servico/autorizacao.h"
#include "app/servico/status.h"
#include "app/status.h"

namespace TOVRA::App::Brisel {

namespace {

namespace msg = TOVRA::Network::Brisel::message;
namespace servico = tovra::app::servico;
namespace xml = lumo::xml::v0;
using lumo::core::v0::result::stack;

const auto& kCategoria = tovra::app::log::categories::brisel_processo_autorizacaonfce;
constexpr const char* kNamespaceNFe = "http://www.portalfiscal.inf.br/nfe";

lumo::core::v0::optional<std::string> seInformado(const std::string& texto) {
    if (texto.empty()) return {};
    return lumo::core::v0::optional<std::string>(texto);
}

// The Concluido reply when the service filled its result (the tax
// authority answered, also with a refusal or before the distribution XML
// failed), else the plain one.
void responder(const StreamHandle& stream, const stack& resultado, const servico::resultado_autorizacao& saida) {
    if (resultado.has_failed() && !servico::resultado_preenchido(saida)) {
        SendRespostaAutorizacaoNFCe(stream, tovra::app::status::result_stack_message(resultado));
        return;
    }
    auto r = Autorizacao::concluido<msg::RespostaAutorizacaoNFCeConcluido>(saida);
    r.qrCode = saida.qrcode.value_or(std::string());
    EndProcess(stream, std::move(r));
}

// A bare infNFe inside NFe, followed by infNFeSupl holding the QR code as
// CDATA. Fails (the stack says why) when the QR code cannot stand in a CDATA
// section: it holds "]]>" or a character XML does not allow.
xml::document envolver(const xml::element& infNFe, const std::string& qrCode, stack& falhas) {
    xml::element supl("infNFeSupl");
    xml::element qr("qrCode");
    qr.append_node(xml::cdata_section(qrCode), falhas);
    supl.append_node(qr, falhas);
    xml::element nfe("NFe", xml::namespace_id("", kNamespaceNFe));
    nfe.append_node(infNFe, falhas);
    nfe.append_node(supl, falhas);
    xml::document envolvido;
    if (!falhas.has_failed()) envolvido.append_node(nfe, falhas);
    return envolvido;
}

// The loaded XML as the service takes it; false after the reply when it
// cannot be loaded or wrapped.
bool prepararXml(const StreamHandle& stream, const msg::RequisicaoAutorizacaoNFCeXml& request,
                 servico::autorizacao_entrada& entrada) {
    const QByteArray bytes = Autorizacao::normalizarUtf8(request.xml, kCategoria, request.chave,
                                                         {{"chave", request.chave}});
    stack falhas;
    entrada.xml = xml::document::load(lumo::core::v0::byte_array(bytes.constData(), bytes.size()), falhas);
    if (!falhas.has_failed()) {
        const auto raiz = entrada.xml.get_root_element();
        if (raiz.has_value() && raiz.value().get_name() == "infNFe")
            entrada.xml = envolver(raiz.value(), request.qrCode, falhas);
    }
    if (!falhas.has_failed()) return true;
    tovra::app::log::log_result_stack_with_context(kCategoria, "Falha ao construir XML de requisição", falhas,
                                                   request.chave, request.cnpj);
    SendRespostaAutorizacaoNFCe(stream, "Falha na leitura do XML");
    return false;
}

}  // namespace

void ProcessAutorizacaoNFCe(const StreamHandle& stream, const msg::RequisicaoAutorizacaoNFCe& request) {
    if (const auto recusa = Autorizacao::campoForaDaFaixa(request.notaFiscal)) {
        SendRespostaAutorizacaoNFCe(stream, *recusa);
        return;
    }
    servico::autorizacao_nota_fiscal_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.csc = seInformado(request.csc);
    entrada.id_token = seInformado(request.idToken);
    entrada.nota_fiscal = request.notaFiscal;
    stack resultado;
    const auto saida = servico::autorizacao_nota_fiscal(entrada, resultado);
    responder(stream, resultado, saida);
}

void ProcessAutorizacaoNFCeXml(const StreamHandle& stream, const msg::RequisicaoAutorizacaoNFCeXml& request) {
    servico::autorizacao_entrada entrada;
    entrada.chave = request.chave;
    entrada.cnpj = request.cnpj;
    if (!prepararXml(stream, request, entrada)) return;
    stack resultado;
    const auto saida = servico::autorizacao(entrada, resultado);
    responder(stream, resultado, saida);
}

}  // namespace TOVRA::App::Brisel
