// The cancellation entry and its first stage: the company, the access key
// and the document are checked in a fixed order, then the request (normal,
// with the NFC-e deadline, or by substitution) and the event are built.
#include "app/servico/cancelar.h"

#include <QString>

#include <lumo/core/v0/converter.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/xml/v0/document.h>

#include "app/conversoes.h"
#include "app/database.h"
#include "app/servico/autorizacao.h"
#include "app/servico/cancelarlog.h"
#include "app/servico/status.h"
#include "app/servico/trava.h"
#include "app/situacaodocumento.h"

namespace tovra::app::servico {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::Empresa;
namespace clog = cancelar_log;
namespace st = status;
namespace sefaz = lumo::erp::v0::erfb::nfe::sefaz_data;
using lumo::erp::v0::erfb::chave_acesso;

// The application version the substitution event names: the daemon's and
// the fiscal library's it is built against, as the version banner shows them.
constexpr const char* versao_aplicativo = "2.5.18, 0.5.0";

// Reads an access key; a refusal replaces the stack by the converter's item
// (code 1 for a text it cannot take, 2 for a key whose digits are wrong).
bool converter_chave(const std::string& texto, chave_acesso& chave, stack& s) {
    // Codes other than these two count as a successful conversion and leave the stack untouched,
    // so callers branch on the return value and not on s.
    const int r = lumo::core::v0::make_value(chave, texto);
    if (r != lumo::core::v0::converter_invalid_parameter && r != lumo::core::v0::converter_invalid_value) return true;
    // Clearing first leaves the converter's item as the lowest one; the callers then push geral
    // code 11 above it to name the operation and the field.
    s.clear();
    s.push_item(lumo::core::v0::converter_result_category::instance(),
                r == lumo::core::v0::converter_invalid_parameter ? 1 : 2);
    return false;
}

// The document of a key; empty with the stack replaced. chave_log is the
// key the stack log names as the request's.
lumo::core::v0::optional<DocumentoEletronico> carregar_documento(const std::string& chave,
                                                                 const std::string& chave_log,
                                                                 const tovra::core::cnpj& cnpj, stack& s) {
    // The two keys differ only when a substitute is loaded: the texts and the plain error line
    // then name the substitute, while the stack log stays filed under the note being cancelled.
    // The lambdas capture by reference, which is enough as long as they are used only during this
    // call.
    return carregar_documento_servico(
        chave, {"Erro ao carregar documento {0} do servidor", "Documento {0} não existe no servidor"},
        {[&](const std::string& texto, const stack& p) { clog::pilha(texto, p, chave_log, cnpj); },
         [&](const std::string& texto) { clog::erro(texto, {{"chave", chave}, {"cnpj", cnpj.to_string()}}); }},
        s);
}

// One cancellation, authorization or resolution of a key at a time: takes
// the key's lock (error: the connection's failure). False with the stack
// replaced and logged.
bool travar(trava_nomeada& trava, TOVRA::Sql::Error& error, const cancelar_entrada& entrada, stack& s) {
    // An error left by opening the connection skips obter altogether. After a false return, error
    // tells the two causes apart: set means the database failed, unset means the lock was not
    // obtained while another request held it.
    if (!error && trava.obter(error)) return true;
    if (error) {
        substituir_por_erro_sql(s, error);
    } else {
        s.clear();
        push_erro_interno(s, "Cancelar nota", "Outra requisição ocupou o registro desta chave durante toda a espera");
    }
    clog::pilha(format("Erro ao carregar documento {0} do servidor", entrada.chave), s, entrada.chave, entrada.cnpj);
    return false;
}

// A normal cancellation: the NFC-e deadline first.
sefaz::requisicao::cancelamento pedido_normal(const cancelar_entrada& entrada, const DocumentoEletronico& documento,
                                              stack& s) {
    // Failure is reported only through s, and the empty request returned with it must not be used.
    // For other models no deadline is checked here.
    if (documento.modelo() == modelo_nota::nfce) {
        verificar_prazo_cancelamento(documento, entrada.cnpj, s);
        if (s.has_failed()) return {};
    }
    // Calling value() relies on processo_cancelamento having already turned away a document
    // without a protocol; a new caller must make the same check.
    return sefaz::requisicao::cancelamento::from_data(entrada.justificativa,
                                                      documento.protocoloAutorizacao().value(), s);
}

// A cancellation by substitution; a normal one when the substitute is
// cancelled or denied. A failure other than the deadline gets cancelamento
// code 2 on top.
sefaz::requisicao::cancelamento pedido_substituicao(const cancelar_entrada& entrada,
                                                    const DocumentoEletronico& documento, stack& s) {
    const std::string& substituta = entrada.chave_substituta.value();
    const std::string chave = documento.chave().toStdString();
    const std::string cnpj = entrada.cnpj.to_string();
    sefaz::requisicao::cancelamento pedido;
    chave_acesso chave_substituta;
    // A refused key ends with three layers on the stack: the converter's item, geral code 11, and
    // cancelamento code 2 from the common exit below. The branches here do not return early, so
    // that they all pass through that exit.
    if (!converter_chave(substituta, chave_substituta, s)) {
        st::push<st::geral_result_category, 11>(s, std::string("cancelar"), std::string("chave_acesso"));
        clog::erro(format("Campo com valor inválido: Chave acesso {0}", substituta),
                   {{"chave", chave}, {"chave_substituta", substituta}, {"cnpj", cnpj}});
    } else if (auto outro = carregar_documento(substituta, chave, entrada.cnpj, s)) {
        const auto situacao = outro->situacao();
        if (situacao == situacao_documento::autorizado) {
            // The state code comes from the substitute's key, not from the key being cancelled,
            // whereas the protocol is that of the note being cancelled.
            pedido = sefaz::requisicao::cancelamento::from_data(
                entrada.justificativa, documento.protocoloAutorizacao().value(),
                lumo::erp::v0::get_codigo_ibge(chave_substituta.get_estado()), versao_aplicativo, chave_substituta,
                s);
        } else if (situacao == situacao_documento::cancelado || situacao == situacao_documento::denegado) {
            clog::aviso(format("Documento de substituição {0} está cancelado ou denegado, utilizando cancelamento "
                               "normal",
                               substituta),
                        {{"cnpj", cnpj}, {"chave", chave}, {"chave_substituta", substituta}});
            // The fallback is subject to the same NFC-e deadline as a plain cancellation, so a
            // deadline failure can also come out of this function.
            pedido = pedido_normal(entrada, documento, s);
        } else {
            st::replace<st::geral_result_category, 7>(s, situacao,
                                                      std::string("O documento de substituição deve estar autorizado"));
            clog::erro(format("Documento de substituição {0} não está autorizado", substituta),
                       {{"cnpj", cnpj}, {"chave", chave}, {"chave_substituta", substituta}});
        }
    }
    if (s.has_failed()) {
        // A late cancellation is recognised by cancelamento code 1 and goes out unchanged, so the
        // caller still sees the deadline as the reason. Other failures are wrapped: a substitute
        // in an unsuitable situation, for example, leaves geral code 7 with cancelamento code 2
        // over it.
        const bool prazo = s.get_category() == st::cancelamento_result_category::instance() && s.get_value() == 1;
        if (!prazo) st::push<st::cancelamento_result_category, 2>(s);
        return {};
    }
    return pedido;
}

}  // namespace

