// One cycle of tovra-canc: the twice-daily refresh of the deadline rules
// and the stored cancellation requests that are still pending, each carried
// out through the cancellation service and answered by an update of its row.
//
// Used by one thread only (the daemon's); not safe for concurrent use.
#pragma once

#include <QString>
#include <chrono>
#include <cstddef>
#include <vector>

#include "app/entidade/documentoeletronico.h"
#include "app/entidade/pedidocancelamento.h"

namespace tovra::app::canc {

class ciclo {
public:
    // What the daemon does after a cycle.
    enum class resultado {
        continuar,          // wait for the next cycle
        sair_sem_regras,    // no rules from the service nor from the file: exit 1 at once
        encerrar_com_erro,  // the pending requests could not be selected: end in order, exit 1
    };

    // The local times of day the windows read, one per cycle, for tests
    // (TOVRA_HORARIO_CANC: "HH:MM[,HH:MM...]", the last one repeating).
    // Empty: the machine's clock.
    explicit ciclo(std::vector<std::chrono::minutes> horarios = {});

    resultado executar();

    // The rules window: from 07:00 to 13:00 the first cycle downloads once,
    // from 13:00 to 07:00 the first cycle downloads once; the first cycle
    // after start always downloads. True when this cycle downloads.
    bool deve_baixar(std::chrono::minutes hora_local);

    // Reads TOVRA_HORARIO_CANC; an entry that is not HH:MM is left out.
    static std::vector<std::chrono::minutes> horarios_do_ambiente();

private:
    std::chrono::minutes hora_local();
    bool atualizar_regras();
    void tratar(const TOVRA::App::Entidade::PedidoCancelamento& pedido);
    void cancelar(const TOVRA::App::Entidade::PedidoCancelamento& pedido,
                  const TOVRA::App::Entidade::DocumentoEletronico& documento);

    // Constant after construction.
    const std::vector<std::chrono::minutes> horarios_;
    // Daemon thread only.
    std::size_t proximo_horario_ = 0;
    bool janela_manha_ = false;  // the 07:00 to 13:00 download is done
    bool janela_tarde_ = false;  // the 13:00 to 07:00 download is done
};

}  // namespace tovra::app::canc
