#include "app/modelonota.h"

#include <lumo/core/v0/fatal.h>

namespace tovra::app {

std::uint32_t numero_modelo(modelo_nota modelo) {
    switch (modelo) {
    case modelo_nota::nfe: return 55;
    case modelo_nota::nfce: return 65;
    }
    LUMO_UNREACHABLE();
}

bool modelo_de_numero(std::uint64_t numero, modelo_nota& modelo) {
    if (numero == 55) {
        modelo = modelo_nota::nfe;
        return true;
    }
    if (numero == 65) {
        modelo = modelo_nota::nfce;
        return true;
    }
    return false;
}

}  // namespace tovra::app
