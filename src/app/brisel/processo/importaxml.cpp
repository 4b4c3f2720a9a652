// Request 21: documents, cancellation events and number voids that the tax
// authority processed elsewhere, stored in both databases as if this daemon
// had sent them.
//
// An entry is taken only when its XMLs fit it: the note of its key, issued
// by the entry's company, with a protocol of that note that authorizes or
// denies it, a cancellation event of that key that the authority
// registered, a void of the entry's company the authority homologated, each
// in a layout the daemon can give back. A stored document keeps its company
// and its authorization protocol; a note stored with that protocol keeps
// its XMLs and situation (a re-import of that very note changes nothing but
// may add the cancellation it lacks), and a stored cancellation its
// protocol and XMLs; a document sent and still waiting for the authority's
// answer takes only the note it sent, with a protocol of that note (its
// digVal the sent note's DigestValue, as the resolution requires); a stored
// void is kept as it is. A refused entry stores nothing. DigestValue and
// digVal texts are compared as values, whitespace aside (xmldocumento.h).
//
// A request gets exactly one reply: the first failure's, or status 0. After
// a failed document the voids are still imported; a void failure that
// follows is logged, not answered.

#include <optional>
#include <utility>

#include <tovra/network/brisel/message.h>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/xml/v0/document.h>

#include "app/brisel/processos.h"
#include "app/brisel/respostas.h"
#include "app/conversoes.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"
#include "app/entidade/inutilizacao.h"
#include "app/log.h"
#include "app/servico/autorizacao.h"
#include "app/servico/trava.h"
#include "app/status.h"
#include "app/xml.h"
#include "app/xmldocumento.h"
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

// No processed XML of the NF-e family comes near this: the authorities take
// messages of at most 500 KB.
constexpr std::size_t kTamanhoMaximoXml = 1024 * 1024;

QString q(const std::string& s) { return QString::fromStdString(s); }

byte_array bytesDe(const std::vector<std::uint8_t>& v) { return byte_array(v.data(), v.size()); }

void logComChave(const std::string& texto, const QString& chave, const std::string& cnpj) {
    log::logger record;
    log::error(record, cat, "{0}", texto)
        << log::argument("chave", chave) << log::argument("cnpj", cnpj) << lumo::log::v0::flush;
}

// The reply of a document whose note, or the note stored for its key, has
// no digest because OpenSSL computed none: nothing of it is stored.
Falha semResumo(const QString& chave, const std::string& cnpj) {
    const QString texto = QString::fromUtf8("A nota ") + chave +
                          QString::fromUtf8(
                              " não pôde ser conferida: não foi possível calcular o DigestValue do infNFe");
    logComChave(texto.toStdString(), chave, cnpj);
    return Falha{1, texto};
}

// The reply of a document that could not be stored.
Falha falhaAoPersistir(const QString& chave, const std::string& cnpj) {
    logComChave(tovra::app::format("Falha ao persistir a nota {0} da empresa {1}", chave.toStdString(), cnpj), chave,
                cnpj);
    return Falha{1, QString::fromUtf8("Error ao persistir a nota ") + chave + QString::fromUtf8(" da empresa ") +
                        q(cnpj) + QStringLiteral(" .")};
}

// What a document entry says once its XMLs are read and found to fit its
// key: the elements to store and the values of the document row.
struct NotaLida {
    QByteArray nfe, protNFe, evento, retEvento;
    situacao_documento situacao = situacao_documento::autorizado;
    bool denegada = false;                               // the protNFe denies the note
    QString digest;  // of infNFe without the formatting between its elements ("" when it cannot be made)
    std::string digVal;                                  // the protNFe's, as a value (valor_digest)
    lumo::core::v0::datetime autorizacao, cancelamento;  // the authority's instants
    std::uint64_t protocolo = 0, protocoloCancelamento = 0;
    QString motivo, motivoCancelamento;
};

std::string textoDe(const lumo::core::v0::optional<lumo::xml::v0::element>& e) {
    return e ? e.value().get_text() : std::string();
}

bool denegacao(std::uint32_t codigo) { return codigo == 110 || codigo == 301 || codigo == 302 || codigo == 303; }

