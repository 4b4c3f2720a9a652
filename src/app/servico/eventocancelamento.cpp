// The cancellation's second stage: the signed event goes to the authority in
// a batch of one; its request XML is stored before the send and its
// retEvento before the status is read, so a refused event or a lost answer
// leaves both behind for the resolution. The document becomes Cancelado
// only when the event got a protocol number, or, for a duplicate, when the
// authority's query shows the cancellation it registered before.
#include <variant>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/xml/v0/document.h>
#include <lumo/xml/v0/element.h>

#include "app/authenticator.h"
#include "app/conversoes.h"
#include "app/database.h"
#include "app/entidade/registro.h"
#include "app/modoemissaotoservidoremissao.h"
#include "app/servico/autorizacao.h"
#include "app/servico/cancelar.h"
#include "app/servico/cancelarlog.h"
#include "app/servico/consultardocumentoeletronico.h"
#include "app/servico/resolver.h"
#include "app/servico/status.h"
#include "app/situacaodocumento.h"
#include "app/variaveisambiente.h"
#include "app/versaodocumento.h"
#include "app/xmldocumento.h"
#include "email/email.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
namespace clog = cancelar_log;
namespace st = status;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
using lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta;

// Writes the listed doce_xml columns of the document (replacing stored values).
bool salvar_xml(const DocumentoEletronico& documento, const TOVRA::App::Entidade::ColunaXml* colunas,
                TOVRA::Sql::Error& error) {
    auto& xml_db = database::xml_database(error);
    if (error) return false;
    return DocumentoEletronico::salvarXml(xml_db, documento, colunas, error) && !error;
}

// The retEvento of a retEnvEvento answer, without declaration; empty when
// the answer has another root or no retEvento.
lumo::core::v0::byte_array extrair_ret_evento(const lumo::xml::v0::document& resposta, stack& s) {
    const auto raiz = resposta.get_root_element();
    if (!raiz || raiz->get_name() != "retEnvEvento") return {};
    for (const auto& no : raiz->get_node_range()) {
        if (no.get_type() != lumo::xml::v0::node_type::element) continue;
        const auto filho = no.as_element();
        if (filho.get_name() != "retEvento") continue;
        lumo::xml::v0::document copia;
        copia.append_node(filho, s);
        if (s.has_failed()) return {};
        const auto bytes = copia.save(s);
        if (s.has_failed()) return {};
        return remover_declaracao_xml(bytes);
    }
    return {};
}

// The answer's status, reason, time and protocol.
resultado_cancelar dados_da_resposta(const sefaz::resposta::cancelamento& cancelamento) {
    resultado_cancelar resultado;
    resultado.motivo = cancelamento.get_motivo();
    resultado.codigo_status = cancelamento.get_codigo_status();
    // An answer without dhRegEvento leaves the date absent, not an empty value.
    if (!cancelamento.get_data_registro_evento().is_empty()) resultado.data = cancelamento.get_data_registro_evento();
    resultado.protocolo = cancelamento.get_numero_protocolo();
    return resultado;
}

// Marks the document Cancelado with the event's data (its time on the
// company's clock), writing only those columns: a correction letter
// accepted during the exchange keeps its own.
bool registrar_cancelamento(const DocumentoEletronico& documento, const Empresa& empresa,
                            const resultado_cancelar& resultado, TOVRA::Sql::Error& error) {
    DocumentoEletronico cancelado = documento;
    cancelado.setMotivo(QString::fromStdString(resultado.motivo));
    cancelado.setProtocoloCancelamento(resultado.protocolo);
    if (resultado.data) {
        cancelado.setDataCancelamento(to_qdatetime_empresa(resultado.data.value(), empresa));
    } else {
        cancelado.setDataCancelamento({});
    }
    return gravar_cancelado(cancelado,
                            DocumentoEletronico::ColunaMotivo | DocumentoEletronico::ColunaProtocoloCancelamento |
                                DocumentoEletronico::ColunaDataCancelamento,
                            error);
}

