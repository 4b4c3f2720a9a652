// The resolution of a document the authority reports as cancelled: the
// cancellation event of its answer is stored (both XMLs before the row) and
// the document marked Cancelado; and of one it rejected: Rejeitado, with
// the stored authorization answer cleared.
#include <variant>

#include <lumo/xml/v0/document.h>

#include "app/conversoes.h"
#include "app/database.h"
#include "app/servico/autorizacao.h"
#include "app/servico/cancelar.h"
#include "app/servico/resolver.h"
#include "app/servico/resolverlog.h"
#include "app/servico/status.h"
#include "app/xmldocumento.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
namespace rlog = resolver_log;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
using resultado = resultado_resolver_documento_eletronico;

constexpr const char* operacao = "Processo resolver";
constexpr const char* sem_evento = "Não foi posível encontrar o evento de cancelamento";

// The element as a stored XML (without declaration); empty with the stack
// failed and logged.
lumo::core::v0::byte_array xml_armazenado(const lumo::xml::v0::element& elemento, const char* ao_montar,
                                          const char* ao_serializar, const std::string& chave, stack& s) {
    lumo::xml::v0::document xml;
    xml.append_node(elemento, s);
    if (s.has_failed()) {
        rlog::pilha(ao_montar, s, chave);
        return {};
    }
    const auto salvo = xml.save(s);
    if (s.has_failed()) {
        rlog::pilha(ao_serializar, s, chave);
        return {};
    }
    return remover_declaracao_xml(salvo);
}

}  // namespace

lumo::core::v0::optional<sefaz::distribuicao::evento> evento_cancelamento(const sefaz::resposta::consulta& resposta,
                                                                          stack& s) {
    for (const auto& evento : resposta.get_eventos()) {
        const auto requisicao = evento.get_requisicao(s);
        if (s.has_failed()) {
            push_erro_interno(s, operacao, sem_evento);
            return {};
        }
        if (std::holds_alternative<sefaz::requisicao::cancelamento>(requisicao.get_informacoes_evento())) return evento;
    }
    s.clear();
    push_erro_interno(s, operacao, sem_evento);
    return {};
}

void resolver_cancelado(resultado& r, const sefaz::resposta::consulta& resposta, int fuso,
                        DocumentoEletronico& documento, stack& s) {
    const std::string chave = documento.chave().toStdString();
    const auto& protocolo = resposta.get_protocolo_nfe();
    if (!protocolo) {
        s.clear();
        push_erro_interno(s, operacao, "Não foi possível identificar o protocolo de autorização");
        rlog::erro("Não foi possível identificar o protocolo de autorização", {{"chave", chave}});
        return;
    }
    const auto evento = evento_cancelamento(resposta, s);
    if (!evento) {
        rlog::pilha("Falha ao obter o evento de cancelamento", s, chave);
        return;
    }
    const auto requisicao = evento->get_requisicao(s);
    if (s.has_failed()) {
        rlog::pilha("Falha ao obter a requisição de cancelamento", s, chave);
        return;
    }
    const auto retorno = evento->get_resposta(s);
    const auto* cancelamento = s.has_failed() ? nullptr : std::get_if<sefaz::resposta::cancelamento>(&retorno);
    if (cancelamento == nullptr) {
        if (s.has_succedded())
            push_erro_interno(s, operacao, "Não foi possível identificar a resposta do evento de cancelamento");
        rlog::pilha("Falha ao obter resposta do cancelamento", s, chave);
        return;
    }

    const auto envio = xml_armazenado(requisicao.get_xml(), "Falha ao montar documento da requisição de cancelamento",
                                      "Falha ao obter o XML da requisição de cancelamento", chave, s);
    if (s.has_failed()) return;
    const auto resposta_xml = xml_armazenado(cancelamento->get_xml(),
                                             "Falha ao montar o documento da resposta de cancelamento",
                                             "Falha ao obter o XML da resposta de cancelamento", chave, s);
    if (s.has_failed()) return;

    TOVRA::Sql::Error error;
    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {
            {"xml_envio_cancelamento", &envio.bytes(), nullptr, true},
            {"xml_resposta_cancelamento", &resposta_xml.bytes(), nullptr, true},
            {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::salvarXml(xml_db, documento, colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        rlog::pilha("Erro ao salvar XMLs de resposta e requisição de cancelamento", s, chave);
        return;
    }

    documento.setProtocoloCancelamento(cancelamento->get_numero_protocolo());
    documento.setDataCancelamento(to_qdatetime(cancelamento->get_data_registro_evento().to_offset(fuso)));
    documento.setMotivo(QString::fromStdString(cancelamento->get_motivo()));
    documento.setDataAutorizacao(to_qdatetime(protocolo->get_data_recebimento().to_offset(fuso)));
    documento.setSituacao(situacao_documento::cancelado);
    documento.setProtocoloAutorizacao(protocolo->get_numero_protocolo());
    if (!gravar_cancelado(documento,
                          DocumentoEletronico::ColunaProtocoloCancelamento |
                              DocumentoEletronico::ColunaDataCancelamento | DocumentoEletronico::ColunaMotivo |
                              DocumentoEletronico::ColunaDataAutorizacao |
                              DocumentoEletronico::ColunaProtocoloAutorizacao,
                          error)) {
        substituir_por_erro_sql(s, error);
        rlog::pilha(format("Falha ao persistir documento {0}", chave), s, chave);
        return;
    }

    r = resultado{};
    r.motivo = cancelamento->get_motivo();
    r.codigo_status = cancelamento->get_codigo_status();
    r.situacao = situacao_documento::cancelado;
    r.chave = chave;
    r.codigo_numerico_interno = documento.codigoNumericoInterno();
    if (const auto data = documento.dataCancelamento(); data && data->isValid()) r.data = to_datetime(data.value());
    r.protocolo = documento.protocoloCancelamento();
}

void resolver_rejeitado(resultado& r, const sefaz::resposta::consulta& resposta, DocumentoEletronico& documento,
                        stack& s) {
    const std::string chave = documento.chave().toStdString();
    TOVRA::Sql::Error error;
    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_resposta_autorizacao", nullptr, nullptr, true},
                                                           {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::salvarXml(xml_db, documento, colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        rlog::pilha(format("Erro ao salvar documento rejeitado {0}", chave), s, chave);
        return;
    }
    documento.setMotivo(QString::fromStdString(resposta.get_motivo()));
    documento.setSituacao(situacao_documento::rejeitado);
    if (!atualizar_documento(documento, DocumentoEletronico::ColunaMotivo | DocumentoEletronico::ColunaSituacao,
                             error)) {
        substituir_por_erro_sql(s, error);
        rlog::pilha(format("Falha ao persistir documento rejeitado {0}", chave), s, chave);
        return;
    }
    r = resultado{};
    r.motivo = resposta.get_motivo();
    r.codigo_status = resposta.get_codigo_status();
    r.situacao = situacao_documento::rejeitado;
    r.chave = chave;
    r.codigo_numerico_interno = documento.codigoNumericoInterno();
}

}  // namespace tovra::app::servico
