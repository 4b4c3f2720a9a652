// The standby manager of app/gerenciadorstandby.h. It lives with the service
// layer because it needs the fiscal library's states.
#include "app/gerenciadorstandby.h"

#include <QDateTime>
#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <lumo/core/v0/fatal.h>

#include "app/database.h"
#include "app/entidade/empresa.h"
#include "app/entidade/registro.h"
#include "app/entidade/standby.h"
#include "app/log.h"
#include "app/status.h"
#include "app/variaveisambiente.h"

namespace tovra::app {

namespace {

namespace Standby = TOVRA::App::Entidade::Standby;
namespace registro = TOVRA::App::Entidade::registro;
using lumo::core::v0::result::stack;

constexpr std::int64_t duracao_padrao_ms = 600000;
constexpr std::uint32_t falhas_para_standby = 5;

// The last instant a DATETIME column can hold.
QDateTime limite_do_banco() { return QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59)); }

// A window from now (one clock reading) of the given length; an end beyond
// the database's range is clamped to its last instant. The start is taken in
// whole seconds, as the DATETIME columns hold it, so that a server that rounds
// fractions up cannot store a start later than the moment of the call.
std::pair<QDateTime, QDateTime> janela_a_partir_de_agora(std::int64_t duracao_ms) {
    QDateTime inicio = QDateTime::currentDateTime();
    const QTime hora = inicio.time();
    inicio.setTime(QTime(hora.hour(), hora.minute(), hora.second()));
    const QDateTime limite = limite_do_banco();
    const std::int64_t duracao = std::max<std::int64_t>(duracao_ms, 0);
    const QDateTime fim = duracao >= inicio.msecsTo(limite) ? limite : inicio.addMSecs(duracao);
    return {inicio, fim};
}

void falha_sql(stack& s, const TOVRA::Sql::Error& error) {
    s.clear();
    status::push_erro_interno(s, error);
}

// The row found by the look-up was deleted before its update.
bool linha_sumiu(const TOVRA::Sql::Error& error) {
    return error && error.condition() == TOVRA::Sql::make_error_condition(TOVRA::Sql::Errc::row_not_found);
}

}  // namespace

struct gerenciador_standby::privado {
    std::mutex mutex;  // guards falhas; held through a state-wide standby
    // State below is protected by mutex.
    std::unordered_map<std::string, std::uint32_t> falhas;  // successive failures per counter key
};

const char* nome_servico_receita(servico_receita servico) {
    switch (servico) {
        case servico_receita::autorizacao: return "autorizacao";
        case servico_receita::consulta_cadastro: return "consulta_cadastro";
        case servico_receita::consulta_protocolo: return "consulta_protocolo";
        case servico_receita::inutilizacao: return "inutilizacao";
        case servico_receita::recepcao_evento: return "recepcao_evento";
        case servico_receita::retorno_autorizacao: return "retorno_autorizacao";
        case servico_receita::status: return "status";
    }
    LUMO_UNREACHABLE();
}

std::uint32_t gerenciador_standby::codigo_servico(servico_receita servico) {
    switch (servico) {
        case servico_receita::autorizacao: return 1;
        case servico_receita::consulta_cadastro: return 2;
        case servico_receita::consulta_protocolo: return 3;
        case servico_receita::inutilizacao: return 4;
        case servico_receita::recepcao_evento: return 6;
        case servico_receita::retorno_autorizacao: return 7;
        case servico_receita::status: return 8;
    }
    LUMO_UNREACHABLE();
}

gerenciador_standby::gerenciador_standby() : d_(std::make_unique<privado>()) {}
gerenciador_standby::~gerenciador_standby() = default;

gerenciador_standby& gerenciador_standby::instance() {
    static gerenciador_standby g;
    return g;
}

bool gerenciador_standby::esta_em_standby(const TOVRA::App::Entidade::Empresa& empresa, servico_receita servico) {
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    lumo::core::v0::optional<Standby::Janela> janela;
    if (!error) janela = Standby::carregarJanela(db, empresa.id(), codigo_servico(servico), error);
    if (error) {
        stack s;
        status::push_erro_interno(s, error);
        log::log_result_stack_with_context(log::categories::gerenciadorstandby,
                                           "Falha ao carregar informações de stand by", s, "", empresa.cnpj());
        return false;
    }
    if (!janela) return false;
    const auto& [inicio, fim] = janela.value();
    if (!inicio.isValid() || !fim.isValid()) return false;
    const QDateTime agora = QDateTime::currentDateTime();
    if (agora < inicio) return false;
    return !(fim < agora);
}

