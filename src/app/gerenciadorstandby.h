// The standby (contingency) manager: a window per company and tax-authority
// service in the table standby, and the successive-failure counters per state
// and service that put every company of a state on standby after the fifth
// failure in a row.
//
// All members may be called from any thread. The windows live in the
// database (each call uses the calling thread's connection); the counters
// live in memory under the manager's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/estado.h>

namespace TOVRA::App::Entidade {
class Empresa;
}

namespace tovra::app {

// The tax-authority services that standby and failure counting tell apart.
enum class servico_receita : std::int32_t {
    autorizacao = 0,
    consulta_cadastro = 1,
    consulta_protocolo = 2,
    inutilizacao = 3,
    recepcao_evento = 4,
    retorno_autorizacao = 5,
    status = 6,
};

// Every service, in the order of its values.
inline constexpr servico_receita servicos_receita[] = {
    servico_receita::autorizacao,  servico_receita::consulta_cadastro, servico_receita::consulta_protocolo,
    servico_receita::inutilizacao, servico_receita::recepcao_evento,   servico_receita::retorno_autorizacao,
    servico_receita::status,
};

// "autorizacao", "consulta_cadastro", ...; a value outside the seven ends the process.
const char* nome_servico_receita(servico_receita servico);

class gerenciador_standby {
public:
    // One watched call to the tax authority. Attached, it counts one failure
    // when it ends unless registrar_sucesso was called; not attached, it
    // counts nothing.
    class monitor_falhas {
    public:
        monitor_falhas(const lumo::erp::v0::estado& uf, servico_receita servico) : uf_(uf), servico_(servico) {}
        monitor_falhas(gerenciador_standby* gerenciador, const lumo::erp::v0::estado& uf, servico_receita servico)
            : uf_(uf), servico_(servico), gerenciador_(gerenciador) {}
        monitor_falhas(const monitor_falhas&) = delete;
        monitor_falhas& operator=(const monitor_falhas&) = delete;
        ~monitor_falhas() { registrar_falha(); }

        void set_gerenciador(gerenciador_standby* gerenciador) { gerenciador_ = gerenciador; }
        // The call succeeded: the series of the state and service ends and
        // the monitor detaches.
        void registrar_sucesso();
        // The counter key: the state's abbreviation, "-", the service's name ("SP-autorizacao").
        std::string nome_servico() const;

    private:
        void registrar_falha() noexcept;

        const lumo::erp::v0::estado uf_;
        const servico_receita servico_;
        gerenciador_standby* gerenciador_ = nullptr;  // not owned; null = not attached
    };

    static gerenciador_standby& instance();
    ~gerenciador_standby();
    gerenciador_standby(const gerenciador_standby&) = delete;
    gerenciador_standby& operator=(const gerenciador_standby&) = delete;

    // Whether the company is in standby for the service now (start <= now <= end).
    // A database failure is logged and answers false.
    bool esta_em_standby(const TOVRA::App::Entidade::Empresa& empresa, servico_receita servico);
    // Opens the window from now to now + duracao_ms for the company and the
    // service; an end beyond what the database can hold is clamped to it.
    // A failure replaces the stack with general code 1; nothing is logged.
    void habilitar_standby(const TOVRA::App::Entidade::Empresa& empresa, servico_receita servico,
                           std::int64_t duracao_ms, lumo::core::v0::result::stack& stack);
    void habilitar_standby(const TOVRA::App::Entidade::Empresa& empresa, servico_receita servico,
                           std::chrono::milliseconds duracao, lumo::core::v0::result::stack& stack) {
        habilitar_standby(empresa, servico, static_cast<std::int64_t>(duracao.count()), stack);
    }
    // The same for every company of the state.
    void habilitar_standby_uf(lumo::erp::v0::estado uf, servico_receita servico, std::int64_t duracao_ms,
                              lumo::core::v0::result::stack& stack);

    // The code stored in standby.servico: 1, 2, 3, 4, 6, 7, 8.
    static std::uint32_t codigo_servico(servico_receita servico);

private:
    gerenciador_standby();

    struct privado;
    const std::unique_ptr<privado> d_;
};

}  // namespace tovra::app
