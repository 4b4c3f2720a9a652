// The correction letter: company, document, the signed event in a batch of
// one, the exchange, and then, only for a letter the authority registered
// (135, 136), both XMLs in one write, the document's letter columns and the
// jobs. A refused letter leaves the last accepted one whole; a duplicate
// takes the letter the authority's query shows registered.
#include "app/servico/cartacorrecao.h"

#include <QString>
#include <cstdlib>
#include <variant>
#include <vector>

#include <lumo/core/v0/converter.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/servico.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/xml/v0/document.h>

#include "app/authenticator.h"
#include "app/conversoes.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/entidade/impressao.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/modoemissaotoservidoremissao.h"
#include "app/servico/autorizacao.h"
#include "app/servico/consultardocumentoeletronico.h"
#include "app/servico/status.h"
#include "app/servico/trava.h"
#include "app/variaveisambiente.h"
#include "app/versaodocumento.h"
#include "app/xmldocumento.h"
#include "email/email.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
using TOVRA::App::Entidade::Impressao;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
namespace st = status;

const lumo::log::v0::category& categoria() { return log::categories::servico_cartacorrecao; }

// The authority's answer to an event it registered before.
constexpr std::uint32_t duplicidade_evento = 573;

// An error record with the company and, when known, the key.
void log_erro(const std::string& mensagem, const tovra::core::cnpj& cnpj, const std::string& chave = {}) {
    log::logger record;
    log::error(record, categoria(), "{0}", mensagem) << log::argument("cnpj", cnpj.to_string());
    if (!chave.empty()) record << log::argument("chave", chave);
    record << lumo::log::v0::flush;
}

void log_pilha(const std::string& mensagem, const stack& s, const std::string& chave, const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(categoria(), mensagem, s, chave, cnpj);
}

void log_critico(const char* mensagem) {
    log::logger record;
    log::detail::make(record, categoria(), lumo::log::v0::level::critical, "{0}", std::string(mensagem));
    record << lumo::log::v0::flush;
}

// An element as stored: its own document saved as text, without declaration.
// Empty with the XML library's items on s on failure; falha_documento or
// falha_texto (with the key) is logged.
lumo::core::v0::byte_array texto_xml(const lumo::xml::v0::element& elemento, const char* falha_documento,
                                     const char* falha_texto, const std::string& chave, const tovra::core::cnpj& cnpj,
                                     stack& s) {
    lumo::xml::v0::document documento;
    documento.append_node(elemento, s);
    if (s.has_failed()) {
        log_erro(format(falha_documento, chave), cnpj, chave);
        return {};
    }
    const auto bytes = documento.save(s);
    if (s.has_failed()) {
        log_erro(format(falha_texto, chave), cnpj, chave);
        return {};
    }
    return remover_declaracao_xml(bytes);
}

// The signed event of the letter; s failed (and logged) when it cannot be built.
sefaz::requisicao::evento montar_evento(const carta_correcao_entrada& entrada, const Empresa& empresa, stack& s) {
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    lumo::erp::v0::erfb::chave_acesso chave;
    if (!conversao_aceita(lumo::core::v0::make_value(chave, entrada.chave), s)) {
        st::push<st::geral_result_category, 11>(s, std::string("carta_correção"), std::string("chave_acesso"));
        log_erro(format("Chave acesso {0} da empresa {1} está inválida.", entrada.chave, cnpj.to_string()), cnpj,
                 entrada.chave);
        return {};
    }
    const auto correcao = sefaz::requisicao::carta_correcao::from_data(entrada.correcao, s);
    if (s.has_failed()) {
        log_pilha("Falha ao construir XML de carta de correção", s, entrada.chave, cnpj);
        return {};
    }
    const auto agora = lumo::core::v0::datetime::now().to_offset(fuso_horario_em_segundos(empresa));
    auto evento = sefaz::requisicao::evento::from_data(correcao, chave, empresa.ambiente(), agora,
                                                       static_cast<std::uint32_t>(entrada.sequencia), s);
    if (s.has_failed()) {
        log_pilha("Falha ao construir XML de evento", s, entrada.chave, cnpj);
        return {};
    }
    auto certificado = authenticator::instance().get_certificado(empresa, s);
    if (s.has_failed() || !certificado) return {};
    evento.assinar(certificado->copy_pkcs12(), s);
    if (s.has_failed()) {
        push_falha_assinatura(s, "carta-correção");
        log_pilha("Falha ao assinar XML de evento", s, entrada.chave, cnpj);
        return {};
    }
    return evento;
}

