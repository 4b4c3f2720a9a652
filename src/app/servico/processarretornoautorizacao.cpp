// The authority's answer to a batch: the document's protocol stored as the
// response XML, its new situation (authorized, denied, rejected), the
// distribution XML of an authorized document, standby when the service is
// paused, and the request kept on disk when the batch itself was refused for
// its form (schema, signature).
#include "app/servico/autorizacao.h"

#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/xml/v0/document.h>

#include "app/conversoes.h"
#include "app/database.h"
#include "app/gerenciadorstandby.h"
#include "app/servico/autorizacaolog.h"
#include "app/servico/resolver.h"
#include "app/servico/status.h"
#include "app/xmldocumento.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
namespace nfe = lumo::erp::v0::erfb::nfe;
namespace alog = autorizacao_log;
namespace st = status;

constexpr std::int64_t duracao_standby_ms = 600000;
constexpr std::uint32_t duplicidade = 204;

bool guarda_requisicao(std::uint32_t status) { return status == 225 || status == 297 || status == 215; }
bool denegado(std::uint32_t status) { return status == 110 || status == 301 || status == 302 || status == 303; }

// The signed request as "envi-aut<key>.xml" in the XML directory.
void gravar_requisicao(const sefaz::requisicao::documento_fiscal& requisicao, const std::string& chave) {
    log::write(alog::categoria(), lumo::log::v0::level::information, "{0}: Xml de requisicao foi gravado", chave);
    std::string caminho;
    if (salvar_arquivo_xml("envi-aut" + chave, requisicao.get_xml(), caminho)) {
        log::logger record;
        log::warning(record, alog::categoria(), "O xml de envio para a receita foi salvo.")
            << log::argument("filename", caminho) << lumo::log::v0::flush;
    }
}

// The element as a stored text: in a document of its own, saved, without
// the declaration. Empty with the stack failed when it cannot be.
lumo::core::v0::byte_array texto_armazenado(const lumo::xml::v0::element& elemento, stack& s, bool& anexado) {
    lumo::xml::v0::document documento;
    documento.append_node(elemento, s);
    anexado = s.has_succedded();
    if (!anexado) return {};
    const auto bytes = documento.save(s);
    if (s.has_failed()) return {};
    return remover_declaracao_xml(bytes);
}

// The nfeProc of the authorized document; empty with the stack failed (and
// logged) when it cannot be built.
lumo::core::v0::byte_array montar_distribuicao(const sefaz::requisicao::documento_fiscal& requisicao,
                                               const sefaz::resposta::protocolo_nfe& protocolo,
                                               const std::string& chave, stack& s) {
    const auto distribuicao = sefaz::distribuicao::autorizacao::from_data(requisicao, protocolo, s);
    const char* falha = nullptr;
    const char* mensagem = "Não foi possível montar a distribuição";
    lumo::core::v0::byte_array bytes;
    if (s.has_failed()) {
        falha = "Não foi possível montar a distribuição";
    } else {
        bool anexado = false;
        bytes = texto_armazenado(distribuicao.get_xml(), s, anexado);
        if (!anexado) {
            falha = "Não foi possível montar o XML de distribuição";
        } else if (s.has_failed()) {
            falha = mensagem = "Não foi possível salvar o XML de distribuição";
        }
    }
    if (!falha) return bytes;
    push_erro_interno(s, "Autorização", falha);
    alog::pilha(mensagem, s, chave, tovra::core::cnpj());
    return {};
}