// The result of a cancellation answer: its fields, the distribution XML of
// the event with it and the stored document's code. Empty with s failed
// (and logged) when the XML cannot be made or the answer's key read.
resultado_cancelar preencher_resultado(const cancelar_entrada& entrada, const DocumentoEletronico& documento,
                                       const sefaz::requisicao::evento& evento,
                                       const sefaz::resposta::cancelamento& cancelamento,
                                       const sefaz::resposta::evento& retorno, stack& s) {
    const std::string& chave = entrada.chave;
    const std::string cnpj_texto = entrada.cnpj.to_string();
    resultado_cancelar resultado = dados_da_resposta(cancelamento);
    resultado.xml_distribuicao = gerar_xml_distribuicao_evento(evento, retorno, s);
    if (s.has_failed()) {
        clog::pilha("Erro ao obter distribuição do XML de resposta.", s, chave, entrada.cnpj);
        return {};
    }

    if (const auto& chave_resposta = cancelamento.get_chave_acesso()) {
        resultado.chave = chave_para_texto(chave_resposta.value(), s);
        if (s.has_failed()) {
            st::push<st::geral_result_category, 11>(s, std::string("cancelar"), std::string("chave_acesso"));
            clog::erro("Valor da chave acesso do evento é inválido", {{"chave", chave}, {"cnpj", cnpj_texto}});
            return {};
        }
    } else {
        clog::aviso("A receita não enviou a chave de acesso na resposta do evento de cancelamento",
                    {{"chave", chave}, {"cnpj", cnpj_texto}});
    }
    resultado.codigo_numerico_interno = documento.codigoNumericoInterno();
    return resultado;
}

// A duplicate (573) answers a cancellation the authority registered before,
// mostly one this daemon sent and whose answer was lost with the process.
// When the authority's query shows that cancellation, the document is
// cancelled with it as the resolution does (both XMLs, protocol and time)
// and it is answered as the event's own answer. Empty, s untouched, when the
// query fails or shows no cancellation, or one of another note under the
// key: the duplicate is answered as it came.
lumo::core::v0::optional<resultado_cancelar> cancelamento_registrado(const cancelar_entrada& entrada,
                                                                     const Empresa& empresa,
                                                                     const DocumentoEletronico& documento, stack& s) {
    const std::string& chave = entrada.chave;
    stack consulta;
    const auto resposta = consultar_documento_eletronico(empresa, documento, consulta);
    lumo::core::v0::optional<sefaz::distribuicao::evento> registrado;
    if (consulta.has_succedded() && obter_grupo_status_resposta(resposta) == lumo::erp::v0::erfb::nfe::grupo_sucesso)
        registrado = evento_cancelamento(resposta, consulta);
    sefaz::requisicao::evento pedido;
    sefaz::resposta::evento retorno;
    if (registrado) pedido = registrado->get_requisicao(consulta);
    if (registrado && consulta.has_succedded()) retorno = registrado->get_resposta(consulta);
    const auto* cancelamento = registrado && consulta.has_succedded()
                                   ? std::get_if<sefaz::resposta::cancelamento>(&retorno)
                                   : nullptr;
    if (cancelamento == nullptr) {
        if (consulta.has_failed())
            clog::pilha(format("A consulta não mostrou o cancelamento duplicado da nota {0}", chave), consulta, chave,
                        entrada.cnpj);
        return {};
    }

    // A cancellation of another note the authority holds under this key is
    // not this document's.
    std::string digest;
    stack leitura;
    if (!digest_nota_armazenada(documento, digest, leitura)) return {};
    if (protocolo_de_outra_nota(resposta, digest)) {
        clog::aviso(format("A receita guarda outra nota com a chave {0} (digVal {1}); o cancelamento duplicado não é "
                           "guardado",
                           chave, resposta.get_protocolo_nfe().value().get_digest_value()),
                    {{"chave", chave}, {"cnpj", entrada.cnpj.to_string()}});
        return {};
    }

    DocumentoEletronico cancelado = documento;
    resultado_resolver_documento_eletronico resolvido;
    resolver_cancelado(resolvido, resposta, fuso_horario_em_segundos(empresa), cancelado, s);
    if (s.has_failed()) return resultado_cancelar{};
    clog::aviso(format("O cancelamento da nota {0} já estava registrado na receita e foi guardado a partir da "
                       "consulta",
                       chave),
                {{"chave", chave}, {"cnpj", entrada.cnpj.to_string()}});
    return preencher_resultado(entrada, cancelado, pedido, *cancelamento, retorno, s);
}

}  // namespace

