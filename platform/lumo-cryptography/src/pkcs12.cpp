#include <lumo/cryptography/v0/pkcs12.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>
#include <mutex>

#include <lumo/cryptography/v0/certificate_result_category.h>

#include "openssl_util.h"

namespace lumo::cryptography::v0 {

struct pkcs12::content {
    content() = default;
    content(const content&) = delete;
    content& operator=(const content&) = delete;
    // The password and the container do not outlive the last copy in memory.
    ~content() {
        OPENSSL_cleanse(password.data(), password.size());
        OPENSSL_cleanse(data.data(), data.size());
    }

    core::v0::byte_array data;
    std::string password;
    std::shared_ptr<EVP_PKEY> key;
    x509_certificate certificate;
    std::vector<x509_certificate> ca;
};

namespace {

// What the one run of load_providers got, read after its call_once.
struct loaded_providers {
    bool legacy = false;
    bool standard = false;  // "default"
};

const loaded_providers& loaded() {
    static std::once_flag once;
    static loaded_providers providers;
    std::call_once(once, [] {
        // Loading one provider explicitly turns the implicit default off, so both go in.
        providers.legacy = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr;
        providers.standard = OSSL_PROVIDER_load(nullptr, "default") != nullptr;
        ERR_clear_error();
    });
    return providers;
}

}  // namespace

bool load_providers() { return loaded().legacy; }

bool default_provider_loaded() { return loaded().standard; }

namespace {

using p12_ptr = std::unique_ptr<PKCS12, decltype(&PKCS12_free)>;

// The MAC check tells a wrong password apart from damaged content. An empty
// password may have been written as "no password" (NULL) by some tools.
bool password_matches(PKCS12* p12, const std::string& password) {
    if (PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size())) == 1) return true;
    return password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

// OpenSSL before 1.1.0 took each byte of the password as one Latin-1
// character, so a container it wrote with a non-ASCII UTF-8 password
// matches the password in that form: "ç" (C3 A7) becomes "Ã§".
std::string bytes_as_latin1_text(const std::string& password) {
    std::string text;
    for (unsigned char c : password) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// What a container holds, taken out bag by bag.
struct bags_content {
    std::shared_ptr<EVP_PKEY> key;
    std::vector<std::shared_ptr<X509>> certificates;
};

enum class bags_result { done, wrong_password, damaged };

bags_result read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& password, bags_content& out,
                      int depth = 0) {
    const char* pass = password.c_str();
    const int length = static_cast<int>(password.size());
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_keyBag: {
                if (out.key) break;  // the first key is the client's, as PKCS12_parse takes it
                EVP_PKEY* key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
                if (!key) return bags_result::damaged;
                out.key.reset(key, EVP_PKEY_free);
                break;
            }
            case NID_pkcs8ShroudedKeyBag: {
                if (out.key) break;
                PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, pass, length);
                if (!info) return bags_result::wrong_password;
                EVP_PKEY* key = EVP_PKCS82PKEY(info);
                PKCS8_PRIV_KEY_INFO_free(info);
                if (!key) return bags_result::damaged;
                out.key.reset(key, EVP_PKEY_free);
                break;
            }
            case NID_certBag: {
                if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
                X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
                if (!cert) return bags_result::damaged;
                out.certificates.emplace_back(cert, X509_free);
                break;
            }
            case NID_safeContentsBag: {
                if (depth > 8) return bags_result::damaged;
                bags_result nested = read_bags(PKCS12_SAFEBAG_get0_safes(bag), password, out, depth + 1);
                if (nested != bags_result::done) return nested;
                break;
            }
            default: break;  // CRLs, secrets: nothing this library uses
        }
    }
    return bags_result::done;
}

// The integrity MAC is optional ("openssl pkcs12 -nomac"), but PKCS12_parse
// of OpenSSL 3.0 insists on it when given a password. Such a container is read
// here: without a MAC a wrong password shows only when a bag fails to decrypt.
bags_result read_without_mac(PKCS12* p12, const std::string& password, bags_content& out) {
    using safes_ptr = std::unique_ptr<STACK_OF(PKCS7), void (*)(STACK_OF(PKCS7)*)>;
    safes_ptr safes(PKCS12_unpack_authsafes(p12), [](STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); });
    if (!safes) return bags_result::damaged;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int type = OBJ_obj2nid(p7->type);
        if (type == NID_pkcs7_data) {
            bags = PKCS12_unpack_p7data(p7);
            if (!bags) return bags_result::damaged;
        } else if (type == NID_pkcs7_encrypted) {
            bags = PKCS12_unpack_p7encdata(p7, password.c_str(), static_cast<int>(password.size()));
            if (!bags) return bags_result::wrong_password;
        } else {
            continue;
        }
        bags_result result = read_bags(bags, password, out);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
        if (result != bags_result::done) return result;
    }
    return bags_result::done;
}

