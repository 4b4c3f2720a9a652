#include <lumo/core/v0/converter.h>

namespace lumo::core::v0 {

const converter_result_category& converter_result_category::instance() {
    static const converter_result_category category;
    return category;
}

const char* converter_result_category::name() const noexcept { return "lumo-core-converter"; }

const char* converter_result_category::message(int code) const noexcept {
    switch (code) {
    case 1: return "Parâmetro inválido para a conversão";
    case 2: return "Valor inválido para a conversão";
    }
    show_invalid_value_message_and_exit(code);
}

}  // namespace lumo::core::v0