// Both entries of this file start here, so a company that cannot be loaded gives the same stack
// and log lines in either. An empty return means the reason is in s.
lumo::core::v0::optional<Empresa> carregar_empresa_cancelamento(const tovra::core::cnpj& cnpj,
                                                                const std::string& chave, stack& s) {
    return carregar_empresa_servico(
        cnpj,
        {"Erro ao carregar dados da empresa {0}", "Empresa {0} não cadastrada no servidor",
         "Empresa {0} está com fuso horário inválido"},
        {[&](const std::string& texto, const stack& p) { clog::pilha(texto, p, chave, cnpj); },
         [&](const std::string& texto) { clog::erro(texto, {{"cnpj", cnpj.to_string()}}); }},
        s);
}

resultado_cancelar cancelar(const cancelar_entrada& entrada, stack& s) {
    resultado_cancelar resultado = processo_cancelamento(entrada, s);
    // Success is judged by the stack, not by the status code in the result. The code and reason
    // are only copied into the log line, and a failed run returns its result without this line.
    if (s.has_succedded()) {
        log::logger record;
        log::information(record, clog::categoria(), "Cancelamento concluído com sucesso, nota {0}: {1} - {2}",
                         entrada.chave, resultado.codigo_status, resultado.motivo)
            << log::argument("cnpj", entrada.cnpj.to_string()) << log::argument("chave", entrada.chave)
            << lumo::log::v0::flush;
    }
    return resultado;
}