// The correction-letter answer of the batch with the greatest protocol
// number (the first of equals; one without a number gives way to the next).
// Empty when the batch holds none.
const sefaz::resposta::carta_correcao* escolher_resposta(const sefaz::resposta::lote_evento& lote) {
    const sefaz::resposta::carta_correcao* escolhida = nullptr;
    for (const auto& evento : lote.get_eventos()) {
        if (evento.valueless_by_exception()) {
            log_critico("[lumo::core::visit]: Valueless variant found");
            std::abort();
        }
        if (std::holds_alternative<sefaz::resposta::cancelamento>(evento)) {
            log_critico("Tipo de resposta difere do esperado(cancelamento)");
            continue;
        }
        if (std::holds_alternative<sefaz::resposta::epec_nfe>(evento)) {
            log_critico("Tipo de resposta difere do esperado(epec_nfe)");
            continue;
        }
        const auto& carta = std::get<sefaz::resposta::carta_correcao>(evento);
        if (escolhida == nullptr || !escolhida->get_numero_protocolo() ||
            (carta.get_numero_protocolo() &&
             carta.get_numero_protocolo().value() > escolhida->get_numero_protocolo().value()))
            escolhida = &carta;
    }
    return escolhida;
}

// Only a registered letter is recorded: 135 (linked to the document) and
// 136 (registered, not linked).
bool registrada(const sefaz::resposta::carta_correcao& resposta) {
    const std::uint32_t codigo = resposta.get_codigo_status();
    return (codigo == 135 || codigo == 136) &&
           lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) == lumo::erp::v0::erfb::nfe::grupo_sucesso;
}