// Opens a container without MAC into key, certificate and ca: the
// certificate that matches the key is the client's, the others are the CA
// certificates, in file order.
bags_result open_without_mac(PKCS12* p12, const std::string& password, std::shared_ptr<EVP_PKEY>& key,
                             x509_certificate& certificate, std::vector<x509_certificate>& ca) {
    bags_content bags;
    bags_result result = read_without_mac(p12, password, bags);
    if (result != bags_result::done) return result;
    key = bags.key;
    for (const auto& cert : bags.certificates) {
        if (certificate.is_empty() && key && X509_check_private_key(cert.get(), key.get()) == 1)
            certificate = x509_certificate(cert.get());
        else
            ca.emplace_back(cert.get());
    }
    ERR_clear_error();  // X509_check_private_key leaves a reason for each CA
    return bags_result::done;
}

}  // namespace

pkcs12 pkcs12::from_byte_array(const core::v0::byte_array& data, const std::string& password,
                               core::v0::result::stack& stack) {
    load_providers();
    ERR_clear_error();
    if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) {
        stack.push_item(certificate_result_category::instance(), 1);
        return {};
    }
    const unsigned char* p = data.data();
    p12_ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())), PKCS12_free);
    if (!p12) {
        detail::push_failure(stack, 1);
        return {};
    }
    auto c = std::make_shared<content>();
    c->data = data;
    c->password = password;
    if (PKCS12_mac_present(p12.get())) {
        std::string matching = password;
        if (!password_matches(p12.get(), matching)) {
            matching = bytes_as_latin1_text(password);
            if (matching == password || !password_matches(p12.get(), matching)) {
                ERR_clear_error();
                stack.push_item(certificate_result_category::instance(), 2);
                return {};
            }
        }
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        STACK_OF(X509)* ca = nullptr;
        const int parsed = PKCS12_parse(p12.get(), matching.c_str(), &key, &cert, &ca);
        OPENSSL_cleanse(matching.data(), matching.size());
        if (parsed != 1) {
            detail::push_failure(stack, 3);
            return {};
        }
        if (key) c->key.reset(key, EVP_PKEY_free);
        if (cert) {
            c->certificate = x509_certificate(cert);
            X509_free(cert);  // the wrapper took its own reference
        }
        for (int i = 0; ca && i < sk_X509_num(ca); ++i) c->ca.emplace_back(sk_X509_value(ca, i));
        sk_X509_pop_free(ca, X509_free);
    } else {
        bags_result opened = open_without_mac(p12.get(), password, c->key, c->certificate, c->ca);
        std::string latin1 = bytes_as_latin1_text(password);
        if (opened == bags_result::wrong_password && latin1 != password) {
            ERR_clear_error();
            c->key.reset();
            c->certificate = x509_certificate();
            c->ca.clear();
            opened = open_without_mac(p12.get(), latin1, c->key, c->certificate, c->ca);
        }
        OPENSSL_cleanse(latin1.data(), latin1.size());
        if (opened == bags_result::wrong_password) {
            ERR_clear_error();
            stack.push_item(certificate_result_category::instance(), 2);
            return {};
        }
        if (opened == bags_result::damaged) {
            detail::push_failure(stack, 3);
            return {};
        }
    }

    if (!c->key || c->certificate.is_empty()) {
        stack.push_item(certificate_result_category::instance(), 4);
        return {};
    }
    pkcs12 result;
    result.content_ = std::move(c);
    return result;
}

const x509_certificate& pkcs12::get_certificate() const noexcept {
    static const x509_certificate empty;
    return content_ ? content_->certificate : empty;
}

const std::vector<x509_certificate>& pkcs12::get_ca() const noexcept {
    static const std::vector<x509_certificate> empty;
    return content_ ? content_->ca : empty;
}

core::v0::byte_array pkcs12::get_private_key_pem(core::v0::result::stack& stack) const {
    if (!content_) {
        stack.push_item(certificate_result_category::instance(), 7);
        return {};
    }
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), content_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        detail::push_failure(stack, 5);
        return {};
    }
    char* text = nullptr;
    long size = BIO_get_mem_data(bio.get(), &text);
    return core::v0::byte_array(text, size > 0 ? static_cast<std::size_t>(size) : 0);
}

const core::v0::byte_array& pkcs12::get_data() const noexcept {
    static const core::v0::byte_array empty;
    return content_ ? content_->data : empty;
}

const std::string& pkcs12::get_password() const noexcept {
    static const std::string empty;
    return content_ ? content_->password : empty;
}

EVP_PKEY* pkcs12::native_private_key() const noexcept { return content_ ? content_->key.get() : nullptr; }

}  // namespace lumo::cryptography::v0