void gerenciador_standby::habilitar_standby(const TOVRA::App::Entidade::Empresa& empresa, servico_receita servico,
                                            std::int64_t duracao_ms, stack& s) {
    const std::uint32_t codigo = codigo_servico(servico);
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (error) return falha_sql(s, error);
    const auto [inicio, fim] = janela_a_partir_de_agora(duracao_ms);
    // Writers of one company's window race for its row: the loser (the row
    // came or went since the look-up, or InnoDB gave up a lock) looks again.
    for (int tentativa = 1; tentativa <= registro::kTentativasCorrida; ++tentativa) {
        if (tentativa > 1) registro::esperar_nova_tentativa(tentativa);
        error.clear();
        const auto id = Standby::carregarId(db, empresa.id(), codigo, error);
        if (!error) {
            if (id)
                Standby::atualizarJanela(db, id.value(), inicio, fim, error);
            else
                Standby::inserirJanela(db, empresa.id(), codigo, inicio, fim, error);
        }
        if (!error) return;
        if (!registro::corrida_perdida(error) && !linha_sumiu(error)) break;
    }
    falha_sql(s, error);
}

void gerenciador_standby::habilitar_standby_uf(lumo::erp::v0::estado uf, servico_receita servico,
                                               std::int64_t duracao_ms, stack& s) {
    const std::uint32_t codigo = codigo_servico(servico);
    const QString sigla = QString::fromLatin1(lumo::erp::v0::get_uf(uf));
    TOVRA::Sql::Error error;
    auto& db = database::tovra_database(error);
    if (error) return falha_sql(s, error);
    const auto [inicio, fim] = janela_a_partir_de_agora(duracao_ms);
    // It races with the writers of single companies' rows as they do.
    for (int tentativa = 1; tentativa <= registro::kTentativasCorrida; ++tentativa) {
        if (tentativa > 1) registro::esperar_nova_tentativa(tentativa);
        error.clear();
        if (Standby::inserirFaltantesDaUf(db, codigo, sigla.toUpper(), error) &&
            Standby::atualizarJanelaDaUf(db, sigla, codigo, inicio, fim, error))
            return;
        if (!registro::corrida_perdida(error)) break;
    }
    falha_sql(s, error);
}

std::string gerenciador_standby::monitor_falhas::nome_servico() const {
    return std::string(lumo::erp::v0::get_uf(uf_)) + "-" + nome_servico_receita(servico_);
}

void gerenciador_standby::monitor_falhas::registrar_sucesso() {
    if (!gerenciador_) return;
    {
        std::lock_guard<std::mutex> lock(gerenciador_->d_->mutex);
        auto& falhas = gerenciador_->d_->falhas;
        if (auto it = falhas.find(nome_servico()); it != falhas.end()) it->second = 0;
    }
    gerenciador_ = nullptr;
}

void gerenciador_standby::monitor_falhas::registrar_falha() noexcept {
    if (!gerenciador_) return;
    try {
        const std::string chave = nome_servico();
        std::lock_guard<std::mutex> lock(gerenciador_->d_->mutex);
        std::uint32_t& contador = gerenciador_->d_->falhas[chave];
        if (contador < std::numeric_limits<std::uint32_t>::max()) ++contador;
        if (contador < falhas_para_standby) return;

        const auto configurada = get_duracao_ms(TOVRA_DURACAO_STANDBY_POR_TIMEOUT);
        const std::int64_t duracao =
            configurada ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                              *configurada, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                        : duracao_padrao_ms;
        log::logger record;
        log::information(record, log::categories::gerenciadorstandby,
                         "Habilitando standby para todas as empresas da UF {0} devido à quantidade de falhas sucessivas",
                         lumo::erp::v0::get_uf(uf_))
            << log::argument("servico_receita", chave) << lumo::log::v0::flush;
        stack descartada;
        gerenciador_->habilitar_standby_uf(uf_, servico_, duracao, descartada);
    } catch (...) {
        // The end of a watched call never throws; the next failure tries again.
    }
}

}  // namespace tovra::app