// Records the accepted letter: both XMLs in one write, then the document's
// letter columns and, with trabalhos, the print job (when asked) and the
// e-mail job, in one transaction. A failure replaces s by the SQL item and
// is logged; the XMLs stay (a later letter overwrites them), the
// transaction's writes do not.
void registrar_carta(const carta_correcao_entrada& entrada, const Empresa& empresa, DocumentoEletronico documento,
                     const lumo::core::v0::byte_array& envio, const sefaz::resposta::carta_correcao& resposta,
                     bool trabalhos, stack& s) {
    const std::string& chave = entrada.chave;
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    const auto resposta_xml = texto_xml(resposta.get_xml(), "Falha ao obter documento de resposta da nota {0}",
                                        "Falha ao salvar XML de resposta da nota {0}", chave, cnpj, s);
    if (s.has_failed()) return;

    TOVRA::Sql::Error error;
    auto falha_sql = [&](const std::string& mensagem) {
        substituir_por_erro_sql(s, error);
        log_pilha(format(mensagem.c_str(), chave), s, chave, cnpj);
    };
    auto& xml_db = database::xml_database(error);
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {
            {"xml_envio_cartacorrecao", &envio.bytes(), nullptr, true},
            {"xml_resposta_cartacorrecao", &resposta_xml.bytes(), nullptr, true},
            {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::salvarXml(xml_db, documento, colunas, error);
    }
    if (error) return falha_sql("Erro ao salvar o XML de resposta da nota {0} no servidor");

    documento.setDataAutorizacaoCartaCorrecao(to_qdatetime_empresa(resposta.get_data_registro_evento(), empresa));
    if (resposta.get_numero_protocolo()) documento.setProtocoloCartaCorrecao(resposta.get_numero_protocolo());
    // The letter and its jobs in one transaction: stored together or not
    // at all, so that the letter asked again, when it is not stored, is
    // stored with its jobs, and one stored never lacks them. The document's
    // row first, then the e-mail, then the print job (the order every
    // writer of both queues keeps); the document's row, held from the
    // first write, keeps every other writer of the key's print jobs out
    // until the commit (Impressao::registrar). What it stores is what the
    // authority registered: run again, whole, when it loses a race.
    const QString chave_q = QString::fromStdString(chave);
    const char* falha = "Erro ao persistir documento {0} no servidor.";
    auto& db = database::tovra_database(error);
    const auto gravar = [&] {
        falha = "Erro ao persistir documento {0} no servidor.";
        if (!DocumentoEletronico::atualizarCartaCorrecao(db, documento, error) || !trabalhos) return !error;
        Email email;
        email.setIdEmpresa(empresa.id());
        email.setDestinatario(QString::fromStdString(entrada.email));
        email.setChave(chave_q);
        email.setEnviado(false);
        email.setAnexoDanfe(true);
        email.setPrioridade(10);
        email.setTipoDocumento(Email::CartaCorrecao);
        falha = "Erro ao persistir e-mail da nota {0} no servidor.";
        if (!Email::inserir(db, email, error)) return false;
        if (entrada.imprimir) {
            auto preencher = [&](Impressao& job) {
                job.setIdEmpresa(empresa.id());
                job.setChave(chave_q);
                job.setEnviou(false);
                job.setPrioridade(10);
                job.setTipoDocumento(Impressao::CartaCorrecao);
                job.setCopias(1);
                if (entrada.impressora) job.setImpressora(QString::fromStdString(entrada.impressora.value()));
            };
            Impressao::Etapa etapa = Impressao::Etapa::consulta;
            falha = "Erro ao persistir impressão da nota {0} no servidor.";
            if (!Impressao::registrar(db, chave_q, Impressao::CartaCorrecao, preencher, etapa, error)) return false;
        }
        falha = "Erro ao persistir documento {0} no servidor.";
        return true;
    };
    if (!error)
        repetir_escrita(categoria(),
                        "A gravação da carta de correção da nota {0} perdeu a disputa por uma linha ({1}) e é "
                        "repetida: tentativa {2} de {3}",
                        chave, error, [&] { return database::em_transacao(db, error, gravar); });
    if (error) return falha_sql(falha);
}

// A letter the authority's query shows registered, with its request.
struct carta_consultada {
    sefaz::requisicao::evento pedido;
    sefaz::resposta::carta_correcao resposta;
};

// The registered letter of the sequence in a query answer; none when the
// answer holds none, or holds a registered letter of a greater sequence,
// which replaces it.
lumo::core::v0::optional<carta_consultada> carta_da_sequencia(const sefaz::resposta::consulta& consulta,
                                                              std::uint32_t sequencia, stack& s) {
    lumo::core::v0::optional<carta_consultada> achada;
    for (const auto& evento : consulta.get_eventos()) {
        const auto pedido = evento.get_requisicao(s);
        if (s.has_failed()) return {};
        if (!std::holds_alternative<sefaz::requisicao::carta_correcao>(pedido.get_informacoes_evento())) continue;
        const auto retorno = evento.get_resposta(s);
        if (s.has_failed()) return {};
        const auto* carta = std::get_if<sefaz::resposta::carta_correcao>(&retorno);
        if (carta == nullptr || !registrada(*carta)) continue;
        if (pedido.get_sequencia() > sequencia) return {};
        if (pedido.get_sequencia() == sequencia) achada = carta_consultada{pedido, *carta};
    }
    return achada;
}

// Whether the stored document holds the letter of that protocol already
// (read again: another letter of the key may have been stored meanwhile).
bool carta_guardada(const DocumentoEletronico& documento, const sefaz::resposta::carta_correcao& carta,
                    TOVRA::Sql::Error& error) {
    auto& db = database::tovra_database(error);
    if (error) return false;
    const auto atual = DocumentoEletronico::carregar(db, documento.chave(), error);
    return !error && atual && carta.get_numero_protocolo() &&
           atual->protocoloCartaCorrecao() == carta.get_numero_protocolo();
}

// A duplicate (573) answers a sequence the authority registered before,
// mostly a letter this daemon sent whose answer was lost with the process.
// When the authority's query shows the letter of that sequence, the document
// records it unless it holds it already. It is answered as accepted when its
// text is the one asked now (with the jobs of an accepted letter when
// recorded now); with another text, the duplicate is answered. True when
// resultado and s hold the answer (also a failure to record); false, s
// untouched, leaves the duplicate to be answered as it came.
bool carta_registrada(const carta_correcao_entrada& entrada, const Empresa& empresa,
                      const DocumentoEletronico& documento, resultado_carta_correcao& resultado, stack& s) {
    const std::string& chave = entrada.chave;
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    stack consulta;
    const auto resposta = consultar_documento_eletronico(empresa, documento, consulta);
    lumo::core::v0::optional<carta_consultada> carta;
    if (consulta.has_succedded() &&
        lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) == lumo::erp::v0::erfb::nfe::grupo_sucesso)
        carta = carta_da_sequencia(resposta, entrada.sequencia, consulta);
    if (!carta) {
        if (consulta.has_failed())
            log_pilha(format("A consulta não mostrou a carta de correção duplicada da nota {0}", chave), consulta,
                      chave, cnpj);
        return false;
    }
    const auto& pedido = std::get<sefaz::requisicao::carta_correcao>(carta->pedido.get_informacoes_evento());
    const bool mesmo_texto = pedido.get_correcao() == entrada.correcao;

    TOVRA::Sql::Error error;
    const bool guardada = carta_guardada(documento, carta->resposta, error);
    if (error) {
        substituir_por_erro_sql(s, error);
        log_pilha(format("Erro ao carregar documento {0}", chave), s, chave, cnpj);
        resultado = {};
        return true;
    }
    if (!guardada) {
        const auto envio = texto_xml(carta->pedido.get_xml(), "Falha ao obter documento de requisição da nota {0}",
                                     "Falha ao salvar XML de requisição da nota {0}", chave, cnpj, s);
        if (s.has_succedded()) registrar_carta(entrada, empresa, documento, envio, carta->resposta, mesmo_texto, s);
        if (s.has_failed()) {
            resultado = {};
            return true;
        }
        log::logger record;
        log::warning(record, categoria(),
                     "A carta de correção {0} da nota {1} já estava registrada na receita e foi guardada a partir "
                     "da consulta",
                     static_cast<unsigned>(entrada.sequencia), chave)
            << log::argument("chave", chave) << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
    }
    if (!mesmo_texto) return false;
    resultado.motivo = carta->resposta.get_motivo();
    resultado.codigo_status = carta->resposta.get_codigo_status();
    resultado.protocolo = carta->resposta.get_numero_protocolo();
    return true;
}