bool gravar_cancelado(const DocumentoEletronico& documento, unsigned colunas, TOVRA::Sql::Error& error) {
    namespace registro = TOVRA::App::Entidade::registro;
    DocumentoEletronico cancelado = documento;
    cancelado.setSituacao(situacao_documento::cancelado);
    colunas |= DocumentoEletronico::ColunaSituacao;
    error.clear();
    auto& db = database::tovra_database(error);
    if (error) return false;
    const auto desfazer = [&db] {
        TOVRA::Sql::Error ignorado;
        database::rollback(db, ignorado);
        return false;
    };
    const std::string chave = cancelado.chave().toStdString();
    // A transaction that loses a race for a row (a deadlock, whose victim
    // is rolled back, or a lock wait that timed out) is repeated whole, so
    // that the cancellation is stored with its e-mail; each repeat is
    // logged.
    for (int tentativa = 1;; ++tentativa) {
        if (tentativa > 1) registro::esperar_nova_tentativa(tentativa);
        const auto repetir = [&](const TOVRA::Sql::Error& falha) {
            if (tentativa >= registro::kTentativasCorrida || !registro::corrida_perdida(falha)) return false;
            clog::aviso(format("A gravação do cancelamento da nota {0} perdeu a disputa por uma linha ({1}) e é "
                               "repetida: tentativa {2} de {3}",
                               chave, falha.driverError()->message().toStdString(), tentativa + 1,
                               registro::kTentativasCorrida),
                        {{"chave", chave}});
            return true;
        };
        if (!database::start_transaction(db, error)) {
            desfazer();
            if (repetir(error)) continue;
            return false;
        }
        // The row, locked until the commit, says whether this write is the
        // transition; the key's lock alone would trust every caller's read.
        const auto anterior = DocumentoEletronico::situacaoTravada(db, cancelado.chave(), error);
        if (error || !DocumentoEletronico::atualizarColunas(db, cancelado, colunas, error)) {
            desfazer();
            if (repetir(error)) continue;
            return false;
        }
        const bool transicao = !anterior || anterior.value() != situacao_documento::cancelado;
        TOVRA::Sql::Error falha_email;
        if (transicao && !Email::marcarPendentePorChave(db, cancelado.chave(), falha_email)) {
            desfazer();
            if (repetir(falha_email)) continue;
            // Any other failure of the e-mail's write does not undo the
            // cancellation: the row is written again on its own.
            database::log_sql_error(falha_email);
            clog::aviso(format("O e-mail da nota {0} não voltou a ser pendente após o cancelamento", chave),
                        {{"chave", chave}});
            return DocumentoEletronico::atualizarColunas(db, cancelado, colunas, error);
        }
        if (database::commit(db, error)) return true;
        desfazer();
        if (repetir(error)) continue;
        return false;
    }
}

bool registrar_cancelamento(const DocumentoEletronico& documento, const Empresa& empresa,
                            const sefaz::resposta::cancelamento& cancelamento, TOVRA::Sql::Error& error) {
    return registrar_cancelamento(documento, empresa, dados_da_resposta(cancelamento), error);
}

