// Log lines of a service on its own category: a text with named arguments,
// and the structured record of a failed stack with its key and company.
// Each service wraps these with its category (cancelarlog.h, resolverlog.h).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

#include "app/log.h"

namespace tovra::app::servico::servico_log {

using argumentos = std::initializer_list<std::pair<const char*, std::string>>;

inline void registrar(const lumo::log::v0::category& categoria, lumo::log::v0::level nivel, const std::string& texto,
                      argumentos args) {
    log::logger record;
    log::detail::make(record, categoria, nivel, "{0}", texto);
    for (const auto& a : args) record << log::argument(a.first, a.second);
    record << lumo::log::v0::flush;
}

}  // namespace tovra::app::servico::servico_log