// The send was refused as a duplicate (204): the authority holds the key
// from an earlier send whose answer was lost. What it holds is asked and
// recorded as the resolution records it, and answered as the authority's
// verdict; the document is never stored rejected for it. An answer without
// the protocol leaves the document as it stands, and the result carries
// its stored situation. False in `outra_nota`, with nothing recorded, when
// the authority holds another note (another digest) under the key: the
// duplicate then refuses this note.
resultado_autorizacao resolver_duplicidade_autorizacao(DocumentoEletronico& documento, const Empresa& empresa,
                                                       const sefaz::requisicao::documento_fiscal& requisicao,
                                                       bool& outra_nota, stack& s) {
    const std::string chave = documento.chave().toStdString();
    log::logger record;
    log::warning(record, alog::categoria(), "Documento {0} recusado por duplicidade; consultando a receita", chave)
        << log::argument("chave", chave) << log::argument("cnpj", empresa.cnpj().to_string()) << lumo::log::v0::flush;
    // Without the digest the note the authority holds cannot be told from
    // this one: nothing is asked nor recorded, and the document stays open
    // for a resolution.
    const std::string digest = requisicao.calcular_digest_value(s);
    if (s.has_failed()) {
        push_erro_interno(s, "Autorização", "Não foi possível calcular o DigestValue do documento");
        alog::pilha(format("Falha ao conferir o documento {0} recusado por duplicidade", chave), s, chave,
                    empresa.cnpj());
        return {};
    }
    resultado_resolver_documento_eletronico r;
    sefaz::resposta::consulta consulta;
    outra_nota = !resolver_duplicidade(r, empresa, documento, digest, consulta, s);
    if (outra_nota) {
        log::logger aviso;
        log::warning(aviso, alog::categoria(),
                     "A receita guarda outra nota com a chave {0} (digVal {1}); a duplicidade recusa o documento",
                     chave, consulta.get_protocolo_nfe().value().get_digest_value())
            << log::argument("chave", chave) << log::argument("cnpj", empresa.cnpj().to_string())
            << lumo::log::v0::flush;
        return {};
    }
    if (s.has_failed()) {
        alog::pilha(format("Falha ao consultar o documento {0} recusado por duplicidade", chave), s, chave,
                    empresa.cnpj());
        return {};
    }
    resultado_autorizacao resultado;
    resultado.motivo = r.motivo;
    resultado.codigo_status = r.codigo_status;
    resultado.situacao = static_cast<std::uint32_t>(r.situacao);
    resultado.chave = r.chave;
    resultado.codigo_numerico = r.codigo_numerico_interno;
    resultado.data_recebimento = r.data;
    resultado.protocolo = r.protocolo;
    const auto& protocolo = consulta.get_protocolo_nfe();
    if (r.situacao == situacao_documento::autorizado && protocolo)
        resultado.xml_distribuicao = montar_distribuicao(requisicao, protocolo.value(), chave, s);
    return resultado;
}

}  // namespace

const sefaz::resposta::protocolo_nfe* chave_protocolo_confere(const DocumentoEletronico& documento,
                                                              const sefaz::resposta::lote_autorizacao& resposta,
                                                              stack& s) {
    const std::string chave = documento.chave().toStdString();
    for (const auto& protocolo : resposta.get_protocolos()) {
        const std::size_t antes = s.size();
        const std::string texto = chave_para_texto(protocolo.get_chave_acesso(), s);
        if (s.size() > antes) {
            st::push<st::geral_result_category, 11>(s, std::string("autorização"), std::string("chave_acesso"));
            log::logger record;
            log::error(record, alog::categoria(), "Campo chave acesso possuí valor inválido.")
                << log::argument("chave", chave) << lumo::log::v0::flush;
            continue;
        }
        if (texto == chave) return &protocolo;
    }
    return nullptr;
}