// The one element of that name in the parsed XML; false when there is none
// or more than one.
bool unico(const tovra::app::xml::documento& xml, const char* nome, lumo::xml::v0::element& saida) {
    const auto encontrados = xml.elementos(QString::fromLatin1(nome));
    if (encontrados.size() != 1) return false;
    saida = encontrados.front();
    return true;
}

// Parses an entry's XML once, refusing one larger than a real one can be.
// The entry is an nfeProc or a procEventoNFe, as the daemon gives them back:
// loaded as a wrapper, so that one made of a note at the load's bounds is
// read.
Resultado carregarXml(const std::vector<std::uint8_t>& bytes, const QString& oQue, const QString& chave,
                      const data::DocumentoEletronicoImportado& importado, lumo::xml::v0::document& saida) {
    if (bytes.size() > kTamanhoMaximoXml) {
        const QString texto = oQue + chave +
                              QString::fromUtf8(" tem %1 bytes, mais que o limite de %2 bytes")
                                  .arg(qulonglong(bytes.size()))
                                  .arg(qulonglong(kTamanhoMaximoXml));
        logComChave(texto.toStdString(), chave, importado.cnpj.to_string());
        return Falha{1, texto};
    }
    stack s;
    saida = lumo::xml::v0::document::load_wrapped(bytesDe(bytes), s);
    if (!s.has_failed()) return std::nullopt;
    log::log_result_stack_with_context(cat, "XML da nota recusado", s, chave.toStdString(), importado.cnpj);
    return Falha{1, oQue + chave + QString::fromUtf8(" não é válido: ") + QString::fromUtf8(s.get_message())};
}

// The note and its protocol: an NFe of the entry's key in a layout the
// daemon rebuilds, and a protNFe of that key and of that signature that
// authorizes or denies it, as denegada says.
Resultado lerNota(const data::DocumentoEletronicoImportado& importado, lumo::xml::v0::document carregado,
                  NotaLida& lida) {
    const QString& chave = importado.chave;
    const auto recusar = [&](const QString& motivo) {
        const QString texto = QString::fromUtf8("A nota ") + chave + QStringLiteral(" ") + motivo;
        logComChave(texto.toStdString(), chave, importado.cnpj.to_string());
        return Falha{1, texto};
    };
    const tovra::app::xml::documento xml(std::move(carregado));
    lumo::xml::v0::element nfe(""), protNFe("");
    if (!unico(xml, "NFe", nfe) || !unico(xml, "protNFe", protNFe))
        return recusar(QString::fromUtf8("não possui os elementos NFe e protNFe (um de cada)"));
    const auto infNFe = nfe.find_child("infNFe");
    const std::string versao = infNFe ? infNFe.value().get_attribute("versao").value_or("") : std::string();
    if (versao != "4.00" && versao != "3.10")
        return recusar(QString::fromUtf8("tem o leiaute ") + q(versao) +
                       QString::fromUtf8(", que o servidor não importa (somente 3.10 e 4.00)"));

    lumo::xml::v0::document nfeDoc, protDoc;
    if (!tovra::app::xml::isolar(nfe, nfeDoc, lida.nfe) || !tovra::app::xml::isolar(protNFe, protDoc, lida.protNFe))
        return recusar(QString::fromUtf8("não pôde ser copiada do XML"));
    stack s;
    const auto documento = sefaz::requisicao::documento_fiscal::from_xml(nfeDoc, s);
    if (s.has_failed()) return recusar(QString::fromUtf8("não pôde ser lida: ") + QString::fromUtf8(s.get_message()));
    if (q(documento.get_chave_acesso().to_string()) != chave)
        return recusar(QString::fromUtf8("não corresponde ao XML, que é da chave ") +
                       q(documento.get_chave_acesso().to_string()));
    if (documento.get_chave_acesso().get_cnpj() != importado.cnpj.to_string())
        return recusar(QString::fromUtf8("é do emitente ") + q(documento.get_chave_acesso().get_cnpj()) +
                       QString::fromUtf8(", não da empresa ") + q(importado.cnpj.to_string()) +
                       QString::fromUtf8(" que a importa"));
    const auto protocolo = sefaz::resposta::protocolo_nfe::from_xml(protDoc, s);
    if (s.has_failed())
        return recusar(QString::fromUtf8("tem um protNFe que não pôde ser lido: ") +
                       QString::fromUtf8(s.get_message()));
    if (q(protocolo.get_chave_acesso().to_string()) != chave)
        return recusar(QString::fromUtf8("tem um protNFe da chave ") + q(protocolo.get_chave_acesso().to_string()));
    const auto assinatura = nfe.find_child("Signature");
    const std::string digest = assinatura ? textoDe(assinatura.value().find_descendant("DigestValue")) : std::string();
    if (!tovra::app::mesmo_digest(protocolo.get_digest_value(), digest))
        return recusar(QString::fromUtf8("tem um protNFe de outra assinatura (digVal)"));
    lida.digVal = tovra::app::valor_digest(protocolo.get_digest_value());
    const std::uint32_t status = protocolo.get_codigo_status();
    const bool autorizada = lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(protocolo) ==
                            lumo::erp::v0::erfb::nfe::grupo_sucesso;
    if (!autorizada && !denegacao(status))
        return recusar(
            QString::fromUtf8("tem um protNFe de status %1, que não é de autorização nem de denegação").arg(status));
    const bool cancelada = !importado.xmlCancelamento.empty();
    if (cancelada ? !autorizada : importado.denegada == autorizada)
        return recusar(QString::fromUtf8("tem um protNFe de status %1, que não é de nota %2")
                           .arg(status)
                           .arg(cancelada || !importado.denegada ? QString::fromUtf8("autorizada")
                                                                 : QString::fromUtf8("denegada")));
    sefaz::distribuicao::autorizacao::from_data(documento, protocolo, s);
    if (s.has_failed())
        return recusar(QString::fromUtf8("não pôde ser montada: ") + QString::fromUtf8(s.get_message()));

    lida.situacao = autorizada ? situacao_documento::autorizado : situacao_documento::denegado;
    lida.denegada = !autorizada;
    stack semDigest;
    lida.digest = q(documento.calcular_digest_value_sem_formatacao(semDigest));
    // Without its digest the note cannot be told from the one stored.
    if (tovra::app::resumo_nao_calculado(semDigest)) return semResumo(chave, importado.cnpj.to_string());
    lida.autorizacao = protocolo.get_data_recebimento();
    lida.protocolo = protocolo.get_numero_protocolo().value_or(0);
    lida.motivo = q(protocolo.get_motivo());
    return std::nullopt;
}

