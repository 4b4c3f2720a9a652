// The configuration requests share one shape: fill the service's input, call
// it with an empty stack and answer status 0 with an empty text, or the
// request's failure status with the text of the failed stack.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <QString>

#include <lumo/core/v0/result.h>

#include "app/brisel/respostas.h"
#include "app/status.h"

namespace TOVRA::App::Brisel::configuracao {

template <typename Texto>
using Enviar = void (*)(const StreamHandle&, std::int32_t, const Texto&);

// Answers a stack that the caller has already filled (by a service or by a
// check before it).
template <typename Texto>
void responder(const StreamHandle& stream, const lumo::core::v0::result::stack& stack, std::int32_t falha,
               Enviar<Texto> enviar) {
    if (!stack.has_failed()) return enviar(stream, 0, Texto());
    const std::string texto = tovra::app::status::result_stack_message(stack);
    if constexpr (std::is_same_v<Texto, QString>) {
        enviar(stream, falha, QString::fromStdString(texto));
    } else {
        enviar(stream, falha, texto);
    }
}

template <typename Entrada, typename Texto>
void executar(const StreamHandle& stream, void (*servico)(const Entrada&, lumo::core::v0::result::stack&),
              const Entrada& entrada, std::int32_t falha, Enviar<Texto> enviar) {
    lumo::core::v0::result::stack stack;
    servico(entrada, stack);
    responder(stream, stack, falha, enviar);
}

}  // namespace TOVRA::App::Brisel::configuracao
