// Failures of the tax-authority clients (lumo::erp::v0::erfb::nfe::servico).
#pragma once

#include <lumo/core/v0/result.h>

namespace lumo::erp::v0::erfb::nfe {

class servico_result_category final : public core::v0::result::category {
public:
    // The codes; callers compare get_value() with them.
    enum codigo : int {
        sem_webservice = 1,  // no web service for that state, environment, model, server and service
        comunicacao = 2,     // connection, TLS or transfer failure
        timeout = 3,         // no answer within the time-out
        http = 4,            // no longer pushed: an HTTP error status is a communication failure
        resposta = 5,        // the answer is not the expected XML
        soap_fault = 6,      // no longer pushed: a SOAP Fault is a communication failure
        certificado = 7,     // the client certificate is missing or unusable
        nao_suportado = 8,   // the authority does not offer that operation for the document
        requisicao = 9,      // the request could not be built
    };

    static const servico_result_category& instance();
    const char* name() const noexcept override;
    const char* message(int code) const noexcept override;

private:
    servico_result_category() = default;
};

}  // namespace lumo::erp::v0::erfb::nfe
