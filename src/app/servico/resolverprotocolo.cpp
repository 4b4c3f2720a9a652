// The resolution of a document the authority reports as authorized or
// denied: its protNFe is stored as the authorization answer (before the
// row), and the row takes the protocol. An authorized document that holds a
// cancellation request the authority never answered is cancelled instead.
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
namespace st = status;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
using resultado = resultado_resolver_documento_eletronico;
using bytes = std::vector<std::uint8_t>;

// The texts that tell the authorization from the denial.
struct textos_protocolo {
    situacao_documento situacao;
    const char* montar;
    const char* serializar;
    const char* salvar_xml;
    const char* persistir;  // {0} = the key
    const char* chave_invalida;
};

constexpr textos_protocolo textos_autorizacao{
    situacao_documento::autorizado,     "Falha ao construir o documento de reposta",
    "Falha ao obter o XML de resposta", "Erro ao salvar XML de resposta no banco de dados",
    "Falha ao persistir documento {0}", "Chave acesso do resultado do protocolo está inválida"};
constexpr textos_protocolo textos_denegacao{situacao_documento::denegado,
                                            "Falha ao construir o documento de protocolo NFe",
                                            "Falha ao contruir o documento de protocolo NFe",
                                            "Falha ao salvar XML de protocolo NFe no banco",
                                            "Erro ao persistir documento {0}",
                                            "Chave acesso do resultado do protocolo de recebimento está inválida"};

