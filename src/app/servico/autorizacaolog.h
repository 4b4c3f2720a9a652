// The log lines the steps of the authorization share, all on
// "tovra.servico.autorizacao": a text with its "cnpj" and "chave" arguments
// (each only when not empty) and the structured record of a failed stack.
#pragma once

#include <string>

#include <lumo/core/v0/stopwatch.h>

#include <lumo/core/v0/result.h>
#include <tovra/core/cnpj.h>

#include "app/log.h"
#include "app/logcategories.h"
#include "app/servico/autorizacao.h"

namespace tovra::app::servico::autorizacao_log {

inline const lumo::log::v0::category& categoria() { return log::categories::servico_autorizacao; }

inline void registrar(lumo::log::v0::level nivel, const std::string& texto, const std::string& chave,
                      const tovra::core::cnpj& cnpj) {
    log::logger record;
    log::detail::make(record, categoria(), nivel, "{0}", texto);
    const std::string c = cnpj.to_string();
    if (!c.empty()) record << log::argument("cnpj", c);
    if (!chave.empty()) record << log::argument("chave", chave);
    record << lumo::log::v0::flush;
}
inline void erro(const std::string& texto, const std::string& chave, const tovra::core::cnpj& cnpj) {
    registrar(lumo::log::v0::level::error, texto, chave, cnpj);
}
inline void pilha(const std::string& mensagem, const lumo::core::v0::result::stack& stack, const std::string& chave,
                  const tovra::core::cnpj& cnpj) {
    log::log_result_stack_with_context(categoria(), mensagem, stack, chave, cnpj);
}

// Runs an entry's worker under a stopwatch; a run that succeeded logs the
// timing line with chave() as the request key.
template <typename Trabalho, typename Chave>
resultado_autorizacao cronometrar(lumo::core::v0::result::stack& stack, Chave chave, Trabalho trabalho) {
    lumo::core::v0::stopwatch relogio;
    relogio.start();
    resultado_autorizacao resultado = trabalho();
    if (stack.has_succedded()) log_tempo_autorizacao(chave(), resultado, relogio.split());
    return resultado;
}

}  // namespace tovra::app::servico::autorizacao_log