// The cancellation: an evento of the note's key of a cancellation type with
// a retEvento that registers it.
Resultado lerCancelamento(const data::DocumentoEletronicoImportado& importado, lumo::xml::v0::document carregado,
                          NotaLida& lida) {
    const QString& chave = importado.chave;
    const auto recusar = [&](const QString& motivo) {
        const QString texto = QString::fromUtf8("O cancelamento da nota ") + chave + QStringLiteral(" ") + motivo;
        logComChave(texto.toStdString(), chave, importado.cnpj.to_string());
        return Falha{1, texto};
    };
    const tovra::app::xml::documento xml(std::move(carregado));
    lumo::xml::v0::element evento(""), retEvento("");
    if (!unico(xml, "evento", evento) || !unico(xml, "retEvento", retEvento))
        return recusar(QString::fromUtf8("não possui os elementos evento e retEvento (um de cada)"));
    lumo::xml::v0::document eventoDoc, retDoc;
    if (!tovra::app::xml::isolar(evento, eventoDoc, lida.evento) ||
        !tovra::app::xml::isolar(retEvento, retDoc, lida.retEvento))
        return recusar(QString::fromUtf8("não pôde ser copiado do XML"));
    stack s;
    const auto pedido = sefaz::requisicao::evento::from_xml(eventoDoc, s);
    if (s.has_failed()) return recusar(QString::fromUtf8("não pôde ser lido: ") + QString::fromUtf8(s.get_message()));
    if (pedido.get_tipo_evento() != "110111" && pedido.get_tipo_evento() != "110112")
        return recusar(QString::fromUtf8("é um evento de tipo ") + q(pedido.get_tipo_evento()) +
                       QString::fromUtf8(", que não é de cancelamento"));
    if (q(pedido.get_chave_acesso().to_string()) != chave)
        return recusar(QString::fromUtf8("é um evento da chave ") + q(pedido.get_chave_acesso().to_string()));
    const auto resposta = sefaz::resposta::cancelamento::from_xml(retDoc, s);
    if (s.has_failed())
        return recusar(QString::fromUtf8("tem um retEvento que não pôde ser lido: ") +
                       QString::fromUtf8(s.get_message()));
    if (lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) != lumo::erp::v0::erfb::nfe::grupo_sucesso)
        return recusar(QString::fromUtf8("tem um retEvento de status %1, que não registra o evento")
                           .arg(resposta.get_codigo_status()));
    sefaz::distribuicao::evento::from_data(pedido, sefaz::resposta::evento(resposta), s);
    if (s.has_failed())
        return recusar(QString::fromUtf8("não pôde ser montado: ") + QString::fromUtf8(s.get_message()));

    lida.situacao = situacao_documento::cancelado;
    lida.cancelamento = resposta.get_data_registro_evento();
    lida.protocoloCancelamento = resposta.get_numero_protocolo().value_or(0);
    lida.motivoCancelamento = q(resposta.get_motivo());
    return std::nullopt;
}