resultado_autorizacao processar_retorno_autorizacao(DocumentoEletronico& documento, const Empresa& empresa,
                                                    const sefaz::requisicao::documento_fiscal& requisicao,
                                                    const sefaz::resposta::lote_autorizacao& resposta,
                                                    std::uint32_t situacao_anterior, stack& s) {
    const std::string chave = documento.chave().toStdString();
    const tovra::core::cnpj cnpj = empresa.cnpj();
    if (guarda_requisicao(resposta.get_codigo_status())) gravar_requisicao(requisicao, chave);

    const int grupo_lote = nfe::obter_grupo_status_resposta(resposta);
    resultado_autorizacao resultado;
    if (resposta.get_protocolos().empty()) {
        resultado = resultado_autorizacao(resposta, situacao_anterior);
    } else {
        const auto* protocolo = chave_protocolo_confere(documento, resposta, s);
        if (s.has_failed()) return {};
        if (!protocolo) {
            st::replace<st::autorizacao_result_category, 6>(s);
            for (const auto& p : resposta.get_protocolos())
                alog::pilha(format("A receita respondeu um protocolo para uma chave diferente: {0}.",
                                   p.get_chave_acesso().to_string()),
                            s, chave, cnpj);
            return {};
        }

        if (grupo_lote == nfe::grupo_sucesso && protocolo->get_codigo_status() == duplicidade) {
            bool outra_nota = false;
            auto resolvido = resolver_duplicidade_autorizacao(documento, empresa, requisicao, outra_nota, s);
            if (!outra_nota) return resolvido;
        }

        bool anexado = false;
        const auto resposta_xml = texto_armazenado(protocolo->get_xml(), s, anexado);
        if (s.has_failed()) {
            alog::erro("Falha ao construir XML de resposta.", chave, cnpj);
            return {};
        }
        TOVRA::Sql::Error error;
        auto& xml_db = database::xml_database(error);
        if (!error) {
            const TOVRA::App::Entidade::ColunaXml colunas[] = {
                {"xml_resposta_autorizacao", &resposta_xml.bytes(), nullptr, true}, {nullptr, nullptr, nullptr, false}};
            DocumentoEletronico::salvarXml(xml_db, documento, colunas, error);
        }
        if (error) {
            substituir_por_erro_sql(s, error);
            alog::pilha("Falha ao salvar XML no servidor.", s, chave, cnpj);
            return {};
        }

        if (grupo_lote != nfe::grupo_sucesso) {
            resultado = resultado_autorizacao(resposta, situacao_anterior);
        } else {
            resultado.motivo = protocolo->get_motivo();
            resultado.codigo_status = protocolo->get_codigo_status();
            const bool autorizado = nfe::obter_grupo_status_resposta(*protocolo) == nfe::grupo_sucesso;
            if (autorizado || denegado(protocolo->get_codigo_status())) {
                resultado.chave = chave;
                resultado.protocolo = protocolo->get_numero_protocolo();
                resultado.codigo_numerico = documento.codigoNumericoInterno();
                resultado.data_recebimento = protocolo->get_data_recebimento();
                resultado.situacao = static_cast<std::uint32_t>(autorizado ? situacao_documento::autorizado
                                                                           : situacao_documento::denegado);
                // The document stays authorized when its distribution XML
                // cannot be built: the authority holds it so, and its
                // response XML is stored. The result goes back filled,
                // without that XML, with the failed stack.
                if (autorizado) resultado.xml_distribuicao = montar_distribuicao(requisicao, *protocolo, chave, s);
            } else {
                resultado.situacao = static_cast<std::uint32_t>(situacao_documento::rejeitado);
            }
        }
    }

    if (grupo_lote == nfe::grupo_servico_paralisado) {
        stack proprio;
        gerenciador_standby::instance().habilitar_standby(empresa, servico_receita::autorizacao, duracao_standby_ms,
                                                          proprio);
    }

    documento.setMotivo(QString::fromStdString(resultado.motivo));
    documento.setSituacao(static_cast<situacao_documento>(resultado.situacao));
    // The authority's time is stored on the company's clock.
    documento.setDataAutorizacao(resultado.data_recebimento ? lumo::core::v0::optional<QDateTime>(to_qdatetime_empresa(
                                                                  resultado.data_recebimento.value(), empresa))
                                                            : lumo::core::v0::optional<QDateTime>());
    documento.setProtocoloAutorizacao(resultado.protocolo);
    // Only what the answer decides: a correction letter recorded meanwhile
    // (it takes no lock of the key) keeps its time and protocol.
    TOVRA::Sql::Error error;
    if (!atualizar_documento(documento,
                             DocumentoEletronico::ColunaMotivo | DocumentoEletronico::ColunaSituacao |
                                 DocumentoEletronico::ColunaDataAutorizacao |
                                 DocumentoEletronico::ColunaProtocoloAutorizacao,
                             error)) {
        substituir_por_erro_sql(s, error);
        alog::pilha(format("Falha ao persistir documento {0}", chave), s, chave, cnpj);
        return {};
    }

    if (grupo_lote == nfe::grupo_sucesso) return resultado;
    st::push<st::geral_result_category, 13>(s, resposta.get_codigo_status(), resposta.get_motivo());
    alog::pilha(format("Falha ao autorizar nota {0}: {1}", chave, resposta.get_motivo()), s, chave, cnpj);
    return resultado;
}

}  // namespace tovra::app::servico
