// The log lines of the cancellation, all on "tovra.servico.cancelar": a
// text with named arguments, and the structured record of a failed stack.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/servicolog.h"

namespace tovra::app::servico::cancelar_log {

using servico_log::argumentos;

inline const lumo::log::v0::category& categoria() { return log::categories::servico_cancelar; }

inline void erro(const std::string& texto, argumentos args) {
    servico_log::registrar(categoria(), lumo::log::v0::level::error, texto, args);
}
inline void aviso(const std::string& texto, argumentos args) {
    servico_log::registrar(categoria(), lumo::log::v0::level::warning, texto, args);
}
// The failed stack with the key and, when not empty, the company.
inline void pilha(const std::string& mensagem, const lumo::core::v0::result::stack& stack, const std::string& chave,
                  const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(categoria(), mensagem, stack, chave, cnpj);
}

}  // namespace tovra::app::servico::cancelar_log
