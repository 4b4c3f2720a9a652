// Request 21: documents, cancellation events and number voids that the tax
// authority processed elsewhere, stored in both databases as if this daemon
// had sent them.
//
// A request gets exactly one reply: the first failure's, or status 0. After
// a failed document the voids are still imported; a void failure that
// follows is logged, not answered.

#include <optional>
#include <utility>

#include <tovra/network/brisel/message.h>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>
#include <lumo/xml/v0/document.h>

#include "app/brisel/processos.h"
#include "app/brisel/respostas.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/entidade/inutilizacao.h"
#include "app/log.h"
#include "app/status.h"
#include "app/xml.h"
#include "briselprocesso/briselprocesso.h"

namespace TOVRA::App::Brisel {

namespace {

namespace data = TOVRA::Network::Brisel::data;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
namespace log = tovra::app::log;
using lumo::core::v0::byte_array;
using lumo::core::v0::result::stack;
using lumo::log::v0::level;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
using TOVRA::App::Entidade::Inutilizacao;
using tovra::app::situacao_documento;
const auto& cat = log::categories::brisel_processo_importaxml;

// The reply of a failed item.
struct Falha {
    std::int32_t status;
    QString texto;
    bool encerra = false;  // nothing after it is imported, not even the voids
};
using Resultado = std::optional<Falha>;

QString q(const std::string& s) { return QString::fromStdString(s); }

byte_array bytesDe(const std::vector<std::uint8_t>& v) { return byte_array(v.data(), v.size()); }

// Refuses XML that the strict parser does not take (malformed, DOCTYPE,
// entities) before Qt reads it.
bool xmlAceito(const std::vector<std::uint8_t>& xml, stack& s) {
    lumo::xml::v0::document::load(bytesDe(xml), s);
    return !s.has_failed();
}

QDateTime dataIso(const QString& texto) { return QDateTime::fromString(texto, Qt::ISODate); }

std::uint64_t numero(const QString& texto) {
    bool ok = false;
    const std::uint64_t n = texto.toULongLong(&ok, 10);
    return ok ? n : 0;
}

void logComChave(const std::string& texto, const QString& chave, const std::string& cnpj) {
    log::logger record;
    log::error(record, cat, "{0}", texto) << log::argument("chave", chave) << log::argument("cnpj", cnpj)
                                          << lumo::log::v0::flush;
}

// Fills the document from the imported record and saves it with its XMLs.
Resultado persistirDocumento(const data::DocumentoEletronicoImportado& importado, DocumentoEletronico& documento,
                             bool existente) {
    const QString& chave = importado.chave;
    const std::string cnpj = importado.cnpj.to_string();
    const auto recusar = [&](const QString& texto) {
        logComChave(texto.toStdString(), chave, cnpj);
        return Falha{1, texto};
    };

    const QByteArray xml(reinterpret_cast<const char*>(importado.xml.data()), int(importado.xml.size()));
    const QByteArray xmlCancelamento(reinterpret_cast<const char*>(importado.xmlCancelamento.data()),
                                     int(importado.xmlCancelamento.size()));
    stack s;
    if (!xmlAceito(importado.xml, s) || (!xmlCancelamento.isEmpty() && !xmlAceito(importado.xmlCancelamento, s))) {
        log::log_result_stack_with_context(cat, "XML da nota recusado", s, chave.toStdString(), importado.cnpj);
        return Falha{1, QString::fromUtf8("O XML da nota ") + chave + QString::fromUtf8(" não é válido: ") +
                            QString::fromUtf8(s.get_message())};
    }
    QByteArray nfe = tovra::app::xml::extrair_elementos(xml, QStringLiteral("NFe"));
    QByteArray protNFe = tovra::app::xml::extrair_elementos(xml, QStringLiteral("protNFe"));
    if (nfe.isEmpty() || protNFe.isEmpty())
        return recusar(QString::fromUtf8("A nota ") + chave + QString::fromUtf8(" não possui os elementos NFe e protNFe"));
    QByteArray evento, retEvento;
    if (!xmlCancelamento.isEmpty()) {
        evento = tovra::app::xml::extrair_elementos(xmlCancelamento, QStringLiteral("evento"));
        retEvento = tovra::app::xml::extrair_elementos(xmlCancelamento, QStringLiteral("retEvento"));
        if (evento.isEmpty() || retEvento.isEmpty())
            return recusar(QString::fromUtf8("O cancelamento da nota ") + chave +
                           QString::fromUtf8(" não possui os elementos evento e retEvento"));
    }

    documento.setDataEmissao(QDateTime(importado.dataEmissao, importado.horaEmissao));
    const QDateTime autorizacao = dataIso(tovra::app::xml::texto_elemento(xml, QStringLiteral("dhRecbto")));
    if (autorizacao.isValid()) documento.setDataAutorizacao(autorizacao);
    documento.setProtocoloAutorizacao(numero(tovra::app::xml::texto_elemento(xml, QStringLiteral("nProt"))));

    // A document the authority holds cancelled stays cancelled, with its
    // cancellation data, when no event comes with it.
    const bool manterCancelamento =
        existente && xmlCancelamento.isEmpty() && documento.situacao() == situacao_documento::cancelado;
    if (!manterCancelamento) documento.setMotivo(tovra::app::xml::texto_elemento(xml, QStringLiteral("xMotivo")));
    if (xmlCancelamento.isEmpty()) {
        if (!manterCancelamento)
            documento.setSituacao(importado.denegada ? situacao_documento::denegado : situacao_documento::autorizado);
    } else {
        documento.setSituacao(situacao_documento::cancelado);
        const QDateTime cancelamento =
            dataIso(tovra::app::xml::texto_elemento(xmlCancelamento, QStringLiteral("dhRegEvento")));
        if (cancelamento.isValid()) documento.setDataCancelamento(cancelamento);
        documento.setProtocoloCancelamento(
            numero(tovra::app::xml::texto_elemento(xmlCancelamento, QStringLiteral("nProt"))));
        documento.setMotivo(tovra::app::xml::texto_elemento(xmlCancelamento, QStringLiteral("xMotivo")));
    }

    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    bool gravado = false;
    if (!error) {
        auto& xml_db = tovra::app::database::xml_database(error);
        if (!error)
            gravado = DocumentoEletronico::persistirComXml(db, documento, xml_db, nfe, protNFe, evento, retEvento, error);
    }
    if (gravado) return std::nullopt;
    if (error) tovra::app::database::log_sql_error(error);
    logComChave(tovra::app::format("Falha ao persistir a nota {0} da empresa {1}", chave.toStdString(), cnpj), chave, cnpj);
    return Falha{1, QString::fromUtf8("Error ao persistir a nota ") + chave + QString::fromUtf8(" da empresa ") + q(cnpj) +
                        QStringLiteral(" .")};
}

Resultado importarDocumento(const data::DocumentoEletronicoImportado& importado) {
    const std::string cnpj = importado.cnpj.to_string();
    auto empresa = carregarEmpresa(importado.cnpj);
    if (!empresa) {
        logComCnpj(cat, level::error, tovra::app::format("Erro ao obter informações da empresa {0}", cnpj), importado.cnpj);
        return Falha{1,
                     QString::fromUtf8("Empresa ") + q(cnpj) + QString::fromUtf8(" da nota ") + importado.chave +
                         QString::fromUtf8(" não encontrado no servidor."),
                     true};
    }
    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    lumo::core::v0::optional<DocumentoEletronico> documento;
    if (!error) documento = DocumentoEletronico::carregar(db, importado.chave, error);
    if (documento) return persistirDocumento(importado, documento.value(), true);

    tovra::app::modelo_nota modelo;
    if (!tovra::app::modelo_de_numero(importado.modelo, modelo) || importado.tipoEmissao > 7) {
        const QString texto = QString::fromUtf8("A nota %1 tem modelo %2 ou tipo de emissão %3 inválido")
                                  .arg(importado.chave)
                                  .arg(importado.modelo)
                                  .arg(importado.tipoEmissao);
        logComChave(texto.toStdString(), importado.chave, cnpj);
        return Falha{1, texto};
    }
    DocumentoEletronico novo(empresa.value(), importado.chave, modelo, importado.serie, importado.numero,
                             importado.codigoNumerico, importado.tipoEmissao);
    return persistirDocumento(importado, novo, false);
}

// ---- voids ----

// A failure of the void's XML: the stack logged with its context, status 2.
Falha falhaXml(const stack& s, const char* registro, const QString& texto, const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(cat, registro, s, "", cnpj);
    return Falha{2, texto};
}

// The request of a void without its inutNFe, rebuilt from the answer.
sefaz::requisicao::inutilizacao reconstruirRequisicao(const sefaz::resposta::inutilizacao& r, stack& s) {
    const std::pair<bool, const char*> faltas[] = {
        {r.get_modelo().has_value(), "modelo"},           {r.get_ano().has_value(), "ano"},
        {r.get_serie().has_value(), "serie"},             {r.get_numero_inicial().has_value(), "numero-inicial"},
        {r.get_numero_final().has_value(), "numero-final"}, {r.get_cnpj().has_value(), "cnpj"},
    };
    const char* registros[] = {"Erro ao obter modelo da resposta",          "Erro ao obter ano da resposta",
                               "Erro ao obter serie da resposta",           "Erro ao obter o numero inicial da resposta",
                               "Erro ao obter o numero final da resposta", "Erro ao obter cnpj da resposta"};
    for (std::size_t i = 0; i < std::size(faltas); ++i) {
        if (faltas[i].first) continue;
        s.clear();
        tovra::app::status::push_erro_interno(
            s, std::unordered_map<std::string, std::string>{
                   {"description",
                    "Não foi possível montar o xml de requisição da inutilização com as informações disponíveis"},
                   {"value-not-found", faltas[i].second}});
        log::write(cat, level::error, registros[i]);
        return {};
    }
    auto requisicao = sefaz::requisicao::inutilizacao::from_data(
        r.get_versao(), r.get_ambiente(), "Numero nao sera mais utilizado!", r.get_estado(), r.get_modelo().value(),
        r.get_ano().value(), r.get_serie().value(), r.get_numero_inicial().value(), r.get_numero_final().value(),
        r.get_cnpj().value(), s);
    if (s.has_failed()) {
        tovra::core::cnpj cnpj;
        cnpj.set_cnpj(r.get_cnpj().value());
        log::log_result_stack_with_context(
            cat, tovra::app::format("Falha ao construir requisição da empresa {0}", cnpj.to_string()), s, "", cnpj);
    }
    return requisicao;
}

// Whether the answer names the range of the request (each value it carries).
bool respostaCorresponde(const sefaz::requisicao::inutilizacao& req, const sefaz::resposta::inutilizacao& r) {
    const auto igual = [](const auto& opcional, const auto& valor) {
        return !opcional.has_value() || opcional.value() == valor;
    };
    std::uint64_t cnpj = 0;
    for (char c : req.get_cnpj()) cnpj = cnpj * 10 + std::uint64_t(c - '0');
    return igual(r.get_modelo(), req.get_modelo()) && igual(r.get_ano(), req.get_ano()) &&
           igual(r.get_serie(), req.get_serie()) && igual(r.get_numero_inicial(), req.get_numero_inicial()) &&
           igual(r.get_numero_final(), req.get_numero_final()) && igual(r.get_cnpj(), cnpj);
}

// One element as a document of its own, serialised.
bool serializar(const lumo::xml::v0::element& elemento, byte_array& saida, stack& s, bool& criado) {
    lumo::xml::v0::document documento;
    documento.append_node(elemento, s);
    criado = !s.has_failed();
    if (!criado) return false;
    saida = lumo::xml::v0::document::save(documento, s);
    return !s.has_failed();
}

Resultado armazenarInutilizacao(const Empresa& empresa, const tovra::core::cnpj& cnpj,
                                const sefaz::requisicao::inutilizacao& req, const byte_array& envio,
                                const byte_array& resposta) {
    const std::string texto = cnpj.to_string();
    using namespace tovra::app::database;
    TOVRA::Sql::Error error;
    auto& db = tovra_database(error);
    if (error || !start_transaction(db, error)) {
        logComCnpj(cat, level::error, "Falha ao iniciar a operação no banco tovra", cnpj);
        return Falha{1, QString::fromUtf8("Nao foi possivel iniciar operacao no banco tovra.")};
    }
    TOVRA::Sql::Error xmlError;
    auto& xml_db = xml_database(xmlError);
    if (xmlError || !start_transaction(xml_db, xmlError)) {
        logComCnpj(cat, level::error, "Falha ao iniciar a operação no banco xml", cnpj);
        rollback(db, error);
        return Falha{1, QString::fromUtf8("Nao foi possivel inicicar operacao no banco xml.")};
    }
    const auto desfazer = [&](const char* registro, const char* resposta) {
        logComCnpj(cat, level::error, tovra::app::format(registro, texto), cnpj);
        TOVRA::Sql::Error ignorado;
        rollback(xml_db, ignorado);
        rollback(db, ignorado);
        return Falha{2, QString::fromUtf8(resposta)};
    };
    const auto modelo = req.get_modelo() == lumo::erp::v0::erfb::modelo::nfce ? tovra::app::modelo_nota::nfce
                                                                             : tovra::app::modelo_nota::nfe;
    Inutilizacao inutilizacao(empresa, req.get_ano(), modelo, req.get_serie(), req.get_numero_inicial(),
                              req.get_numero_final());
    if (!Inutilizacao::persistir(inutilizacao, db, error) || error)
        return desfazer("Erro ao persistir inutiliazação da empresa {0}",
                        "Nao foi possivel importar a inutilizacao para o banco tovra.");
    if (!Inutilizacao::salvarXml(xml_db, inutilizacao, cnpj, envio, resposta, xmlError) || xmlError)
        return desfazer("Erro ao salvar XML da empresa {0}", "Nao foi possivel importar a inutilizacao para o banco xml.");
    // The XML first: a failure after it leaves an XML without its row, never
    // a row without its XML.
    if (!commit(xml_db, xmlError))
        return desfazer("Erro ao salvar XML da empresa {0}", "Nao foi possivel importar a inutilizacao para o banco xml.");
    if (!commit(db, error)) {
        TOVRA::Sql::Error ignorado;
        rollback(db, ignorado);
        logComCnpj(cat, level::error, tovra::app::format("Erro ao persistir inutiliazação da empresa {0}", texto), cnpj);
        return Falha{2, QString::fromUtf8("Nao foi possivel importar a inutilizacao para o banco tovra.")};
    }
    return std::nullopt;
}

Resultado importarInutilizacao(const data::InutilizacaoImportado& importado) {
    const tovra::core::cnpj& cnpj = importado.cnpj;
    auto empresa = carregarEmpresa(cnpj);
    if (!empresa) {
        logComCnpj(cat, level::error, tovra::app::format("Erro ao obter informações da empresa {0}", cnpj.to_string()), cnpj);
        return Falha{1, QString::fromUtf8("Empresa ") + q(cnpj.to_string()) +
                            QString::fromUtf8(" nao encontrado no servidor.")};
    }

    stack s;
    auto documento = lumo::xml::v0::document::load(bytesDe(importado.xml), s);
    if (s.has_failed())
        return falhaXml(s, "Erro ao obter o XML de inutilização",
                        QString::fromUtf8("Erro ao obter o xml de inutilizacao. ") + QString::fromUtf8(s.get_message()),
                        cnpj);
    auto raiz = documento.get_root_element();
    if (!raiz) {
        logComCnpj(cat, level::error, "Documento de inutilização não possuí valor", cnpj);
        return Falha{2, QString::fromUtf8("O documento de distribuicao informado está vazio")};
    }
    if (raiz.value().get_name() == "TProcInutNFe" || raiz.value().get_name() == "ProcInutNFe")
        raiz.value().set_name("procInutNFe");
    lumo::core::v0::optional<lumo::xml::v0::element> elementoRequisicao, elementoResposta;
    for (const auto& filho : raiz.value().get_child_elements()) {
        if (filho.get_name() == "inutNFe") elementoRequisicao = filho;
        if (filho.get_name() == "retInutNFe") elementoResposta = filho;
    }
    if (!elementoResposta) {
        logComCnpj(cat, level::error, "Falha ao obter XML de resposta", cnpj);
        return Falha{2, QString::fromUtf8("Não foi possível identificar o xml de resposta da inutilização")};
    }

    const auto invalido = [&](const char* registro) {
        return falhaXml(s, registro, QString::fromUtf8("Formato do xml invalido. ") + QString::fromUtf8(s.get_message()),
                        cnpj);
    };
    auto resposta = sefaz::resposta::inutilizacao::from_xml(elementoResposta.value(), s);
    if (s.has_failed()) return invalido("Erro ao obter XML de resposta.");
    auto requisicao = elementoRequisicao ? sefaz::requisicao::inutilizacao::from_xml(elementoRequisicao.value(), s)
                                         : reconstruirRequisicao(resposta, s);
    if (s.has_failed()) return invalido("Erro ao obter requisição.");
    sefaz::distribuicao::inutilizacao::from_data(requisicao, resposta, s);
    if (!s.has_failed() && !respostaCorresponde(requisicao, resposta))
        tovra::app::status::push_erro_interno(
            s, std::unordered_map<std::string, std::string>{
                   {"description", "A resposta da inutilização não corresponde à requisição"}});
    if (s.has_failed()) return invalido("Erro ao obter distribuição.");

    byte_array envio, xmlResposta;
    bool criado = false;
    if (!serializar(requisicao.get_xml(), envio, s, criado))
        return criado ? falhaXml(s, "Erro ao salvar XML de requisição.",
                                 QString::fromUtf8("Nao foi possivel converter o documento para xml de requisicao."), cnpj)
                      : falhaXml(s, "Erro ao obter documento de requisição.",
                                 QString::fromUtf8("Nao foi possivel criar o documento de requisicao"), cnpj);
    if (!serializar(resposta.get_xml(), xmlResposta, s, criado))
        return criado ? falhaXml(s, "Erro ao salvar XML de resposta.",
                                 QString::fromUtf8("Nao foi possivel converter o documento para xml de resposta."), cnpj)
                      : falhaXml(s, "Erro ao construir documento de resposta.",
                                 QString::fromUtf8("Nao foi possivel criar o documento de resposta"), cnpj);
    return armazenarInutilizacao(empresa.value(), cnpj, requisicao, envio, xmlResposta);
}

}  // namespace

void ProcessImportaXml(const StreamHandle& stream, const msg::RequisicaoImportaXml& request) {
    Resultado primeira;
    for (const auto& documento : request.documentos) {
        primeira = importarDocumento(documento);
        if (primeira) break;
    }
    if (!primeira || !primeira->encerra) {
        for (const auto& inutilizacao : request.inutilizacoes) {
            Resultado falha = importarInutilizacao(inutilizacao);
            if (!falha) continue;
            if (primeira) {
                log::write(cat, level::error, "Falha da inutilização não respondida, já respondida a da nota: {0}",
                           falha->texto.toStdString());
            } else {
                primeira = std::move(falha);
            }
            break;
        }
    }
    if (primeira) return SendRespostaImportaXml(stream, primeira->status, primeira->texto);
    log::write(cat, level::information, "Processo concluído com sucesso");
    SendRespostaImportaXml(stream, 0, QString());
}

}  // namespace TOVRA::App::Brisel
