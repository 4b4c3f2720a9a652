#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data {

const sefaz_data_result_category& sefaz_data_result_category::instance() {
    static const sefaz_data_result_category category;
    return category;
}

const char* sefaz_data_result_category::name() const noexcept { return "lumo-erp-sefaz-data"; }

const char* sefaz_data_result_category::message(int code) const noexcept {
    switch (code) {
        case 1: return "O XML informado não é o documento esperado";
        case 2: return "Campo com valor inválido";
        case 3: return "Não foi possível assinar o documento";
        case 4: return "O certificado digital está vazio ou não possui chave privada";
        case 5: return "Não foi possível ler a resposta da receita";
        case 6: return "Campo obrigatório não informado";
        case 7: return "Não foi possível calcular o resumo SHA-1";
        case 8: return "Não foi possível calcular a assinatura RSA-SHA1";
    }
    show_invalid_value_message_and_exit(code);
}

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data
