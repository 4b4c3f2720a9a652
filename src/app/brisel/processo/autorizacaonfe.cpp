// Requests 14 and 15: an NF-e from the structured note (with its print and
// e-mail options) or from its XML, authorized by the service; run on a
// worker thread.

#include "app/brisel/processos.h"

#include <string>
#include <utility>

#include <tovra/network/brisel/message.h>

#include <lumo/core/v0/byte_array.h>
#include <lumo/xml/v0/document.h>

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
using lumo::core::v0::result::stack;

const auto& kCategoria = tovra::app::log::categories::brisel_processo_autorizacaoxml;

// opcoes: 1 a print job; 4 an e-mail job with the DANFE, else 2 one without.
std::uint32_t envioEmail(std::uint16_t opcoes) {
    if (opcoes & 4) return 1;
    if (opcoes & 2) return 2;
    return 0;
}

bool presentes(const msg::RequisicaoAutorizacaoNFeXml& r) {
    return r.serie && r.numero && r.codigoNumerico && r.dataEmissao && r.horaEmissao;
}

void concluir(const StreamHandle& stream, const servico::resultado_autorizacao& saida) {
    EndProcess(stream, Autorizacao::concluido<msg::RespostaAutorizacaoNFeConcluido>(saida));
}

}  // namespace

void ProcessAutorizacaoNFe(const StreamHandle& stream, const msg::RequisicaoAutorizacaoNFe& request) {
    if (const auto recusa = Autorizacao::campoForaDaFaixa(request.notaFiscal)) {
        SendRespostaAutorizacaoNFe(stream, *recusa);
        return;
    }
    // textoAdicional has no field in the service's input: it has no effect.
    servico::autorizacao_nota_fiscal_entrada entrada;
    entrada.cnpj = request.cnpj;
    entrada.imprimir = (request.opcoes & 1) != 0;
    entrada.envio_email = envioEmail(request.opcoes);
    entrada.nota_fiscal = request.notaFiscal;
    stack resultado;
    const auto saida = servico::autorizacao_nota_fiscal(entrada, resultado);
    if (resultado.has_succedded() || servico::resultado_preenchido(saida))
        concluir(stream, saida);
    else
        SendRespostaAutorizacaoNFe(stream, tovra::app::status::result_stack_message(resultado));
}

void ProcessAutorizacaoNFeXml(const StreamHandle& stream, const msg::RequisicaoAutorizacaoNFeXml& request) {
    if (!presentes(request)) {
        SendRespostaAutorizacaoNFe(stream,
                                   "Algum(s) do(s) seguinte(s) dados não foram informados: série, número, código "
                                   "numérico, data de emissão e hora de emissão");
        return;
    }
    servico::autorizacao_entrada entrada;
    entrada.chave = request.chave;
    entrada.cnpj = request.cnpj;
    const QByteArray bytes = Autorizacao::normalizarUtf8(request.xml, kCategoria, request.chave,
                                                         {{"cnpj", request.cnpj.to_string()}, {"chave", request.chave}});
    stack resultado;
    entrada.xml = lumo::xml::v0::document::load(lumo::core::v0::byte_array(bytes.constData(), bytes.size()), resultado);
    if (resultado.has_failed()) {
        tovra::app::log::log_result_stack_with_context(kCategoria, "Erro ao construir XML de requisição", resultado,
                                                       request.chave, request.cnpj);
        SendRespostaAutorizacaoNFe(stream, "Falha na leitura do XML");
        return;
    }
    const auto saida = servico::autorizacao(entrada, resultado);
    // An error status of the tax authority reaches this client as the plain
    // reply "<status> - <reason>"; an authorization whose distribution XML
    // could not be built still comes as Concluido, with its protocol.
    const bool recusa_da_receita = resultado.has_failed() && servico::status::receita_respondeu(resultado);
    if (!recusa_da_receita && (resultado.has_succedded() || servico::resultado_preenchido(saida)))
        concluir(stream, saida);
    else
        SendRespostaAutorizacaoNFe(stream, tovra::app::status::result_stack_message(resultado));
}

}  // namespace TOVRA::App::Brisel
