// An X.509 certificate. Copies share one immutable OpenSSL object, so copying
// is cheap and copies may be used from several threads at once.
#pragma once

#include <memory>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/result.h>

typedef struct x509_st X509;

namespace lumo::cryptography::v0 {

// Encodings of to_byte_array / from_byte_array.
enum class encoding : int {
    der = 0,
    pem = 1,
};

class x509_certificate {
public:
    // An empty certificate (is_empty() true); its readers return empty values.
    x509_certificate() = default;
    // Takes one reference of cert (the caller keeps its own).
    explicit x509_certificate(X509* cert);

    // Parses DER or PEM bytes; on failure pushes code 1 and returns an empty certificate.
    static x509_certificate from_byte_array(const core::v0::byte_array& data, encoding enc,
                                            core::v0::result::stack& stack);

    // The certificate as DER bytes (0) or PEM text (1). On failure pushes
    // onto stack and returns empty bytes.
    core::v0::byte_array to_byte_array(encoding enc, core::v0::result::stack& stack) const;
    core::v0::byte_array to_byte_array(int enc, core::v0::result::stack& stack) const {
        return to_byte_array(static_cast<encoding>(enc), stack);
    }

    // Validity bounds in UTC (offset 0); empty for an empty certificate.
    core::v0::datetime get_not_before() const;
    core::v0::datetime get_not_after() const;

    // Subject and issuer as one line ("C=BR, O=ICP-Brasil, CN=NAME:CNPJ"), UTF-8.
    std::string get_subject_name() const;
    std::string get_issuer_name() const;
    // The subject's common name, UTF-8; empty when none.
    std::string get_common_name() const;
    // Serial number in upper-case hexadecimal.
    std::string get_serial_number() const;

    bool is_empty() const noexcept { return !cert_; }
    // The OpenSSL object, for TLS and signature code; null when empty.
    X509* native_handle() const noexcept { return cert_.get(); }

    friend bool operator==(const x509_certificate& a, const x509_certificate& b);
    friend bool operator!=(const x509_certificate& a, const x509_certificate& b) { return !(a == b); }

private:
    std::shared_ptr<X509> cert_;
};

}  // namespace lumo::cryptography::v0