// Each stage that fails returns an empty result with the cause in s, so callers must look at s
// first. The cheap checks of company and key come before the lock, and everything that depends on
// the document's state comes after it.
resultado_cancelar processo_cancelamento(const cancelar_entrada& entrada, stack& s) {
    // Items left by an earlier use of the stack would make the has_failed checks below stop a
    // sound request.
    s.clear();
    const std::string cnpj = entrada.cnpj.to_string();

    auto empresa = carregar_empresa_cancelamento(entrada.cnpj, entrada.chave, s);
    if (!empresa) return {};

    chave_acesso chave;
    if (!converter_chave(entrada.chave, chave, s)) {
        st::push<st::geral_result_category, 11>(s, std::string("cancelar"), std::string("chave_acesso"));
        clog::erro(format("Campo com valor inválido: Chave acesso {0}", entrada.chave),
                   {{"chave", entrada.chave}, {"cnpj", cnpj}});
        return {};
    }

    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    // The lock name is built from the key text: a key "123" would give "tovra.registro.123".
    // registrar_cancelamento_guardado builds the same name, which is what makes the two exclude
    // each other, so the prefix must change in both places together. As a local, trava lives until
    // this function returns, sending included.
    trava_nomeada trava(db, "tovra.registro." + QString::fromStdString(entrada.chave));
    if (!travar(trava, error, entrada, s)) return {};

    // Loaded only once the lock is held, so a request that waited for another one on the same key
    // judges the situation that one left behind.
    auto documento = carregar_documento(entrada.chave, entrada.chave, entrada.cnpj, s);
    if (!documento) return {};
    const std::string chave_documento = documento->chave().toStdString();
    if (documento->situacao() != situacao_documento::autorizado) {
        st::replace<st::geral_result_category, 7>(s, documento->situacao(), std::string());
        clog::erro(format("Documento {0} não está autorizado.", entrada.chave),
                   {{"chave", entrada.chave}, {"cnpj", cnpj}});
        return {};
    }
    // Both request builders call value() on this optional, so its absence has to end the run here,
    // as an internal error.
    if (!documento->protocoloAutorizacao()) {
        s.clear();
        push_erro_interno(s, "Cancelar nota",
                          format("O documento {0} está com a situação \"Autorizada\" porém não possui protocolo de "
                                 "autorização.",
                                 chave_documento)
                              .c_str());
        clog::erro(format("Documento {0} não possui protocolo de autorização", entrada.chave),
                   {{"chave", entrada.chave}, {"cnpj", cnpj}});
        return {};
    }

    // The presence of a substitute key alone picks the road; whether its text is a usable key is
    // decided inside pedido_substituicao.
    const auto pedido = entrada.chave_substituta ? pedido_substituicao(entrada, documento.value(), s)
                                                 : pedido_normal(entrada, documento.value(), s);
    if (s.has_failed()) return {};

    // The event carries the company's local time, not the server's: a company at UTC-3 gives an
    // offset of -10800 seconds.
    const auto agora = lumo::core::v0::datetime::now().to_offset(fuso_horario_em_segundos(empresa.value()));
    auto evento = sefaz::requisicao::evento::from_data(pedido, chave, empresa->ambiente(), agora, s);
    if (s.has_failed()) {
        clog::pilha("Falha ao obter requisição de evento", s, entrada.chave, entrada.cnpj);
        return {};
    }
    return enviar_evento_cancelamento(entrada, empresa.value(), documento.value(), evento, s);
}

