// The situation of an electronic document: one of eight one-bit flags, or 0
// for a document that has no situation yet.
#pragma once

#include <string>

#include <lumo/core/v0/text_formatter.h>

namespace tovra::app {

enum class situacao_documento : unsigned {
    nao_registrado = 0,
    registrado = 1,
    enviado = 2,
    recebido = 4,
    autorizado = 8,
    rejeitado = 16,
    denegado = 32,
    cancelado = 64,
    pendente = 128,
};

// "Não registrado", "Registrado", ... ; "" for a value outside the nine.
const char* nome_situacao(situacao_documento s) noexcept;

}  // namespace tovra::app

template <>
struct lumo::core::v0::escape_text<tovra::app::situacao_documento> {
    static std::string make(const argument&, tovra::app::situacao_documento s) { return tovra::app::nome_situacao(s); }
};