// An authority's instant as the company's wall clock (the same instant).
QDateTime naEmpresa(const lumo::core::v0::datetime& instante, const Empresa& empresa) {
    if (instante.is_empty()) return QDateTime();
    if (!tovra::app::fuso_horario_valido(empresa)) return tovra::app::to_qdatetime(instante);
    return tovra::app::to_qdatetime(instante.to_offset(tovra::app::fuso_horario_em_segundos(empresa)));
}

// Fills the document from what was read and saves it with its XMLs.
Resultado persistirDocumento(const data::DocumentoEletronicoImportado& importado, NotaLida& lida,
                             const Empresa& empresa, DocumentoEletronico& documento, bool existente) {
    const QString& chave = importado.chave;
    const std::string cnpj = importado.cnpj.to_string();

    documento.setDataEmissao(QDateTime(importado.dataEmissao, importado.horaEmissao));
    const QDateTime autorizacao = naEmpresa(lida.autorizacao, empresa);
    if (autorizacao.isValid()) documento.setDataAutorizacao(autorizacao);
    documento.setProtocoloAutorizacao(lida.protocolo);

    // A document the authority holds cancelled stays cancelled, with its
    // cancellation data, when no event comes with it.
    const bool manterCancelamento = existente && importado.xmlCancelamento.empty() &&
                                    documento.situacao() == situacao_documento::cancelado;
    if (!manterCancelamento) {
        documento.setSituacao(lida.situacao);
        documento.setMotivo(lida.motivo);
    }
    if (lida.situacao == situacao_documento::cancelado) {
        const QDateTime cancelamento = naEmpresa(lida.cancelamento, empresa);
        if (cancelamento.isValid()) documento.setDataCancelamento(cancelamento);
        documento.setProtocoloCancelamento(lida.protocoloCancelamento);
        documento.setMotivo(lida.motivoCancelamento);
    }

    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    bool gravado = false;
    if (!error) {
        auto& xml_db = tovra::app::database::xml_database(error);
        if (!error)
            gravado = DocumentoEletronico::persistirComXml(db, documento, xml_db, lida.nfe, lida.protNFe, lida.evento,
                                                           lida.retEvento, error);
    }
    if (gravado) return std::nullopt;
    if (error) tovra::app::database::log_sql_error(error);
    return falhaAoPersistir(chave, cnpj);
}

// Adds the cancellation to a stored note that has none: its XMLs, then only
// the row's cancellation columns, as the cancellation service writes them.
Resultado persistirCancelamento(const data::DocumentoEletronicoImportado& importado, const NotaLida& lida,
                                const Empresa& empresa, DocumentoEletronico documento) {
    documento.setSituacao(situacao_documento::cancelado);
    documento.setMotivo(lida.motivoCancelamento);
    documento.setProtocoloCancelamento(lida.protocoloCancelamento);
    const QDateTime cancelamento = naEmpresa(lida.cancelamento, empresa);
    if (cancelamento.isValid()) documento.setDataCancelamento(cancelamento);
    const std::vector<std::uint8_t> evento(lida.evento.begin(), lida.evento.end()),
        retEvento(lida.retEvento.begin(), lida.retEvento.end());
    const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_envio_cancelamento", &evento, nullptr, true},
                                                       {"xml_resposta_cancelamento", &retEvento, nullptr, true},
                                                       {nullptr, nullptr, nullptr, false}};
    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    bool gravado = false;
    if (!error) {
        auto& xml_db = tovra::app::database::xml_database(error);
        gravado = !error && DocumentoEletronico::salvarXml(xml_db, documento, colunas, error) &&
                  DocumentoEletronico::atualizarColunas(db, documento,
                                                        DocumentoEletronico::ColunaSituacao |
                                                            DocumentoEletronico::ColunaMotivo |
                                                            DocumentoEletronico::ColunaDataCancelamento |
                                                            DocumentoEletronico::ColunaProtocoloCancelamento,
                                                        error);
    }
    if (gravado) return std::nullopt;
    if (error) tovra::app::database::log_sql_error(error);
    return falhaAoPersistir(importado.chave, importado.cnpj.to_string());
}