// The authorization's log lines name the company too; the denial's do not.
void registrar_protocolo(resultado& r, const sefaz::resposta::consulta& resposta, const tovra::core::cnpj& cnpj,
                         int fuso, DocumentoEletronico& documento, const textos_protocolo& t, stack& s) {
    const std::string chave = documento.chave().toStdString();
    const std::string cnpj_texto = cnpj.to_string();
    const auto& protocolo = resposta.get_protocolo_nfe();
    if (!protocolo) {
        s.clear();
        push_erro_interno(s, "Processo resolver", "Não foi possível identificar o protocolo de autorização");
        if (cnpj_texto.empty()) {
            rlog::erro("Não foi possível identificar o protocolo de autorização", {{"chave", chave}});
        } else {
            rlog::erro("Não foi possível identificar o protocolo de autorização",
                       {{"chave", chave}, {"cnpj", cnpj_texto}});
        }
        return;
    }

    lumo::xml::v0::document xml;
    xml.append_node(protocolo->get_xml(), s);
    if (s.has_failed()) {
        rlog::pilha(t.montar, s, chave, cnpj);
        return;
    }
    const auto salvo = xml.save(s);
    if (s.has_failed()) {
        rlog::pilha(t.serializar, s, chave, cnpj);
        return;
    }
    const auto sem_declaracao = remover_declaracao_xml(salvo);

    TOVRA::Sql::Error error;
    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {
            {"xml_resposta_autorizacao", &sem_declaracao.bytes(), nullptr, true}, {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::salvarXml(xml_db, documento, colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        rlog::pilha(t.salvar_xml, s, chave, cnpj);
        return;
    }

    documento.setMotivo(QString::fromStdString(protocolo->get_motivo()));
    documento.setSituacao(t.situacao);
    documento.setDataAutorizacao(to_qdatetime(protocolo->get_data_recebimento().to_offset(fuso)));
    documento.setProtocoloAutorizacao(protocolo->get_numero_protocolo());
    if (!atualizar_documento(documento,
                             DocumentoEletronico::ColunaMotivo | DocumentoEletronico::ColunaSituacao |
                                 DocumentoEletronico::ColunaDataAutorizacao |
                                 DocumentoEletronico::ColunaProtocoloAutorizacao,
                             error)) {
        substituir_por_erro_sql(s, error);
        rlog::pilha(format(t.persistir, chave), s, chave, cnpj);
        return;
    }

    const std::string chave_protocolo = chave_para_texto(protocolo->get_chave_acesso(), s);
    if (s.has_failed()) {
        st::push<st::geral_result_category, 11>(s, std::string("resolver_documento_eletrônico"),
                                                std::string("chave_acesso"));
        if (cnpj_texto.empty()) {
            rlog::erro(t.chave_invalida, {});
        } else {
            rlog::erro(t.chave_invalida, {{"cnpj", cnpj_texto}});
        }
        return;
    }
    r = resultado{};
    r.motivo = protocolo->get_motivo();
    r.codigo_status = protocolo->get_codigo_status();
    r.situacao = documento.situacao();
    r.chave = chave_protocolo;
    r.codigo_numerico_interno = documento.codigoNumericoInterno();
    r.data = protocolo->get_data_recebimento();
    r.protocolo = protocolo->get_numero_protocolo();
}

// Reads a cancellation request; the stack is failed (with the item and the
// log line of the event kind) when the XML holds anything else.
lumo::core::v0::optional<sefaz::requisicao::cancelamento> ler_pedido(const bytes& requisicao, const std::string& chave,
                                                                     const tovra::core::cnpj& cnpj, stack& s) {
    const auto xml = lumo::xml::v0::document::load(lumo::core::v0::byte_array(requisicao), s);
    if (s.has_failed()) {
        rlog::pilha("Falha ao carregar o documento de requisição de cancelamento", s, chave, cnpj);
        return {};
    }
    const auto evento = sefaz::requisicao::evento::from_xml(xml, s);
    if (s.has_failed()) {
        rlog::pilha("Foi encontrado um xml inválido como requisição de cancelamento", s, chave, cnpj);
        return {};
    }
    const auto& info = evento.get_informacoes_evento();
    if (const auto* pedido = std::get_if<sefaz::requisicao::cancelamento>(&info)) return *pedido;

    const bool vazio = std::holds_alternative<std::monostate>(info);
    const bool carta = std::holds_alternative<sefaz::requisicao::carta_correcao>(info);
    s.clear();
    push_erro_interno(s, "Resolver Documento",
                      vazio ? "A lumoerp não disponibizou a requisicao do evento"
                            : "A lumoerp não disponibizou o cancelamento na requisicao do evento");
    const char* texto = vazio ? "Foi encontrado um xml inválido como requisição de cancelamento"
                        : carta ? "Foi encontrado um xml de evento do tipo Carta Correção na requisição de cancelamento"
                                : "Foi encontrado um xml de evento do tipo EPEC NFe na requisição de cancelamento";
    rlog::erro(texto, {{"chave", chave}, {"cnpj", cnpj.to_string()}});
    return {};
}

}  // namespace

void resolver_autorizado(resultado& r, const sefaz::resposta::consulta& resposta, const tovra::core::cnpj& cnpj,
                         int fuso, DocumentoEletronico& documento, stack& s) {
    // A cancellation request that was sent and never answered is carried
    // out now; one the authority answered (a refusal) is not sent again.
    const std::string chave = documento.chave().toStdString();
    lumo::core::v0::optional<bytes> envio;
    lumo::core::v0::optional<bytes> retorno;
    TOVRA::Sql::Error error;
    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_envio_cancelamento", nullptr, &envio, false},
                                                           {"xml_resposta_cancelamento", nullptr, &retorno, false},
                                                           {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::carregarXml(xml_db, documento, colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        rlog::pilha("Erro ao obter XML de cancelamento", s, chave, cnpj);
        return;
    }
    if (envio && !retorno) {
        resolver_pedido_cancelamento(r, envio.value(), cnpj, documento, s);
        return;
    }
    registrar_protocolo(r, resposta, cnpj, fuso, documento, textos_autorizacao, s);
}

void resolver_denegado(resultado& r, const sefaz::resposta::consulta& resposta, int fuso,
                       DocumentoEletronico& documento, stack& s) {
    registrar_protocolo(r, resposta, tovra::core::cnpj(), fuso, documento, textos_denegacao, s);
}

void resolver_pedido_cancelamento(resultado& r, const bytes& requisicao, const tovra::core::cnpj& cnpj,
                                  const DocumentoEletronico& documento, stack& s) {
    const std::string chave = documento.chave().toStdString();
    const auto pedido = ler_pedido(requisicao, chave, cnpj, s);
    if (!pedido) return;

    cancelar_entrada entrada;
    entrada.chave = chave;
    entrada.justificativa = pedido->get_justificativa();
    entrada.cnpj = cnpj;
    if (pedido->get_tipo_cancelamento() == sefaz::requisicao::cancelamento_substituicao) {
        const auto& substituta = pedido->get_chave_acesso_substituta();
        if (!substituta) {
            st::replace<st::geral_result_category, 11>(s, std::string("cancelamento"), std::string("chave_substituta"));
            rlog::erro("Chave substituta não possuí valor", {{"chave", chave}, {"cnpj", cnpj.to_string()}});
            return;
        }
        entrada.chave_substituta = chave_para_texto(substituta.value(), s);
        if (s.has_failed()) {
            rlog::pilha("Chave substituta inválida", s, chave, cnpj);
            return;
        }
    }

    const auto c = cancelar(entrada, s);
    if (s.has_failed()) return;
    r = resultado{};
    r.motivo = c.motivo;
    r.codigo_status = c.codigo_status;
    r.chave = c.chave;
    r.data = c.data;
    r.codigo_numerico_interno = c.codigo_numerico_interno;
    r.protocolo = c.protocolo;
    r.situacao = c.protocolo ? situacao_documento::cancelado : documento.situacao();
}

}  // namespace tovra::app::servico