resultado_cancelar enviar_evento_cancelamento(const cancelar_entrada& entrada, const Empresa& empresa,
                                              const DocumentoEletronico& documento, sefaz::requisicao::evento& evento,
                                              stack& s) {
    const std::string& chave = entrada.chave;
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    const std::string cnpj_texto = cnpj.to_string();

    auto certificado = authenticator::instance().get_certificado(empresa, s);
    if (s.has_failed() || !certificado) return {};

    evento.assinar(certificado->copy_pkcs12(), s);
    if (s.has_failed()) {
        push_falha_assinatura(s, "Cancelar nota");
        clog::pilha("Falha ao assinar documento de requisição", s, chave, cnpj);
        return {};
    }
    sefaz::requisicao::lote_evento lote;
    lote.append(evento);

    lumo::erp::v0::erfb::nfe::servico::evento cliente;
    cliente.set_auth(certificado->copy_pkcs12(), certificado->copy_arquivo_ca());
    cliente.set_versao(to_versao_documento(empresa.versaoDocumento()));
    cliente.set_proxy(get_proxy());
    cliente.set_timeout(obter_timeout(documento.modelo()));

    lumo::xml::v0::document xml_envio;
    xml_envio.append_node(evento.get_xml(), s);
    lumo::core::v0::byte_array envio;
    if (s.has_succedded()) envio = xml_envio.save(s);
    if (s.has_failed()) {
        clog::pilha("Falha ao construir documento de requisição", s, chave, cnpj);
        return {};
    }
    envio = remover_declaracao_xml(envio);

    TOVRA::Sql::Error error;
    // A stored request and its answer belong together: the answer of an
    // earlier attempt goes in the same write, or the resolution would take
    // this request, if its answer is lost, for one the authority answered.
    const TOVRA::App::Entidade::ColunaXml pedido[] = {{"xml_envio_cancelamento", &envio.bytes(), nullptr, true},
                                                      {"xml_resposta_cancelamento", nullptr, nullptr, true},
                                                      {nullptr, nullptr, nullptr, false}};
    if (!salvar_xml(documento, pedido, error)) {
        substituir_por_erro_sql(s, error);
        clog::pilha("Erro ao salvar XML de requisição", s, chave, cnpj);
        return {};
    }

    const auto resposta = cliente.executar(lote, modo_emissao_to_servidor_emissao(empresa.modoEmissao()), s);
    if (s.has_failed()) {
        std::string caminho;
        if (salvar_arquivo_xml("canc" + chave, envio, caminho))
            clog::aviso("Requisição de cancelamento salva em arquivo", {{"filename", caminho}});
        clog::pilha("Erro ao realizar requisição", s, chave, cnpj);
        return {};
    }

    lumo::xml::v0::document xml_resposta;
    xml_resposta.append_node(resposta.get_xml(), s);
    if (s.has_failed()) {
        clog::pilha("Falha ao obter documento de resposta", s, chave, cnpj);
        return {};
    }
    const auto ret_evento = extrair_ret_evento(xml_resposta, s);
    if (s.has_failed()) {
        clog::pilha("Falha ao obter XML de resposta", s, chave, empresa.cnpj());
        return {};
    }
    const TOVRA::App::Entidade::ColunaXml retorno[] = {
        {"xml_resposta_cancelamento", &ret_evento.bytes(), nullptr, true}, {nullptr, nullptr, nullptr, false}};
    if (!ret_evento.empty() && !salvar_xml(documento, retorno, error)) {
        substituir_por_erro_sql(s, error);
        clog::pilha(format("Erro ao salvar XML de resposta: Chave documento {0}", chave), s, chave, cnpj);
        return {};
    }

    resultado_cancelar resultado;
    if (obter_grupo_status_resposta(resposta) != lumo::erp::v0::erfb::nfe::grupo_sucesso) {
        resultado.motivo = resposta.get_motivo();
        resultado.codigo_status = resposta.get_codigo_status();
        st::replace<st::geral_result_category, 13>(s, resultado.codigo_status, resultado.motivo);
        clog::pilha("O serviço foi finalizado com erros.", s, chave, cnpj);
        return resultado;
    }

    const auto& eventos = resposta.get_eventos();
    if (eventos.size() != 1) {
        clog::aviso(format("A lumoerp retornou {0} respostas de evento para a requisição de cancelamento do TOVRA. "
                           "Estas respostas serão ignoradas. Chave utilizada na requisição: {1}",
                           eventos.size(), chave),
                    {{"chave", chave}, {"cnpj", cnpj_texto}});
        s.clear();
        push_erro_interno(s, "Cancelamento", "A lumoerp respondeu mais de um evento para a requisição de apenas um");
        return {};
    }
    const auto* cancelamento = std::get_if<sefaz::resposta::cancelamento>(&eventos.front());
    if (cancelamento == nullptr) {
        constexpr const char* texto = "A lumoerp não disponibizou o cancelamento na resposta do evento";
        s.clear();
        push_erro_interno(s, "Cancelar nota", texto);
        clog::aviso(texto, {});
        clog::pilha("Erro ao verificar documento de resposta.", s, chave, cnpj);
        return {};
    }

    if (cancelamento->get_codigo_status() == duplicidade_evento) {
        if (auto registrado = cancelamento_registrado(entrada, empresa, documento, s)) return registrado.value();
    }
    resultado = preencher_resultado(entrada, documento, evento, *cancelamento, eventos.front(), s);
    if (s.has_failed()) return {};

    if (resultado.protocolo && !registrar_cancelamento(documento, empresa, resultado, error)) {
        substituir_por_erro_sql(s, error);
        clog::pilha("Erro ao persistir documento " + chave, s, chave, cnpj);
        return {};
    }

    if (obter_grupo_status_resposta(*cancelamento) != lumo::erp::v0::erfb::nfe::grupo_sucesso) {
        st::replace<st::geral_result_category, 13>(s, resultado.codigo_status, resultado.motivo);
        clog::pilha("O serviço foi finalizado com erros.", s, chave, cnpj);
    }
    return resultado;
}

}  // namespace tovra::app::servico