// The digest of the stored note, computed from its NFe as lerNota computes
// the imported one's (without the formatting between its elements), so
// that the note meets itself in any layout, stored or imported; nfe gets
// the stored NFe. A row that holds only the authority's answer gives its
// protNFe's digVal, the digest of the note as signed, which is that same
// digest: the authorities take a note only without formatting between its
// elements. "" when neither is stored or the NFe cannot be read;
// semResumo when OpenSSL computed no digest of the stored NFe. digestNota
// gets the stored NFe's DigestValue as the resolution reads it
// (digest_da_nota), the digVal a protocol of that note carries; "" without
// a stored NFe.
QString digestArmazenado(const QString& chave, std::vector<std::uint8_t>& nfe, std::string& digestNota, bool& semResumo,
                         TOVRA::Sql::Error& error) {
    auto& xml_db = tovra::app::database::xml_database(error);
    std::vector<std::uint8_t> protNFe;
    if (error || !DocumentoEletronico::carregarXmlAutorizacao(xml_db, chave, nfe, protNFe, error)) return QString();
    if (!nfe.empty()) {
        const auto digests = tovra::app::digests_nfe_armazenada(nfe);
        semResumo = digests.sem_resumo;
        digestNota = tovra::app::digest_da_nota(digests);
        return q(digests.sem_formatacao);
    }
    return q(tovra::app::valor_digest(
        tovra::app::xml::texto_elemento(QByteArray(reinterpret_cast<const char*>(protNFe.data()), int(protNFe.size())),
                                        QStringLiteral("digVal"))
            .toStdString()));
}

QString ouNenhum(std::uint64_t numero) { return numero == 0 ? QString::fromUtf8("nenhum") : QString::number(numero); }

