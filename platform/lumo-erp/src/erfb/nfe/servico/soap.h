// SOAP 1.2 over HTTPS with the company's client certificate: the transport
// shared by every tax-authority client.
#pragma once

#include <chrono>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/network/v0/proxy.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::detail {

// What a client was configured with (set_auth, set_proxy, set_timeout).
struct configuracao_transporte {
    cryptography::v0::pkcs12 certificado;
    std::string arquivo_ca;  // PEM bundle of the company's CAs; may be empty
    core::v0::optional<network::v0::proxy> proxy;
    std::chrono::milliseconds timeout{120000};
};

// Largest answer accepted; a longer one fails as an unreadable answer.
constexpr std::size_t tamanho_maximo_resposta = 16 * 1024 * 1024;

// Posts `mensagem` (the service's XML message, without declaration) inside a
// SOAP 1.2 envelope to url and returns a document whose root is the element
// inside nfeResultMsg. Only https is spoken: any other address fails as a
// communication failure before anything is sent. The server's chain is
// always verified (the CA file plus the system's trusted CA directory).
// Failures push items of servico_result_category and return an empty
// document.
xml::v0::document enviar_soap(const std::string& url, const std::string& servico, const std::string& operacao,
                              const core::v0::byte_array& mensagem, const configuracao_transporte& configuracao,
                              core::v0::result::stack& stack);

}  // namespace lumo::erp::v0::erfb::nfe::detail