// From the certificate to the recorded letter, with the document loaded and
// the key's lock held.
resultado_carta_correcao enviar_carta(const carta_correcao_entrada& entrada, const Empresa& empresa,
                                      const DocumentoEletronico& documento, stack& s) {
    const std::string& chave = entrada.chave;
    const tovra::core::cnpj& cnpj = entrada.cnpj;
    auto certificado = authenticator::instance().get_certificado(empresa, s);
    if (s.has_failed() || !certificado) return {};

    lumo::erp::v0::erfb::nfe::servico::evento cliente;
    cliente.set_auth(certificado->copy_pkcs12(), certificado->copy_arquivo_ca());
    cliente.set_proxy(get_proxy());
    cliente.set_versao(to_versao_documento(empresa.versaoDocumento()));
    cliente.set_timeout(obter_timeout(documento.modelo()));
    sefaz::requisicao::lote_evento lote;

    const auto evento = montar_evento(entrada, empresa, s);
    if (s.has_failed()) return {};
    lote.append(evento);
    const auto envio = texto_xml(evento.get_xml(), "Falha ao obter documento de requisição da nota {0}",
                                 "Falha ao salvar XML de requisição da nota {0}", chave, cnpj, s);
    if (s.has_failed()) return {};

    const auto resposta = cliente.executar(lote, modo_emissao_to_servidor_emissao(empresa.modoEmissao()), s);
    if (s.has_failed()) {
        log_pilha(format("Não foi possível obter resposta: {0}", s.get_message()), s, chave, cnpj);
        return {};
    }

    resultado_carta_correcao resultado;
    if (lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) != lumo::erp::v0::erfb::nfe::grupo_sucesso) {
        resultado.motivo = resposta.get_motivo();
        resultado.codigo_status = resposta.get_codigo_status();
        resultado.protocolo = std::uint64_t{0};
        st::replace<st::geral_result_category, 13>(s, resultado.codigo_status, resultado.motivo);
        log_pilha("Não foi possível vincular a carta de correção", s, chave, cnpj);
        return resultado;
    }

    const auto* escolhida = escolher_resposta(resposta);
    if (escolhida == nullptr) {
        s.clear();
        push_erro_interno(s, "carta-correção", "Não foi possível identificar a resposta da lumoerp");
        log_pilha("Erro ao obter lista de correções", s, chave, cnpj);
        return {};
    }
    resultado.motivo = escolhida->get_motivo();
    resultado.codigo_status = escolhida->get_codigo_status();
    resultado.protocolo = escolhida->get_numero_protocolo();
    if (!registrada(*escolhida)) {
        if (resultado.codigo_status == duplicidade_evento &&
            carta_registrada(entrada, empresa, documento, resultado, s))
            return resultado;
        st::replace<st::geral_result_category, 13>(s, resultado.codigo_status, resultado.motivo);
        log_pilha("Não foi possível vincular a carta de correção", s, chave, cnpj);
        return resultado;
    }

    registrar_carta(entrada, empresa, documento, envio, *escolhida, true, s);
    if (s.has_failed()) return {};
    return resultado;
}

}  // namespace

