// An opened PKCS#12 container: the client certificate, its private key and
// the CA certificates it carries. Copies share the immutable decoded objects
// and may be used from several threads at once.
//
// Containers made by older tools (RC2-40, 3DES) open too, with OpenSSL's
// "legacy" provider loaded beside the "default" one (load_providers). So do
// containers that OpenSSL before 1.1.0 wrote with a non-ASCII password, which
// it encoded byte by byte as Latin-1, and containers without the integrity
// MAC ("openssl pkcs12 -nomac"), where a bag that does not decrypt counts as
// a wrong password.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/x509_certificate.h>

typedef struct evp_pkey_st EVP_PKEY;

namespace lumo::cryptography::v0 {

class pkcs12 {
public:
    // An empty container (is_empty() true).
    pkcs12() = default;

    // Opens the container with password (UTF-8). On failure pushes one item
    // of certificate_result_category and returns an empty container: code 1
    // the bytes are no PKCS#12, 2 the password is wrong, 3 the content cannot
    // be decoded, 4 no certificate or no private key inside.
    static pkcs12 from_byte_array(const core::v0::byte_array& data, const std::string& password,
                                  core::v0::result::stack& stack);

    // The client certificate (the one that matches the private key).
    const x509_certificate& get_certificate() const noexcept;
    // The CA certificates of the container, in file order; may be empty.
    const std::vector<x509_certificate>& get_ca() const noexcept;

    // The private key as unencrypted PKCS#8 PEM text; empty bytes and an item
    // (code 5 or 7) on failure. For TLS libraries that take key blobs.
    core::v0::byte_array get_private_key_pem(core::v0::result::stack& stack) const;
    // The container's bytes and password, as given to from_byte_array.
    const core::v0::byte_array& get_data() const noexcept;
    const std::string& get_password() const noexcept;

    bool is_empty() const noexcept { return !content_; }
    // The OpenSSL key, for TLS and signature code; null when empty.
    EVP_PKEY* native_private_key() const noexcept;

private:
    struct content;
    std::shared_ptr<const content> content_;
};

// Loads the "legacy" and "default" providers once per process. A process
// loads them at start-up, before a second thread uses OpenSSL
// (lumo::launcher::v0::global_initialize does): while a provider loads,
// OpenSSL 3.0 fails the digests other threads are making, SHA1() returning
// NULL. from_byte_array calls it too, for programs without that start-up.
// Returns false when the legacy provider is missing (old containers will then
// fail with code 3).
bool load_providers();
// Whether load_providers got the default provider (it runs it first if it
// has not run). Without it OpenSSL has no digest, cipher or signature at all.
bool default_provider_loaded();

}  // namespace lumo::cryptography::v0