// A stored document takes a re-import only from its own company and with its
// own authorization protocol. A note stored with that protocol keeps its
// NFe, its protNFe and its situation: the re-import must be that very note
// (the same situation, the same content as digest says) and changes
// nothing but a cancellation it does not have yet, which novoCancelamento
// then asks for; a stored cancellation keeps its protocol. A document sent
// and still waiting for the authority's answer takes only the note it sent:
// the authority decided on that one, and only a protocol of that note
// (its digVal the stored note's DigestValue, digestNota), as the resolution
// takes one.
Resultado conferirArmazenado(const data::DocumentoEletronicoImportado& importado, const NotaLida& lida,
                             const Empresa& empresa, const DocumentoEletronico& armazenado, const QString& digest,
                             const std::string& digestNota, bool& novoCancelamento) {
    novoCancelamento = false;
    QString motivo;
    const std::uint64_t protocolo = armazenado.protocoloAutorizacao().value_or(0);
    const std::uint64_t cancelamento = armazenado.protocoloCancelamento().value_or(0);
    const bool cancelada = armazenado.situacao() == situacao_documento::cancelado || cancelamento != 0;
    const bool comCancelamento = !importado.xmlCancelamento.empty();
    if (armazenado.idEmpresa() != empresa.id())
        motivo = QString::fromUtf8("já está armazenada para outra empresa");
    else if (protocolo != 0 && protocolo != lida.protocolo)
        motivo = QString::fromUtf8("já está armazenada com o protocolo de autorização %1, e o XML traz %2")
                     .arg(protocolo)
                     .arg(ouNenhum(lida.protocolo));
    else if (protocolo == 0 && tovra::app::servico::em_aberto(armazenado.situacao()) && !digest.isEmpty() &&
             !tovra::app::mesmo_digest(digest.toStdString(), lida.digest.toStdString()))
        motivo = QString::fromUtf8(
                     "foi enviada à receita com o DigestValue %1 e aguarda a sua resposta, e o infNFe do XML, sem a "
                     "formatação entre os elementos, tem o DigestValue %2")
                     .arg(digest)
                     .arg(lida.digest.isEmpty() ? QString::fromUtf8("nenhum") : lida.digest);
    else if (protocolo == 0 && tovra::app::servico::em_aberto(armazenado.situacao()) &&
             tovra::app::digval_de_outra_nota(lida.digVal, digestNota))
        motivo = QString::fromUtf8(
                     "tem um protNFe de outra assinatura (digVal %1), e a nota enviada à receita, que aguarda a sua "
                     "resposta, tem o DigestValue %2")
                     .arg(q(lida.digVal))
                     .arg(q(digestNota));
    else if (protocolo == 0)
        return std::nullopt;
    else if ((armazenado.situacao() == situacao_documento::denegado) != lida.denegada)
        motivo = QString::fromUtf8("já está armazenada como %1, e o XML a traz como %2")
                     .arg(QString::fromUtf8(tovra::app::nome_situacao(armazenado.situacao())))
                     .arg(QString::fromUtf8(tovra::app::nome_situacao(lida.denegada ? situacao_documento::denegado
                                                                                    : situacao_documento::autorizado)));
    else if (digest.isEmpty())
        motivo = QString::fromUtf8(
                     "já está armazenada com o protocolo de autorização %1, mas sem o XML da nota "
                     "com que comparar o do XML")
                     .arg(protocolo);
    else if (!tovra::app::mesmo_digest(digest.toStdString(), lida.digest.toStdString()))
        motivo = QString::fromUtf8(
                     "já está armazenada com o DigestValue %1, e o infNFe do XML, sem a formatação entre os "
                     "elementos, tem o DigestValue %2")
                     .arg(digest)
                     .arg(lida.digest.isEmpty() ? QString::fromUtf8("nenhum") : lida.digest);
    else if (cancelada && comCancelamento && cancelamento != lida.protocoloCancelamento)
        motivo = QString::fromUtf8("já está cancelada com o protocolo %1, e o XML traz %2")
                     .arg(ouNenhum(cancelamento))
                     .arg(ouNenhum(lida.protocoloCancelamento));
    novoCancelamento = motivo.isEmpty() && !cancelada && comCancelamento;
    if (motivo.isEmpty()) return std::nullopt;
    const QString texto = QString::fromUtf8("A nota ") + importado.chave + QStringLiteral(" ") + motivo;
    logComChave(texto.toStdString(), importado.chave, importado.cnpj.to_string());
    return Falha{1, texto};
}