// Completes a cancellation from the answer already stored, without sending an event. On falha the
// cause is in s; nao_autorizado and outra_resposta are ordinary outcomes for which this function
// pushes nothing, so callers must tell the cases apart by the returned value.
cancelamento_guardado registrar_cancelamento_guardado(const cancelar_entrada& entrada, stack& s) {
    s.clear();
    const auto empresa = carregar_empresa_cancelamento(entrada.cnpj, entrada.chave, s);
    if (!empresa) return cancelamento_guardado::falha;
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    trava_nomeada trava(db, "tovra.registro." + QString::fromStdString(entrada.chave));
    if (!travar(trava, error, entrada, s)) return cancelamento_guardado::falha;
    // Read again under the lock, the row and its answer alike: another
    // cancellation or a resolution may have saved either since the caller
    // read them, and the row must take the answer that stays stored.
    const auto documento = carregar_documento(entrada.chave, entrada.chave, entrada.cnpj, s);
    if (!documento) return cancelamento_guardado::falha;
    if (documento->situacao() != situacao_documento::autorizado) return cancelamento_guardado::nao_autorizado;
    lumo::core::v0::optional<std::vector<std::uint8_t>> guardada;
    auto& xml_db = database::xml_database(error);
    // error is still unset after travar succeeded, so a value here comes from opening the XML
    // database. Loading is then skipped, and both kinds of failure meet in the check below.
    if (!error) {
        // Only the cancellation answer is asked for, written through the pointer into guardada;
        // the entry of null pointers ends the list.
        const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_resposta_cancelamento", nullptr, &guardada, false},
                                                           {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::carregarXml(xml_db, documento.value(), colunas, error);
    }
    if (error) {
        substituir_por_erro_sql(s, error);
        clog::pilha("Erro ao obter XML de resposta do cancelamento " + entrada.chave, s, entrada.chave, entrada.cnpj);
        return cancelamento_guardado::falha;
    }
    if (!guardada || guardada->empty()) return cancelamento_guardado::outra_resposta;
    // Reading uses its own stack, so an answer that cannot be parsed becomes outra_resposta and
    // leaves no failure in s.
    stack leitura;
    const auto xml = lumo::xml::v0::document::load(lumo::core::v0::byte_array(guardada.value()), leitura);
    sefaz::resposta::cancelamento resposta;
    if (leitura.has_succedded()) resposta = sefaz::resposta::cancelamento::from_xml(xml, leitura);
    // The stored answer counts only if it was readable, has a status in the success group and
    // carries a protocol number. A stored rejection therefore never marks the note as cancelled.
    // The reading failure is tested first because resposta may still be default-built then.
    if (leitura.has_failed() ||
        lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta) != lumo::erp::v0::erfb::nfe::grupo_sucesso ||
        !resposta.get_numero_protocolo())
        return cancelamento_guardado::outra_resposta;
    if (!registrar_cancelamento(documento.value(), empresa.value(), resposta, error)) {
        substituir_por_erro_sql(s, error);
        clog::pilha("Erro ao persistir documento " + entrada.chave, s, entrada.chave, entrada.cnpj);
        return cancelamento_guardado::falha;
    }
    clog::aviso(
        format("O cancelamento da nota {0} foi guardado a partir da resposta já armazenada da receita", entrada.chave),
        {{"chave", entrada.chave}, {"cnpj", entrada.cnpj.to_string()}});
    return cancelamento_guardado::registrado;
}

}  // namespace tovra::app::servico
