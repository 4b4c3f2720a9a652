// Distribution XMLs of DocumentoEletronico: a stored request joined with the
// tax authority's answer by the fiscal library, one document at a time or as
// the download set of a company.
#include "app/entidade/documentoeletronico.h"

#include <QStringList>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/xml/v0/document.h>

#include "app/database.h"
#include "app/entidade/registro.h"
#include "app/log.h"
#include "app/status.h"
#include "app/xmldocumento.h"

namespace TOVRA::App::Entidade {

namespace {

namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
namespace distribuicao = sefaz::distribuicao;
namespace categorias = tovra::app::log::categories;
using lumo::core::v0::byte_array;
using lumo::core::v0::result::stack;
using lumo::xml::v0::element;

// The step a build stopped at, for the caller that asked; always returns {}.
byte_array parar(EtapaDistribuicao* etapa, EtapaDistribuicao onde) {
    // The caller may pass a null etapa when it only wants the bytes; the returned empty array then
    // tells it no more than that nothing was built.
    if (etapa) *etapa = onde;
    return {};
}

// Both stored texts as documents; false (etapa set) when one is not XML.
bool carregarPar(const std::vector<std::uint8_t>& requisicao, const std::vector<std::uint8_t>& resposta,
                 lumo::xml::v0::document& req, lumo::xml::v0::document& resp, stack& s, EtapaDistribuicao* etapa) {
    // The request is loaded first, so when both texts are broken the step reported is
    // carregar_envio and the answer is not looked at. The stack has to arrive without a failure,
    // since has_failed() cannot tell an earlier one from one raised here.
    req = lumo::xml::v0::document::load(byte_array(requisicao), s);
    if (s.has_failed()) {
        parar(etapa, EtapaDistribuicao::carregar_envio);
        return false;
    }
    resp = lumo::xml::v0::document::load(byte_array(resposta), s);
    if (s.has_failed()) {
        parar(etapa, EtapaDistribuicao::carregar_resposta);
        return false;
    }
    return true;
}

// The element in a document of its own, written out without the XML
// declaration.
byte_array salvarElemento(const element& elemento, stack& s, EtapaDistribuicao* etapa) {
    // The element has to be appended to a fresh document because save() works on whole documents.
    // Appending and saving report different steps, anexar and salvar.
    lumo::xml::v0::document saida;
    saida.append_node(elemento, s);
    if (s.has_failed()) return parar(etapa, EtapaDistribuicao::anexar);
    const byte_array bytes = lumo::xml::v0::document::save(saida, s);
    if (s.has_failed()) return parar(etapa, EtapaDistribuicao::salvar);
    // Success is written explicitly, so a caller that reuses one variable for several builds does
    // not read the step of an earlier failure.
    if (etapa) *etapa = EtapaDistribuicao::nenhuma;
    return tovra::app::remover_declaracao_xml(bytes);
}

// Loads both texts, joins their roots with construir(req, resp, stack) and
// saves the distribution element without the XML declaration.
template <typename Construir>
byte_array montar(const std::vector<std::uint8_t>& requisicao, const std::vector<std::uint8_t>& resposta, stack& s,
                  Construir construir) {
    // Used where the library joins two root elements directly, without first reading them into
    // typed objects. It reports no step, so the stack is the only sign of what went wrong.
    const auto req = lumo::xml::v0::document::load(byte_array(requisicao), s);
    if (s.has_failed()) return {};
    const auto resp = lumo::xml::v0::document::load(byte_array(resposta), s);
    if (s.has_failed()) return {};
    auto raizReq = req.get_root_element();
    auto raizResp = resp.get_root_element();
    // A text without a root element gives empty bytes while the stack stays without a failure, so
    // a caller that tests only has_failed() does not notice this case.
    if (!raizReq || !raizResp) return {};
    const auto dist = construir(raizReq.value(), raizResp.value(), s);
    if (s.has_failed()) return {};
    return salvarElemento(dist.get_xml(), s, nullptr);
}

// The stored answer of an event read as the kind of its request: a
// cancellation, a correction letter or an EPEC. A request of no known kind
// fails.
lumo::core::v0::optional<sefaz::resposta::evento> lerRespostaEvento(const sefaz::requisicao::evento& requisicao,
                                                                    const lumo::xml::v0::document& resposta, stack& s) {
    // The answer is parsed according to the request, so the request must have been read before.
    // The case labels are positions among the kinds of event information the library can hold: 1
    // is a cancellation, 2 a correction letter, 3 an EPEC. Position 0 and any other value end in
    // default.
    switch (requisicao.get_informacoes_evento().index()) {
    case 1: return sefaz::resposta::evento(sefaz::resposta::cancelamento::from_xml(resposta, s));
    case 2: return sefaz::resposta::evento(sefaz::resposta::carta_correcao::from_xml(resposta, s));
    case 3: return sefaz::resposta::evento(sefaz::resposta::epec_nfe::from_xml(resposta, s));
    default:
        // Pushing the error gives the log a reason with the event type in it. The caller tests
        // both the stack and the empty optional, and stops at ler_resposta.
        tovra::app::status::push_erro_interno(s, std::string("Load Resposta"),
                                              "Evento de tipo desconhecido: " + requisicao.get_tipo_evento());
        return {};
    }
}

// The message needs a {0}, which is filled with the key. The key is also handed over separately as
// context, next to the company's CNPJ.
void registrarFalha(const char* mensagem, const stack& s, const QString& chave) {
    tovra::app::log::log_result_stack_with_context(categorias::entidade_documentoeletronico,
                                                   tovra::app::format(mensagem, chave), s, chave.toStdString(),
                                                   tovra::core::cnpj());
}

// Adds xml under nome; a name already taken gets "_2", "_3", ...
void incluir(QMap<QString, byte_array>& mapa, const QString& nome, byte_array xml) {
    // Counting starts at 2 because the first file keeps the plain name. Three files called
    // "X-inut" become "X-inut", "X-inut_2" and "X-inut_3".
    QString livre = nome;
    for (int n = 2; mapa.contains(livre); ++n) livre = nome + QStringLiteral("_%1").arg(n);
    if (livre != nome) {
        tovra::app::log::logger record;
        tovra::app::log::warning(record, categorias::entidade_documentoeletronico,
                                 "Nome de arquivo repetido no download: {0}; incluído como {1}", nome, livre)
            << lumo::log::v0::flush;
    }
    // QMap::insert replaces the value of an existing key, so the search above for a free name is
    // what keeps an earlier file from being lost.
    mapa.insert(livre, std::move(xml));
}

// "(a) AND (b) ..." of the conditions.
QString juntar(const QStringList& condicoes) {
    // The parentheses keep an OR inside one condition from spreading over its neighbours: "a" and
    // "b OR c" become "(a) AND (b OR c)". An empty list gives an empty text, which would leave a
    // broken WHERE clause, so both callers test for that first.
    QString texto;
    for (const QString& c : condicoes) texto += (texto.isEmpty() ? QStringLiteral("(") : QStringLiteral(" AND (")) + c + ")";
    return texto;
}

}  // namespace

// Runs load, read request, read answer, join and save in that order, and each step that fails
// leaves its own value in etapa. Unlike the event version it does not test for empty texts;
// montarXmlDistribuicao checks the answer before it calls.
byte_array montarXmlDistribuicaoAutorizacao(const std::vector<std::uint8_t>& requisicao,
                                            const std::vector<std::uint8_t>& resposta, stack& s,
                                            EtapaDistribuicao* etapa) {
    lumo::xml::v0::document req, resp;
    if (!carregarPar(requisicao, resposta, req, resp, s, etapa)) return {};
    const auto documento = sefaz::requisicao::documento_fiscal::from_xml(req, s);
    if (s.has_failed()) return parar(etapa, EtapaDistribuicao::ler_envio);
    const auto protocolo = sefaz::resposta::protocolo_nfe::from_xml(resp, s);
    if (s.has_failed()) return parar(etapa, EtapaDistribuicao::ler_resposta);
    const auto dist = distribuicao::autorizacao::from_data(documento, protocolo, s);
    if (s.has_failed()) return parar(etapa, EtapaDistribuicao::juntar);
    return salvarElemento(dist.get_xml(), s, etapa);
}

byte_array montarXmlDistribuicaoEvento(const std::vector<std::uint8_t>& requisicao,
                                       const std::vector<std::uint8_t>& resposta, stack& s, EtapaDistribuicao* etapa) {
    // A missing half means there is no event to distribute. The result is empty, the stack gets no
    // failure and etapa is not written, so callers can pass the pair of a document that never had
    // such an event.
    if (requisicao.empty() || resposta.empty()) return {};
    lumo::xml::v0::document req, resp;
    if (!carregarPar(requisicao, resposta, req, resp, s, etapa)) return {};
    // The event itself, also when the stored request is the envEvento batch.
    const auto evento = sefaz::requisicao::evento::from_xml(req, s);
    if (s.has_failed()) return parar(etapa, EtapaDistribuicao::ler_envio);
    // The answer is read only now because its type depends on the event just parsed from the
    // request.
    const auto lida = lerRespostaEvento(evento, resp, s);
    if (s.has_failed() || !lida) return parar(etapa, EtapaDistribuicao::ler_resposta);
    const auto dist = distribuicao::evento::from_data(evento, lida.value(), s);
    if (s.has_failed()) return parar(etapa, EtapaDistribuicao::juntar);
    return salvarElemento(dist.get_xml(), s, etapa);
}

// Builds the three XMLs independently: a failed one stays empty and is logged, and the others are
// still tried. Only failed database reads reach the caller through error; a failed build shows in
// the log and in its empty member.
XmlDistribuicao DocumentoEletronico::montarXmlDistribuicao(TOVRA::Sql::Database& xml_db, const QString& chave,
                                                           TOVRA::Sql::Error& error) {
    XmlDistribuicao xmls;
    // Each read clears the Error; the caller gets the last failure of the three.
    TOVRA::Sql::Error falha;
    // Copies only a set Error, so a later read that succeeds does not wipe out an earlier failure.
    const auto guardar = [&] {
        if (error) falha = error;
    };
    std::vector<std::uint8_t> envio, resposta;
    carregarXmlAutorizacao(xml_db, chave, envio, resposta, error);
    guardar();
    // A document the authority has not answered yet (issued in FS-DA and
    // still Pendente) has no authorization to distribute, which is no
    // failure: nothing is built.
    if (!resposta.empty()) {
        // Each build gets a stack of its own. With a shared one, a failed authorization would make
        // the cancellation stop at its first has_failed() test.
        stack sa;
        xmls.autorizacao = montarXmlDistribuicaoAutorizacao(envio, resposta, sa);
        if (sa.has_failed())
            registrarFalha("Falha ao montar XML de distribuição de autorização. chave: {0}", sa, chave);
    }

    // The pair reader leaves both vectors untouched when there is no row or the read fails.
    // Without clearing them, the authorization texts would be taken for a cancellation.
    envio.clear();
    resposta.clear();
    carregarXmlCancelamento(xml_db, chave, envio, resposta, error);
    guardar();
    stack sc;
    xmls.cancelamento = montarXmlDistribuicaoEvento(envio, resposta, sc);
    if (sc.has_failed()) registrarFalha("Falha ao montar XML de distribuição de cancelamento. chave: {0}", sc, chave);

    envio.clear();
    resposta.clear();
    auto cce = registro::executar(xml_db,
                                  QStringLiteral("SELECT xml_envio_cartacorrecao, xml_resposta_cartacorrecao FROM doce_xml "
                                                 "WHERE chave = :chave"),
                                  {{"chave", chave}}, error);
    // With no row, or with NULL columns, the vectors stay empty and montarXmlDistribuicaoEvento
    // returns empty bytes without a failure. Most documents without a correction letter are
    // handled by that path alone.
    if (!error && cce.fetch(error)) {
        const auto r = cce.record();
        if (!r.value(std::uint64_t{0}).isNull()) envio = r.value(std::uint64_t{0}).value<std::vector<std::uint8_t>>();
        if (!r.value(std::uint64_t{1}).isNull()) resposta = r.value(std::uint64_t{1}).value<std::vector<std::uint8_t>>();
    }
    guardar();
    // From here error holds the last failure of the three reads, or is clear when all of them
    // worked. It has to come after the last guardar(), which still reads error.
    error = falha;
    stack sk;
    xmls.carta_correcao = montarXmlDistribuicaoEvento(envio, resposta, sk);
    if (sk.has_failed()) registrarFalha("Falha ao montar XML de distribuição de carta correção. chave: {0}", sk, chave);
    return xmls;
}

// Collects the files in two passes, documents first and then voided number ranges, each switched
// on by bits of mascara. A database error in the main queries gives an empty map with error set;
// reaching limite gives the files gathered so far with excedeu set. Documents are selected by
// idempresa, while cnpj serves only to find and name the voided ranges.
QMap<QString, byte_array> DocumentoEletronico::carregarXmlsDownload(
    const QString& cnpj, TOVRA::Sql::Database& db, TOVRA::Sql::Database& xml_db,
    lumo::core::v0::optional<QDate> inicio, lumo::core::v0::optional<QDate> fim,
    lumo::core::v0::optional<unsigned> numero_inicial, lumo::core::v0::optional<unsigned> numero_final,
    lumo::core::v0::optional<unsigned> serie_inicial, lumo::core::v0::optional<unsigned> serie_final,
    std::uint16_t mascara, tovra::app::modelo_nota modelo, std::uint64_t idempresa, TOVRA::Sql::Error& error,
    std::size_t limite, bool* excedeu) {
    QMap<QString, byte_array> mapa;
    // Adds one file while the selection stays within limite bytes; false
    // (and excedeu set) once it would not.
    std::size_t total = 0;
    const auto adicionar = [&](const QString& nome, byte_array xml) {
        // The size is counted before the file is stored, and a total equal to the limit still
        // fits. With limite 1000 and 900 bytes gathered, a file of 100 is added and one of 101 is
        // refused. Callers must stop at false, because total already includes the refused file.
        total += xml.size();
        if (total > limite) {
            // The flag is only ever set to true here, so the caller has to start it as false.
            if (excedeu) *excedeu = true;
            return false;
        }
        incluir(mapa, nome, std::move(xml));
        return true;
    };
    const std::uint32_t numeroModelo = tovra::app::numero_modelo(modelo);

    // Situation column codes of the mask: bit 0 -> 4, bit 1 -> 7, bit 3 -> 6.
    QStringList situacoes;
    // Bit 2 (0x4) is absent from this list because it selects voided ranges, which live in another
    // table and are read in the second pass.
    if (mascara & 0x1) situacoes << QStringLiteral(" situacao = 4");
    if (mascara & 0x2) situacoes << QStringLiteral(" situacao = 7");
    if (mascara & 0x8) situacoes << QStringLiteral(" situacao = 6");

    // Each filter counts only when both of its ends are given; a lone start or end is ignored. The
    // two lists grow side by side because the tables share the date and series columns but store
    // numbers differently. The parameters in filtros serve both queries.
    QStringList condDocumentos, condInutilizacoes;
    registro::Parametros filtros;
    if (inicio && fim) {
        const QString periodo = QStringLiteral("data_emissao >= :inicio AND data_emissao <= :fim");
        condDocumentos << periodo;
        condInutilizacoes << periodo;
        filtros.emplace_back("inicio", QDateTime(inicio.value(), QTime(0, 0, 0)));
        // The end is stretched to the last second of the day so that the final date is included.
        // With both dates on the same day, the period runs from 00:00:00 to 23:59:59 of it.
        filtros.emplace_back("fim", QDateTime(fim.value(), QTime(23, 59, 59)));
    }
    if (numero_inicial && numero_final) {
        condDocumentos << QStringLiteral("numero >= :ni AND numero <= :nf");
        // A voided row covers a range, so it matches when it overlaps the requested one. For a
        // request of 10 to 20, the first part finds 15 to 30 (20 lies inside it), the second finds
        // 5 to 12 (10 lies inside it) and the third finds 12 to 14, which lies wholly within the
        // request.
        condInutilizacoes << QStringLiteral(
            "(:nf <= numero_nota_final AND :nf >= numero_nota_inicial) OR (:ni >= numero_nota_inicial AND :ni <= "
            "numero_nota_final) OR (:ni <= numero_nota_inicial AND :nf >= numero_nota_final)");
        filtros.emplace_back("ni", std::uint32_t{numero_inicial.value()});
        filtros.emplace_back("nf", std::uint32_t{numero_final.value()});
    }
    if (serie_inicial && serie_final) {
        const QString serie = QStringLiteral("serie >= :si AND serie <= :sf");
        condDocumentos << serie;
        condInutilizacoes << serie;
        filtros.emplace_back("si", std::uint32_t{serie_inicial.value()});
        filtros.emplace_back("sf", std::uint32_t{serie_final.value()});
    }

    // Without a single complete filter nothing is queried, so a call with no period, numbers or
    // series does not fetch every document of the company.
    if (!situacoes.isEmpty() && !condDocumentos.isEmpty()) {
        registro::Parametros p = filtros;
        p.emplace_back("modelo", numeroModelo);
        p.emplace_back("idempresa", idempresa);
        auto docs = registro::executar(db,
                                       QStringLiteral("SELECT chave, situacao, modelo FROM documento_eletronico WHERE %1 AND "
                                                      "(%2) AND modelo = :modelo AND idempresa = :idempresa")
                                           .arg(juntar(condDocumentos), situacoes.join(QStringLiteral(" OR "))),
                                       p, error);
        if (error) {
            tovra::app::database::log_sql_error(error);
            return {};
        }
        while (docs.fetch(error)) {
            const auto r = docs.record();
            const QString chave = registro::texto(r, "chave");
            const auto situacao = registro::u32(r, "situacao");
            const bool nfe = registro::u32(r, "modelo") == 55;
            // Problems with one document's XML stay in this local Error. They are logged and the
            // loop goes on, while error remains reserved for the main query.
            TOVRA::Sql::Error xmlError;
            std::vector<std::uint8_t> envio, resposta;
            // The reader returns false both for a missing row and for a failed read; xmlError
            // tells them apart, so the SQL error is logged only in the second case.
            if (!carregarXmlAutorizacao(xml_db, chave, envio, resposta, xmlError)) {
                tovra::app::log::logger record;
                tovra::app::log::error(record, categorias::entidade_documentoeletronico, "Nota sem registro de XML: {0}",
                                       chave)
                    << tovra::app::log::argument("chave", chave) << lumo::log::v0::flush;
                if (xmlError) tovra::app::database::log_sql_error(xmlError);
            } else {
                stack s;
                auto xml = montarXmlDistribuicaoAutorizacao(envio, resposta, s);
                if (s.has_failed())
                    registrarFalha("Falha ao montar XML de distribuição de autorização para download. chave: {0}", s, chave);
                if (!adicionar(chave + (nfe ? QStringLiteral("-nfe") : QStringLiteral("-nfce")), std::move(xml)))
                    return mapa;
            }
            // Situation 7 is the one with a cancellation to deliver, so such a document can give
            // two files, the second ending in "-caneve". This runs even when its authorization row
            // was not found.
            if (situacao != 7) continue;
            envio.clear();
            resposta.clear();
            // A row without a cancellation request is skipped silently; only a failed read is
            // logged.
            if (carregarXmlCancelamento(xml_db, chave, envio, resposta, xmlError) && !envio.empty()) {
                stack s;
                auto xml = montarXmlDistribuicaoEvento(envio, resposta, s);
                if (s.has_failed())
                    registrarFalha("Falha ao montar XML de distribuição de cancelamento para download. chave: {0}", s, chave);
                if (!adicionar(chave + QStringLiteral("-caneve"), std::move(xml))) return mapa;
            } else if (xmlError) {
                tovra::app::database::log_sql_error(xmlError);
            }
        }
        // fetch() also returns false on an error, so the end of the loop alone does not prove that
        // all rows were read. On an error the files gathered so far are dropped rather than passed
        // off as the full set.
        if (error) {
            tovra::app::database::log_sql_error(error);
            return {};
        }
    }

    if ((mascara & 0x4) && !condInutilizacoes.isEmpty()) {
        registro::Parametros p = filtros;
        p.emplace_back("modelo", numeroModelo);
        p.emplace_back("idempresa", idempresa);
        auto inuts = registro::executar(db,
                                        QStringLiteral("SELECT ano, serie, modelo, numero_nota_inicial, numero_nota_final "
                                                       "FROM inutilizacao WHERE %1 AND modelo = :modelo AND idempresa = "
                                                       ":idempresa")
                                            .arg(juntar(condInutilizacoes)),
                                        p, error);
        if (error) {
            tovra::app::database::log_sql_error(error);
            return {};
        }
        while (inuts.fetch(error)) {
            const auto r = inuts.record();
            const auto ano = registro::u32(r, "ano"), serie = registro::u32(r, "serie"),
                       mod = registro::u32(r, "modelo"), ini = registro::u32(r, "numero_nota_inicial"),
                       fimNum = registro::u32(r, "numero_nota_final");
            // Stored rows lying inside the voided range are taken, so one range may give several
            // files: 10 to 20 matches stored rows 10 to 20 and 12 to 15. The query reuses error,
            // which is why it is tested here and after the inner loop, before the outer fetch goes
            // on.
            auto xmls = registro::executar(xml_db,
                                           QStringLiteral("SELECT xml_resposta, xml_envio FROM doce_inutilizacao_xml WHERE "
                                                          "ano = :ano AND serie = :serie AND modelo = :modelo AND "
                                                          "numero_inicial >= :ini AND numero_final <= :fim AND cnpj = :cnpj"),
                                           {{"ano", ano}, {"serie", serie}, {"modelo", mod}, {"ini", ini}, {"fim", fimNum},
                                            {"cnpj", cnpj}},
                                           error);
            if (error) {
                tovra::app::database::log_sql_error(error);
                return {};
            }
            // The parts are joined without separators, and every row found for this range gets the
            // same name. incluir() then tells them apart with its numbered suffix. Range 10 to 12,
            // series 1, model 55 and year 24 give the CNPJ followed by "101215524-inut".
            const QString nome = cnpj + QString::number(ini) + QString::number(fimNum) + QString::number(serie) +
                                 QString::number(mod) + QString::number(ano) + QStringLiteral("-inut");
            while (xmls.fetch(error)) {
                const auto x = xmls.record();
                // This SELECT names the answer first and the request second, the reverse of the
                // doce_xml reads, so the indexes must follow that order.
                const auto resposta = x.value(std::uint64_t{0}).value<std::vector<std::uint8_t>>();
                const auto envio = x.value(std::uint64_t{1}).value<std::vector<std::uint8_t>>();
                stack s;
                byte_array xml;
                if (!envio.empty() && !resposta.empty()) {
                    // The lambda receives the roots in the order montar() passes them, request and
                    // then answer. The stack is new for each row, so one failed join does not
                    // block the following ones.
                    xml = montar(envio, resposta, s, [](const element& a, const element& b, stack& st) {
                        return distribuicao::inutilizacao::from_xml(a, b, st);
                    });
                }
                if (s.has_failed())
                    tovra::app::log::log_result_stack(categorias::entidade_documentoeletronico,
                                                      "Falha ao montar XML de distribuição de inutilização para download", s);
                if (!adicionar(nome, std::move(xml))) return mapa;
            }
            if (error) {
                tovra::app::database::log_sql_error(error);
                return {};
            }
        }
        if (error) {
            tovra::app::database::log_sql_error(error);
            return {};
        }
    }
    return mapa;
}

}  // namespace TOVRA::App::Entidade
