#include "app/situacaodocumento.h"

namespace tovra::app {

const char* nome_situacao(situacao_documento s) noexcept {
    switch (s) {
        case situacao_documento::nao_registrado: return "Não registrado";
        case situacao_documento::registrado: return "Registrado";
        case situacao_documento::enviado: return "Enviado";
        case situacao_documento::recebido: return "Recebido";
        case situacao_documento::autorizado: return "Autorizado";
        case situacao_documento::rejeitado: return "Rejeitado";
        case situacao_documento::denegado: return "Denegado";
        case situacao_documento::cancelado: return "Cancelado";
        case situacao_documento::pendente: return "Pendente";
    }
    return "";
}

}  // namespace tovra::app
