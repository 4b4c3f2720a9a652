// The log lines of the cancellation, all on "tovra.servico.cancelar": a
// text with named arguments, and the structured record of a failed stack.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

#include "app/log.h"
#include "app/logcategories.h"

namespace tovra::app::servico::cancelar_log {

using argumentos = std::initializer_list<std::pair<const char*, std::string>>;

inline const lumo::log::v0::category& categoria() { return log::categories::servico_cancelar; }

inline void registrar(lumo::log::v0::level nivel, const std::string& texto, argumentos args) {
    log::logger record;
    log::detail::make(record, categoria(), nivel, "{0}", texto);
    for (const auto& a : args) record << log::argument(a.first, a.second);
    record << lumo::log::v0::flush;
}
inline void erro(const std::string& texto, argumentos args) { registrar(lumo::log::v0::level::error, texto, args); }
inline void aviso(const std::string& texto, argumentos args) {
    registrar(lumo::log::v0::level::warning, texto, args);
}
// The failed stack with the request's key and company.
inline void pilha(const std::string& mensagem, const lumo::core::v0::result::stack& stack, const std::string& chave,
                  const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(categoria(), mensagem, stack, chave, cnpj);
}

}  // namespace tovra::app::servico::cancelar_log