Resultado importarDocumento(const data::DocumentoEletronicoImportado& importado) {
    const QString& chave = importado.chave;
    const std::string cnpj = importado.cnpj.to_string();
    auto empresa = carregarEmpresa(importado.cnpj);
    if (!empresa) {
        logComCnpj(cat, level::error, tovra::app::format("Erro ao obter informações da empresa {0}", cnpj), importado.cnpj);
        return Falha{1,
                     QString::fromUtf8("Empresa ") + q(cnpj) + QString::fromUtf8(" da nota ") + chave +
                         QString::fromUtf8(" não encontrado no servidor."),
                     true};
    }

    NotaLida lida;
    {
        lumo::xml::v0::document xml, xmlCancelamento;
        if (auto f = carregarXml(importado.xml, QString::fromUtf8("O XML da nota "), chave, importado, xml)) return f;
        if (!importado.xmlCancelamento.empty())
            if (auto f = carregarXml(importado.xmlCancelamento, QString::fromUtf8("O XML de cancelamento da nota "),
                                     chave, importado, xmlCancelamento))
                return f;
        if (auto f = lerNota(importado, std::move(xml), lida)) return f;
        if (!importado.xmlCancelamento.empty())
            if (auto f = lerCancelamento(importado, std::move(xmlCancelamento), lida)) return f;
    }

    // The key's lock, as the authorization, cancellation and resolution take
    // it: nothing else writes this key between the look-up and the save.
    TOVRA::Sql::Error error;
    auto& db = tovra::app::database::tovra_database(error);
    tovra::app::servico::trava_nomeada trava(db, QStringLiteral("tovra.registro.") + chave);
    const bool travada = !error && trava.obter(error);
    if (!travada && error) {
        tovra::app::database::log_sql_error(error);
        return falhaAoPersistir(chave, cnpj);
    }
    if (!travada) {
        const QString texto = QString::fromUtf8("A nota ") + chave +
                              QString::fromUtf8(" está em uso por outra operação; tente importá-la novamente");
        logComChave(texto.toStdString(), chave, cnpj);
        return Falha{1, texto};
    }
    auto documento = DocumentoEletronico::carregar(db, chave, error);
    if (error) {
        tovra::app::database::log_sql_error(error);
        return falhaAoPersistir(chave, cnpj);
    }
    if (documento) {
        const bool autorizada = documento->protocoloAutorizacao().value_or(0) != 0;
        const bool emAberto = tovra::app::servico::em_aberto(documento->situacao());
        std::vector<std::uint8_t> nfeArmazenada;
        std::string digestNota;
        bool semResumoArmazenado = false;
        const QString digest = autorizada || emAberto
                                   ? digestArmazenado(chave, nfeArmazenada, digestNota, semResumoArmazenado, error)
                                   : QString();
        if (error) {
            tovra::app::database::log_sql_error(error);
            return falhaAoPersistir(chave, cnpj);
        }
        if (semResumoArmazenado) return semResumo(chave, cnpj);
        bool novoCancelamento = false;
        if (auto f = conferirArmazenado(importado, lida, empresa.value(), documento.value(), digest, digestNota,
                                        novoCancelamento))
            return f;
        if (!autorizada) {
            // A document still waiting for the authority's answer keeps the
            // note it sent as it was stored: the import showed it is that
            // note, in whatever layout it came.
            if (emAberto && !digest.isEmpty() && !nfeArmazenada.empty())
                lida.nfe = QByteArray(reinterpret_cast<const char*>(nfeArmazenada.data()), int(nfeArmazenada.size()));
            return persistirDocumento(importado, lida, empresa.value(), documento.value(), true);
        }
        if (novoCancelamento) return persistirCancelamento(importado, lida, empresa.value(), documento.value());
        logComCnpj(cat, level::information,
                   tovra::app::format("Nota {0} já armazenada; mantida como está", chave.toStdString()),
                   importado.cnpj);
        return std::nullopt;
    }

    tovra::app::modelo_nota modelo;
    if (!tovra::app::modelo_de_numero(importado.modelo, modelo) || importado.tipoEmissao > 7) {
        const QString texto = QString::fromUtf8("A nota %1 tem modelo %2 ou tipo de emissão %3 inválido")
                                  .arg(chave)
                                  .arg(importado.modelo)
                                  .arg(importado.tipoEmissao);
        logComChave(texto.toStdString(), chave, cnpj);
        return Falha{1, texto};
    }
    DocumentoEletronico novo(empresa.value(), chave, modelo, importado.serie, importado.numero,
                             importado.codigoNumerico, importado.tipoEmissao);
    return persistirDocumento(importado, lida, empresa.value(), novo, false);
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

// The request's CNPJ as a number.
std::uint64_t cnpjDe(const sefaz::requisicao::inutilizacao& req) {
    std::uint64_t cnpj = 0;
    for (char c : req.get_cnpj()) cnpj = cnpj * 10 + std::uint64_t(c - '0');
    return cnpj;
}

// Whether the answer names the range of the request: each value, present in both.
bool respostaCorresponde(const sefaz::requisicao::inutilizacao& req, const sefaz::resposta::inutilizacao& r) {
    const auto igual = [](const auto& opcional, const auto& valor) {
        return opcional.has_value() && opcional.value() == valor;
    };
    const std::uint64_t cnpj = cnpjDe(req);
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
    const auto modelo = req.get_modelo() == lumo::erp::v0::erfb::modelo::nfce ? tovra::app::modelo_nota::nfce
                                                                              : tovra::app::modelo_nota::nfe;
    TOVRA::Sql::Error error;
    auto& db = tovra_database(error);
    // The range's lock, as the voiding service takes it: a range is looked
    // for and stored by one of them at a time, so it is stored once.
    tovra::app::servico::trava_nomeada trava(db, QStringLiteral("tovra.inutilizacao.%1.%2.%3.%4.%5.%6")
                                                     .arg(q(texto))
                                                     .arg(req.get_ano())
                                                     .arg(tovra::app::numero_modelo(modelo))
                                                     .arg(req.get_serie())
                                                     .arg(req.get_numero_inicial())
                                                     .arg(req.get_numero_final()));
    if (!error && !trava.obter(error) && !error) {
        logComCnpj(cat, level::error, "Faixa da inutilização em uso por outra operação", cnpj);
        return Falha{1, QString::fromUtf8("A inutilização da empresa ") + q(texto) +
                            QString::fromUtf8(" está em uso por outra operação; tente importá-la novamente")};
    }
    if (!error) {
        const auto armazenadas = Inutilizacao::carregar(db, empresa, req.get_ano(), modelo, req.get_serie(),
                                                        {req.get_numero_inicial(), req.get_numero_final()}, error);
        if (!error && !armazenadas.empty()) {
            logComCnpj(cat, level::information, "Inutilização já armazenada; mantida como está", cnpj);
            return std::nullopt;
        }
    }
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

    if (importado.xml.size() > kTamanhoMaximoXml) {
        const QString texto = QString::fromUtf8("O XML de inutilização da empresa ") + q(cnpj.to_string()) +
                              QString::fromUtf8(" tem %1 bytes, mais que o limite de %2 bytes")
                                  .arg(qulonglong(importado.xml.size()))
                                  .arg(qulonglong(kTamanhoMaximoXml));
        logComCnpj(cat, level::error, texto.toStdString(), cnpj);
        return Falha{1, texto};
    }
    stack s;
    // A ProcInutNFe, loaded as the wrapper it is.
    auto documento = lumo::xml::v0::document::load_wrapped(bytesDe(importado.xml), s);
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

    // The daemon gives a void back in the layout it reads; one it cannot
    // read as written is not taken in.
    const auto recusar = [&](const QString& motivo) {
        const QString texto = QString::fromUtf8("A inutilização da empresa ") + q(cnpj.to_string()) +
                              QStringLiteral(" ") + motivo;
        logComCnpj(cat, level::error, texto.toStdString(), cnpj);
        return Falha{1, texto};
    };
    for (const auto* elemento : {&elementoResposta, &elementoRequisicao}) {
        if (!*elemento) continue;
        const std::string versao = elemento->value().get_attribute("versao").value_or("");
        if (versao != "4.00" && versao != "3.10")
            return recusar(QString::fromUtf8("tem o leiaute ") + q(versao) +
                           QString::fromUtf8(", que o servidor não importa (somente 3.10 e 4.00)"));
    }

    const auto invalido = [&](const char* registro) {
        return falhaXml(s, registro, QString::fromUtf8("Formato do xml invalido. ") + QString::fromUtf8(s.get_message()),
                        cnpj);
    };
    auto resposta = sefaz::resposta::inutilizacao::from_xml(elementoResposta.value(), s);
    if (s.has_failed()) return invalido("Erro ao obter XML de resposta.");
    if (lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) != lumo::erp::v0::erfb::nfe::grupo_sucesso)
        return recusar(QString::fromUtf8("tem um retInutNFe de status %1, que não homologa a inutilização")
                           .arg(resposta.get_codigo_status()));
    auto requisicao = elementoRequisicao ? sefaz::requisicao::inutilizacao::from_xml(elementoRequisicao.value(), s)
                                         : reconstruirRequisicao(resposta, s);
    if (s.has_failed()) return invalido("Erro ao obter requisição.");
    sefaz::distribuicao::inutilizacao::from_data(requisicao, resposta, s);
    if (!s.has_failed() && !respostaCorresponde(requisicao, resposta))
        tovra::app::status::push_erro_interno(
            s, std::unordered_map<std::string, std::string>{
                   {"description", "A resposta da inutilização não corresponde à requisição"}});
    if (s.has_failed()) return invalido("Erro ao obter distribuição.");
    if (cnpjDe(requisicao) != cnpj.to_number())
        return recusar(QString::fromUtf8("é do emitente ") + q(requisicao.get_cnpj()) +
                       QString::fromUtf8(", não da empresa que a importa"));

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
