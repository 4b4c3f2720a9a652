// The failures of the tax-authority clients, as items of
// servico_result_category. Every client reports through these helpers so
// that one code means one thing in every service.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>

namespace lumo::erp::v0::erfb::nfe::detail {

// No web server answers for that state, environment, model, server and service.
void falha_sem_webservice(core::v0::result::stack& stack, const std::string& uf, int ambiente, int modelo,
                          int servidor, const std::string& servico, const std::string& motivo = "");
// The request could not be built (unsigned or malformed document).
void falha_requisicao(core::v0::result::stack& stack, const std::string& detalhe);
// Connection, TLS or transfer failure (libcurl's code and text).
void falha_comunicacao(core::v0::result::stack& stack, int curl_code, const std::string& texto);
// No answer within the time-out.
void falha_timeout(core::v0::result::stack& stack, const std::string& texto);
// An HTTP status other than 200 without a SOAP Fault.
void falha_http(core::v0::result::stack& stack, long status, const std::string& corpo);
// A SOAP Fault.
void falha_soap_fault(core::v0::result::stack& stack, long status, const std::string& motivo);
// An answer that is not the expected XML.
void falha_resposta(core::v0::result::stack& stack, const std::string& detalhe);
// The client's certificate is missing, or its key cannot be used.
void falha_certificado(core::v0::result::stack& stack);

}  // namespace lumo::erp::v0::erfb::nfe::detail
