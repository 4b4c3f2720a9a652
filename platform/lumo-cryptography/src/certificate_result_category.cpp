#include <lumo/cryptography/v0/certificate_result_category.h>

namespace lumo::cryptography::v0 {

const certificate_result_category& certificate_result_category::instance() {
    static const certificate_result_category category;
    return category;
}

const char* certificate_result_category::name() const noexcept { return "lumo-cryptography-certificate"; }

const char* certificate_result_category::message(int code) const noexcept {
    switch (code) {
        case 1: return "Os dados não formam um certificado válido";
        case 2: return "Senha do certificado inválida";
        case 3: return "Não foi possível decodificar o conteúdo do certificado";
        case 4: return "O certificado não contém o certificado do cliente ou a chave privada";
        case 5: return "Falha ao codificar o certificado";
        case 6: return "Codificação de certificado desconhecida";
        case 7: return "Certificado vazio";
    }
    show_invalid_value_message_and_exit(code);
}

}  // namespace lumo::cryptography::v0