resultado_carta_correcao carta_correcao(const carta_correcao_entrada& entrada, stack& s) {
    s.clear();
    const std::string& chave = entrada.chave;
    const tovra::core::cnpj& cnpj = entrada.cnpj;

    const auto empresa = carregar_empresa_servico(
        cnpj,
        {"Erro ao carregar empresa {0}", "A empresa {0} não possuí cadastro no servidor.",
         "A empresa {0} está com fuso horário inválido."},
        {[&](const std::string& texto, const stack& p) { log_pilha(texto, p, "", cnpj); },
         [&](const std::string& texto) { log_erro(texto, cnpj); }},
        s);
    if (!empresa) return {};
    const auto documento = carregar_documento_servico(
        chave, {"Erro ao carregar documento {0}", "O documento {0} não existe no servidor."},
        {[&](const std::string& texto, const stack& p) { log_pilha(texto, p, chave, cnpj); },
         [&](const std::string& texto) { log_erro(texto, cnpj, chave); }},
        s);
    if (!documento) return {};

    // One letter of a key at a time, from its building to its jobs: the
    // letter stored is the last one the authority registered.
    TOVRA::Sql::Error error;
    auto& db_trava = database::tovra_database(error);
    trava_nomeada trava(db_trava, QStringLiteral("tovra.cartacorrecao.") + documento->chave());
    const bool travada = !error && trava.obter(error);
    if (!travada) {
        if (error) {
            substituir_por_erro_sql(s, error);
        } else {
            s.clear();
            push_erro_interno(s, "carta-correção",
                              "Outra carta de correção deste documento ocupou a chave durante "
                              "toda a espera");
        }
        log_pilha(format("Erro ao aguardar outra carta de correção do documento {0}", chave), s, chave, cnpj);
        return {};
    }

    auto resultado = enviar_carta(entrada, empresa.value(), documento.value(), s);
    if (s.has_failed()) return resultado;
    log::logger record;
    log::information(record, categoria(), "Serviço finalizado com sucesso: {0}: {1} - {2}", chave,
                     resultado.codigo_status, resultado.motivo)
        << log::argument("chave", chave) << log::argument("cnpj", cnpj.to_string()) << lumo::log::v0::flush;
    return resultado;
}

}  // namespace tovra::app::servico
