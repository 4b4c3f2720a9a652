#include <lumo/xml/v0/xml_result_category.h>

namespace lumo::xml::v0 {

const xml_result_category& xml_result_category::instance() {
    static const xml_result_category category;
    return category;
}

const char* xml_result_category::name() const noexcept { return "lumo-xml"; }

const char* xml_result_category::message(int code) const noexcept {
    switch (code) {
        case 1: return "XML mal formado";
        case 2: return "Documento XML com DTD não é aceito";
        case 3: return "Nome de elemento ou atributo inválido";
        case 4: return "Declaração de namespace inválida";
        case 5: return "Falha ao gravar o documento XML";
        case 6: return "O documento XML já possui elemento raiz";
        case 7: return "O documento XML não possui elemento raiz";
        case 8: return "Texto inválido para XML";
        case 9: return "Atributo já existe no elemento";
    }
    show_invalid_value_message_and_exit(code);
}

}  // namespace lumo::xml::v0
