// Failures of the tax-authority request and answer documents: building them
// from data or XML, signing them and reading the authority's answers.
#pragma once

#include <lumo/core/v0/result.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data {

// Codes and the arguments their items carry:
//  1 the XML is not the expected document ("esperado", "encontrado")
//  2 a field holds an invalid value ("campo", "valor")
//  3 the document could not be signed ("detalhe")
//  4 the certificate is empty or has no private key
//  5 the authority's answer could not be read ("detalhe")
//  6 a required field is missing ("campo")
//  7 OpenSSL did not compute a SHA-1 digest ("detalhe": of what)
//  8 OpenSSL did not compute the RSA signature of a document's SignedInfo
class sefaz_data_result_category final : public core::v0::result::category {
public:
    static const sefaz_data_result_category& instance();
    const char* name() const noexcept override;
    const char* message(int code) const noexcept override;

private:
    sefaz_data_result_category() = default;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data
