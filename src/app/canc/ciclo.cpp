#include "app/canc/ciclo.h"

#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <QDateTime>
#include <QStringList>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/status_resposta.h>
#include <lumo/xml/v0/document.h>

#include "app/canc/rules.h"
#include "app/database.h"
#include "app/entidade/documentoeletronico.h"
#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/cancelar.h"
#include "app/situacaodocumento.h"
#include "app/variaveisambiente.h"

namespace tovra::app::canc {

namespace {

using lumo::core::v0::result::stack;
using TOVRA::App::Entidade::DocumentoEletronico;
using TOVRA::App::Entidade::PedidoCancelamento;
using lumo::log::v0::level;
using std::chrono::minutes;
namespace cat = log::categories;

constexpr minutes inicio_manha{7 * 60};
constexpr minutes inicio_tarde{13 * 60};
// A request whose cancellation keeps failing is given up this long after it was made.
constexpr std::int64_t validade_pedido_ms = 86400000;

std::string texto_erro(const TOVRA::Sql::Error& error) {
    if (error.driverError() && !error.driverError()->message().isEmpty())
        return error.driverError()->message().toStdString();
    return error.condition().message();
}

// A record of the request on "tovra.cancserverservice" with "chave" and "cnpj".
template <typename... Args>
void registrar(level nivel, const PedidoCancelamento& pedido, std::string_view texto, const Args&... valores) {
    log::logger record;
    log::detail::make(record, cat::cancserverservice, nivel, texto, valores...)
        << log::argument("chave", pedido.chave().toStdString()) << log::argument("cnpj", pedido.cnpj().to_string())
        << lumo::log::v0::flush;
}

// Stamps the answer time on the request's row (an update of its id, never
// an insert); a failure leaves it pending, logged.
void responder(const PedidoCancelamento& pedido) {
    PedidoCancelamento respondido = pedido;
    respondido.setDataResposta(QDateTime::currentDateTime());
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (!error && PedidoCancelamento::atualizar(db, respondido, error) && !error) return;
    log::write(cat::cancserverservice, level::error, "Erro ao atualizar informações no banco");
}

// A request whose cancellation could not be carried out this cycle is
// given up (answered) once it is older than validade_pedido_ms; until then
// it stays pending for the next cycle.
void desistir_se_vencido(const PedidoCancelamento& pedido) {
    const std::int64_t idade = QDateTime::currentMSecsSinceEpoch() - pedido.dataPedido().toMSecsSinceEpoch();
    if (idade > validade_pedido_ms) responder(pedido);
}

// What the cycle does with a request whose cancellation answer is stored.
enum class pela_resposta {
    tratado,   // answered, or left pending for a later cycle
    cancelar,  // the stored answer is a duplicate: cancelled again, as a repeated request is
};

// The request answered from the cancellation response already stored. An
// answer that registered the event (success and a protocol number) while
// the document is still Autorizado means that the document's save failed
// after it: the document is cancelled from it first, as the exchange would
// have; while that save fails, or when the answer stored under the key's
// lock is no longer that one, the request stays pending. A duplicate (573)
// proves nothing by itself: the document is cancelled again, which meets the
// duplicate and settles it from the authority's query.
pela_resposta responder_pela_resposta(const PedidoCancelamento& pedido, const servico::cancelar_entrada& entrada,
                                      const std::vector<std::uint8_t>& bytes) {
    const std::string chave = pedido.chave().toStdString();
    stack s;
    const auto documento = lumo::xml::v0::document::load(lumo::core::v0::byte_array(bytes), s);
    if (s.has_failed()) {
        log::log_result_stack_with_context(cat::cancserverservice, "Erro ao carregar XML de resposta do cancelamento",
                                           s, chave, pedido.cnpj());
        responder(pedido);
        return pela_resposta::tratado;
    }
    const auto resposta = lumo::erp::v0::erfb::nfe::sefaz_data::resposta::cancelamento::from_xml(documento, s);
    if (s.has_failed()) {
        log::log_result_stack_with_context(cat::cancserverservice, "Erro ao obter resposta do cancelamento", s, chave,
                                           pedido.cnpj());
        responder(pedido);
        return pela_resposta::tratado;
    }
    if (resposta.get_codigo_status() == servico::duplicidade_evento) return pela_resposta::cancelar;
    const int grupo = lumo::erp::v0::erfb::nfe::obter_grupo_status_resposta(resposta);
    if (grupo == lumo::erp::v0::erfb::nfe::grupo_sucesso && resposta.get_numero_protocolo()) {
        const auto guardado = servico::registrar_cancelamento_guardado(entrada, s);
        if (guardado == servico::cancelamento_guardado::registrado) {
            responder(pedido);
        } else if (guardado == servico::cancelamento_guardado::falha) {
            registrar(level::error, pedido, "Erro ao registrar o cancelamento guardado da nota {0}: {1}", chave,
                      std::string(s.get_message()));
            desistir_se_vencido(pedido);
        }
        // Otherwise the row, or its answer, was saved meanwhile: the next cycle reads them again.
        return pela_resposta::tratado;
    }
    static const char* const textos[] = {
        "Nota {0} já está cancelada",
        "Nota {0} possui status de erro não catalogado",
        "Nota {0} está com status de serviço paralisado",
        "Nota {0} já rejeitada anteriormente",
    };
    if (grupo >= 0 && grupo < 4) registrar(level::error, pedido, textos[grupo], chave);
    responder(pedido);
    return pela_resposta::tratado;
}

}  // namespace

ciclo::ciclo(std::vector<minutes> horarios) : horarios_(std::move(horarios)) {}

std::vector<minutes> ciclo::horarios_do_ambiente() {
    std::vector<minutes> horarios;
    const char* texto = std::getenv("TOVRA_HORARIO_CANC");
    if (texto == nullptr) return horarios;
    for (const QString& parte : QString::fromUtf8(texto).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QTime hora = QTime::fromString(parte.trimmed(), QStringLiteral("HH:mm"));
        if (hora.isValid()) horarios.push_back(minutes(hora.hour() * 60 + hora.minute()));
    }
    return horarios;
}

minutes ciclo::hora_local() {
    if (!horarios_.empty()) {
        const minutes hora = horarios_[std::min(proximo_horario_, horarios_.size() - 1)];
        ++proximo_horario_;
        return hora;
    }
    const std::time_t agora = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&agora, &local);
    return minutes(local.tm_hour * 60 + local.tm_min);
}

