// The document model (NF-e model 55 or NFC-e model 65) and its number.
#pragma once

#include <cstdint>

namespace tovra::app {

enum class modelo_nota : std::int32_t {
    nfe = 0,   // model 55
    nfce = 1,  // model 65
};

// 55 or 65. Any other value is a contract violation that ends the process.
std::uint32_t numero_modelo(modelo_nota modelo);

// The model of a number: 55 and 65 give true, anything else false.
bool modelo_de_numero(std::uint64_t numero, modelo_nota& modelo);

}  // namespace tovra::app
