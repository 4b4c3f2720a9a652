// The result categories of the fiscal library's services.
#include <lumo/erp/v0/erfb/nfe/processo_gerar_qrcode_result_category.h>
#include <lumo/erp/v0/erfb/nfe/servico_result_category.h>

namespace lumo::erp::v0::erfb::nfe {

const servico_result_category& servico_result_category::instance() {
    static const servico_result_category category;
    return category;
}

const char* servico_result_category::name() const noexcept { return "lumo-erp-nfe-servico"; }

const char* servico_result_category::message(int code) const noexcept {
    switch (code) {
        case sem_webservice: return "Não existe web service disponível para atender esta requisição";
        case comunicacao: return "Falha de comunicação com a receita";
        case timeout: return "A receita não respondeu dentro do tempo limite";
        case http: return "A receita respondeu com um status HTTP de erro";
        case resposta: return "A resposta da receita não pôde ser interpretada";
        case soap_fault: return "A receita respondeu com uma falha SOAP";
        case certificado: return "O certificado do cliente não pôde ser usado";
        case nao_suportado: return "Operação não suportada pela receita";
        case requisicao: return "Não foi possível montar a requisição";
    }
    show_invalid_value_message_and_exit(code);
}

const processo_gerar_qrcode_result_category& processo_gerar_qrcode_result_category::instance() {
    static const processo_gerar_qrcode_result_category category;
    return category;
}

const char* processo_gerar_qrcode_result_category::name() const noexcept { return "lumo-erp-nfe-qrcode"; }

const char* processo_gerar_qrcode_result_category::message(int code) const noexcept {
    switch (code) {
        case documento_invalido: return "O documento não possui os dados necessários para gerar o QR code";
        case csc_invalido: return "O CSC informado é inválido";
        case id_token_invalido: return "O IdToken informado é inválido";
        case sem_url: return "Não existe URL de consulta do QR code para a UF e o ambiente";
        case modelo_invalido: return "O QR code só existe para a NFC-e";
    }
    show_invalid_value_message_and_exit(code);
}

}  // namespace lumo::erp::v0::erfb::nfe
