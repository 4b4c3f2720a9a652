#include <lumo/cryptography/v0/x509_certificate.h>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>
#include <memory>

#include <lumo/cryptography/v0/certificate_result_category.h>

#include "openssl_util.h"

namespace lumo::cryptography::v0 {

namespace detail {

std::string take_openssl_errors() {
    std::string text;
    unsigned long e;
    char buffer[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

core::v0::result::stack::item& push_failure(core::v0::result::stack& stack, int code) {
    auto& item = stack.push_item(certificate_result_category::instance(), code);
    std::string reason = take_openssl_errors();
    if (!reason.empty()) item.set_argument("openssl_error", reason);
    return item;
}

}  // namespace detail

namespace {

using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

core::v0::datetime to_datetime(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return core::v0::datetime(core::v0::date(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900),
                              core::v0::time(tm.tm_hour, tm.tm_min, tm.tm_sec, 0), 0);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string name_line(const X509_NAME* name) {
    if (!name) return {};
    bio_ptr bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) return {};
    // RFC 2253 flags without reversing: "C=BR, O=ICP-Brasil, CN=..." in certificate order.
    unsigned long flags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SPC_EQ) | ASN1_STRFLGS_UTF8_CONVERT;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
    return bio_text(bio.get());
}

}  // namespace

x509_certificate::x509_certificate(X509* cert) {
    if (cert && X509_up_ref(cert) == 1) cert_.reset(cert, X509_free);
}

x509_certificate x509_certificate::from_byte_array(const core::v0::byte_array& data, encoding enc,
                                                   core::v0::result::stack& stack) {
    ERR_clear_error();
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {  // beyond what OpenSSL's lengths hold
        stack.push_item(certificate_result_category::instance(), 1);
        return {};
    }
    X509* cert = nullptr;
    if (enc == encoding::der) {
        const unsigned char* p = data.data();
        cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
    } else if (enc == encoding::pem) {
        bio_ptr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
        if (bio) cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    } else {
        stack.push_item(certificate_result_category::instance(), 6);
        return {};
    }
    if (!cert) {
        detail::push_failure(stack, 1);
        return {};
    }
    x509_certificate result;
    result.cert_.reset(cert, X509_free);
    return result;
}

core::v0::byte_array x509_certificate::to_byte_array(encoding enc, core::v0::result::stack& stack) const {
    if (!cert_) {
        stack.push_item(certificate_result_category::instance(), 7);
        return {};
    }
    ERR_clear_error();
    if (enc == encoding::der) {
        unsigned char* out = nullptr;
        int size = i2d_X509(cert_.get(), &out);
        if (size <= 0) {
            detail::push_failure(stack, 5);
            return {};
        }
        core::v0::byte_array bytes(out, static_cast<std::size_t>(size));
        OPENSSL_free(out);
        return bytes;
    }
    if (enc == encoding::pem) {
        bio_ptr bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio || PEM_write_bio_X509(bio.get(), cert_.get()) != 1) {
            detail::push_failure(stack, 5);
            return {};
        }
        return core::v0::byte_array(bio_text(bio.get()));
    }
    stack.push_item(certificate_result_category::instance(), 6)
        .set_argument("encoding", std::to_string(static_cast<int>(enc)));
    return {};
}

core::v0::datetime x509_certificate::get_not_before() const {
    return cert_ ? to_datetime(X509_get0_notBefore(cert_.get())) : core::v0::datetime();
}

core::v0::datetime x509_certificate::get_not_after() const {
    return cert_ ? to_datetime(X509_get0_notAfter(cert_.get())) : core::v0::datetime();
}

std::string x509_certificate::get_subject_name() const {
    return cert_ ? name_line(X509_get_subject_name(cert_.get())) : std::string();
}

std::string x509_certificate::get_issuer_name() const {
    return cert_ ? name_line(X509_get_issuer_name(cert_.get())) : std::string();
}

std::string x509_certificate::get_common_name() const {
    if (!cert_) return {};
    const X509_NAME* name = X509_get_subject_name(cert_.get());
    int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0) return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int size = ASN1_STRING_to_UTF8(&utf8, value);
    if (size < 0) return {};
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    return text;
}

std::string x509_certificate::get_serial_number() const {
    if (!cert_) return {};
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr);
    if (!bn) return {};
    char* hex = BN_bn2hex(bn);
    std::string text = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return text;
}

bool operator==(const x509_certificate& a, const x509_certificate& b) {
    if (!a.cert_ || !b.cert_) return !a.cert_ && !b.cert_;
    return X509_cmp(a.cert_.get(), b.cert_.get()) == 0;
}

}  // namespace lumo::cryptography::v0