bool ciclo::deve_baixar(minutes hora) {
    if (hora >= inicio_manha && hora < inicio_tarde) {
        if (janela_manha_) return false;
        janela_manha_ = true;
        janela_tarde_ = false;
        return true;
    }
    if (janela_tarde_) return false;
    janela_manha_ = false;
    janela_tarde_ = true;
    return true;
}

bool ciclo::atualizar_regras() {
    if (!deve_baixar(hora_local())) return true;
    stack s;
    rules::instance().load_from_server(get_proxy(), s);
    if (s.has_succedded()) return true;
    log::log_result_stack(cat::cancserverservice, "Não foi possivel carregar configuração a partir do servidor", s);
    s.clear();
    log::write(cat::cancserverservice, level::information, "Carregando informações a partir da ultima válida");
    rules::instance().load_from_file(s);
    if (s.has_succedded()) return true;
    log::log_result_stack(cat::cancserverservice, "Não foi possivel carregar última configuração válida", s);
    return false;
}

ciclo::resultado ciclo::executar() {
    if (!atualizar_regras()) return resultado::sair_sem_regras;

    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    QVector<PedidoCancelamento> pendentes;
    if (!error) pendentes = PedidoCancelamento::carregarPendentes(db, error);
    if (error) {
        log::write(cat::cancserverservice, level::error, "Erro ao selecionar pedidos pendentes: {0}",
                   texto_erro(error));
        return resultado::encerrar_com_erro;
    }
    for (const auto& pedido : pendentes) tratar(pedido);
    return resultado::continuar;
}

void ciclo::tratar(const PedidoCancelamento& pedido) {
    const std::string chave = pedido.chave().toStdString();
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<DocumentoEletronico> documento;
    if (!error) documento = DocumentoEletronico::carregar(db, pedido.chave(), error);
    if (error) {
        // A passing database failure must not drop the request: it stays pending.
        registrar(level::error, pedido, "Erro ao carregar documento {0}: {1}", chave, texto_erro(error));
        return;
    }
    if (!documento) {
        registrar(level::error, pedido, "Documento não existe: {0}", chave);
        responder(pedido);
        return;
    }
    switch (documento->situacao()) {
        case situacao_documento::autorizado:
            cancelar(pedido, documento.value());
            return;
        case situacao_documento::rejeitado:
        case situacao_documento::denegado:
        case situacao_documento::cancelado:
            responder(pedido);
            return;
        default:  // registered, sent, received or pending: looked at again next cycle
            return;
    }
}

void ciclo::cancelar(const PedidoCancelamento& pedido, const DocumentoEletronico& documento) {
    const std::string chave = pedido.chave().toStdString();
    servico::cancelar_entrada entrada;
    entrada.cnpj = pedido.cnpj();
    entrada.chave = chave;
    entrada.justificativa = pedido.justificativa().toStdString();
    if (const auto substituta = pedido.chaveSubstituta()) entrada.chave_substituta = substituta->toStdString();

    TOVRA::Sql::Error error;
    auto& xml_db = database::xml_database(error);
    lumo::core::v0::optional<std::vector<std::uint8_t>> resposta;
    if (!error) {
        const TOVRA::App::Entidade::ColunaXml colunas[] = {{"xml_resposta_cancelamento", nullptr, &resposta, false},
                                                          {nullptr, nullptr, nullptr, false}};
        DocumentoEletronico::carregarXml(xml_db, documento, colunas, error);
    }
    if (error) {
        log::write(cat::cancserverservice, level::error, "Erro ao obter XML de resposta do cancelamento: {0}",
                   texto_erro(error));
        return;
    }
    if (resposta && !resposta->empty() &&
        responder_pela_resposta(pedido, entrada, resposta.value()) == pela_resposta::tratado)
        return;

    stack s;
    servico::cancelar(entrada, s);
    if (s.has_succedded()) {
        registrar(level::information, pedido, "Nota {0} cancelada com sucesso", chave);
        responder(pedido);
        return;
    }
    registrar(level::error, pedido, "Erro ao cancelar a nota {0}: {1}", chave, std::string(s.get_message()));
    desistir_se_vencido(pedido);
}

}  // namespace tovra::app::canc
