// Failures of the certificate objects (PKCS#12 containers, X.509 certificates).
#pragma once

#include <lumo/core/v0/result.h>

namespace lumo::cryptography::v0 {

// Codes: 1 the bytes are not a PKCS#12 container; 2 wrong password;
// 3 the container opened but could not be decoded (unsupported algorithm,
// damaged content); 4 the container holds no certificate or no private key;
// 5 a certificate could not be encoded; 6 unknown encoding; 7 empty object.
// Items carry "openssl_error" with OpenSSL's reason when it gave one.
class certificate_result_category final : public core::v0::result::category {
public:
    static const certificate_result_category& instance();
    const char* name() const noexcept override;
    const char* message(int code) const noexcept override;

private:
    certificate_result_category() = default;
};

}  // namespace lumo::cryptography::v0
