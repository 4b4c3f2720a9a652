#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include <lumo/cryptography/v0/certificate_result_category.h>
#include <lumo/cryptography/v0/pkcs12.h>

#include "support/pki.h"

namespace lc = lumo::cryptography::v0;
using lumo::core::v0::byte_array;
using lumo::core::v0::datetime;
using lumo::core::v0::result::stack;

namespace {

byte_array file_bytes(const std::string& path) { return byte_array(tovra::test::read_file_bytes(path)); }

std::string iso(const datetime& d) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02u:%02u%+d", d.get_date().get_year(),
                  d.get_date().get_month(), d.get_date().get_day(), d.get_time().get_hour(),
                  d.get_time().get_minute(), d.get_time().get_second(), d.get_offset());
    return buffer;
}

std::string now_iso() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S+0", &tm);
    return buffer;
}

// The cipher of the container's encrypted (certificate) bags, read with
// OpenSSL apart from the code under test; NID_undef when there is none.
int certificate_bag_cipher(const byte_array& data) {
    const unsigned char* p = data.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    if (!p12) return NID_undef;
    int nid = NID_undef;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    for (int i = 0; safes && i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        if (OBJ_obj2nid(p7->type) != NID_pkcs7_encrypted) continue;
        const ASN1_OBJECT* algorithm = nullptr;
        X509_ALGOR_get0(&algorithm, nullptr, nullptr, p7->d.encrypted->enc_data->algorithm);
        nid = OBJ_obj2nid(algorithm);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    return nid;
}

bool has_mac(const byte_array& data) {
    const unsigned char* p = data.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    bool present = p12 && PKCS12_mac_present(p12);
    PKCS12_free(p12);
    return present;
}

bool is_certificate_code(const stack& s, int code) {
    return s.has_failed() && s.get_category() == lc::certificate_result_category::instance() && s.get_value() == code;
}

}  // namespace

// Every certificate of the test PKI opens with its password and carries the
// company's CNPJ in the ICP-Brasil common name.
TEST(Pkcs12, OpensEveryTestCompany) {
    const auto& pki = tovra::test::test_pki();
    const std::string now = now_iso();
    for (const auto& company : pki.companies) {
        SCOPED_TRACE(company.name);
        stack s;
        lc::pkcs12 p = lc::pkcs12::from_byte_array(file_bytes(company.p12), company.password, s);
        ASSERT_TRUE(s.has_succedded()) << s.get_message();
        ASSERT_FALSE(p.is_empty());
        const lc::x509_certificate& cert = p.get_certificate();
        EXPECT_EQ(cert.get_common_name(), company.razao_social + ":" + company.cnpj);
        EXPECT_NE(cert.get_subject_name().find("O=ICP-Brasil"), std::string::npos) << cert.get_subject_name();
        EXPECT_NE(cert.get_issuer_name().find("CN=Tovra Teste AC Raiz"), std::string::npos);
        EXPECT_NE(p.native_private_key(), nullptr);
        EXPECT_EQ(p.get_password(), company.password);

        std::string from = iso(cert.get_not_before()), to = iso(cert.get_not_after());
        if (company.state == "valid") {
            EXPECT_LE(from, now);
            EXPECT_GT(to, now);
        } else if (company.state == "expired") {
            EXPECT_EQ(from, "2020-01-01 00:00:00+0");
            EXPECT_EQ(to, "2021-01-01 00:00:00+0");
        } else {
            EXPECT_EQ(from, "2040-01-01 00:00:00+0");
            EXPECT_EQ(to, "2041-01-01 00:00:00+0");
        }
        // empresa2 was exported without the CA; every other one carries it.
        if (company.name == "empresa2") {
            EXPECT_TRUE(p.get_ca().empty());
        } else {
            ASSERT_EQ(p.get_ca().size(), 1u);
            EXPECT_EQ(p.get_ca()[0].get_common_name(), "Tovra Teste AC Raiz");
        }
    }
}

TEST(Pkcs12, LegacyContainerNeedsTheLegacyProvider) {
    EXPECT_TRUE(lc::load_providers());
    const auto& c = tovra::test::test_pki().empresa("legado");
    // The fixture really is what older tools write (RC2-40), unlike the others (PBES2).
    EXPECT_EQ(certificate_bag_cipher(file_bytes(c.p12)), NID_pbe_WithSHA1And40BitRC2_CBC);
    EXPECT_EQ(certificate_bag_cipher(file_bytes(tovra::test::test_pki().empresa("empresa1").p12)), NID_pbes2);
    stack s;
    lc::pkcs12 p = lc::pkcs12::from_byte_array(file_bytes(c.p12), c.password, s);
    EXPECT_TRUE(s.has_succedded());
    EXPECT_FALSE(p.get_certificate().is_empty());
}

// Old OpenSSL wrote a non-ASCII password byte by byte as Latin-1; the
// password the user knows (UTF-8) still opens such a container.
TEST(Pkcs12, NonAsciiPasswordOfAnOldContainer) {
    const auto& pki = tovra::test::test_pki();
    stack s;
    lc::pkcs12 p = lc::pkcs12::from_byte_array(file_bytes(pki.latin1_p12), pki.latin1_password, s);
    ASSERT_TRUE(s.has_succedded()) << s.get_message();
    const auto& c = pki.empresa("empresa2");
    EXPECT_EQ(p.get_certificate().get_common_name(), c.razao_social + ":" + c.cnpj);
    EXPECT_NE(p.native_private_key(), nullptr);
    EXPECT_EQ(p.get_password(), pki.latin1_password);
}

// The integrity MAC is optional; OpenSSL's own parser refuses a container
// without it, so these go another way and must still tell a wrong password.
TEST(Pkcs12, ContainerWithoutMac) {
    const auto& pki = tovra::test::test_pki();
    const auto& c = pki.empresa("empresa1");
    // Both keep the certificates encrypted, so both kinds of encrypted bag are read.
    EXPECT_EQ(certificate_bag_cipher(file_bytes(pki.no_mac_p12)), NID_pbes2);
    EXPECT_EQ(certificate_bag_cipher(file_bytes(pki.no_mac_legacy_p12)), NID_pbe_WithSHA1And40BitRC2_CBC);
    for (const std::string& path : {pki.no_mac_p12, pki.no_mac_legacy_p12}) {
        SCOPED_TRACE(path);
        byte_array data = file_bytes(path);
        EXPECT_FALSE(has_mac(data));
        stack s;
        lc::pkcs12 p = lc::pkcs12::from_byte_array(data, pki.no_mac_password, s);
        ASSERT_TRUE(s.has_succedded()) << s.get_message();
        EXPECT_EQ(p.get_certificate().get_common_name(), c.razao_social + ":" + c.cnpj);
        EXPECT_NE(p.native_private_key(), nullptr);
        ASSERT_EQ(p.get_ca().size(), 1u);
        EXPECT_EQ(p.get_ca()[0].get_common_name(), "Tovra Teste AC Raiz");
        EXPECT_TRUE(s.has_succedded());

        for (const std::string& wrong : {pki.wrong_password, std::string(), c.password}) {
            stack failed;
            EXPECT_TRUE(lc::pkcs12::from_byte_array(data, wrong, failed).is_empty());
            EXPECT_TRUE(is_certificate_code(failed, 2)) << wrong << " " << failed.get_value();
        }
    }
}

// What the certificate cache relies on: a wrong password is code 2 and it is
// the newest item, above whatever the caller had already pushed.
TEST(Pkcs12, FailuresAreClassified) {
    const auto& pki = tovra::test::test_pki();
    byte_array good = file_bytes(pki.empresa("empresa1").p12);
    byte_array truncated(good.data(), good.size() / 2);
    struct row {
        const char* what;
        byte_array data;
        std::string password;
        int code;
    } rows[] = {
        {"wrong password", good, pki.wrong_password, 2},
        {"empty password", good, "", 2},
        {"wrong password, legacy", file_bytes(pki.empresa("legado").p12), pki.wrong_password, 2},
        {"wrong non-ASCII password", file_bytes(pki.latin1_p12), "senha-a\xC3\xA7\xC3\xA3o!", 2},
        {"garbage", file_bytes(pki.garbage_p12), "x", 1},
        {"empty bytes", byte_array(), "x", 1},
        {"a PEM certificate", file_bytes(pki.empresa("empresa1").cert_pem), "x", 1},
        {"truncated", truncated, pki.empresa("empresa1").password, 1},
        {"certificate without key", file_bytes(pki.no_key_p12), pki.no_key_password, 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stack s;
        s.push_item(lc::certificate_result_category::instance(), 7);  // an older item
        lc::pkcs12 p = lc::pkcs12::from_byte_array(r.data, r.password, s);
        EXPECT_TRUE(p.is_empty());
        EXPECT_TRUE(p.get_certificate().is_empty());
        EXPECT_TRUE(p.get_ca().empty());
        EXPECT_EQ(s.size(), 2u);
        EXPECT_TRUE(is_certificate_code(s, r.code)) << s.get_value();
    }
}

TEST(Pkcs12, CopiesShareTheContent) {
    const auto& c = tovra::test::test_pki().empresa("empresa1");
    stack s;
    lc::pkcs12 copy;
    {
        lc::pkcs12 p = lc::pkcs12::from_byte_array(file_bytes(c.p12), c.password, s);
        copy = p;
    }
    EXPECT_EQ(copy.get_certificate().get_common_name(), c.razao_social + ":" + c.cnpj);
    EXPECT_EQ(copy.get_data(), file_bytes(c.p12));
    byte_array key = copy.get_private_key_pem(s);
    EXPECT_TRUE(s.has_succedded());
    EXPECT_EQ(key.to_string().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST(X509Certificate, PemAndDerRoundTrip) {
    const auto& c = tovra::test::test_pki().empresa("empresa2");
    stack s;
    lc::pkcs12 p = lc::pkcs12::from_byte_array(file_bytes(c.p12), c.password, s);
    const lc::x509_certificate& cert = p.get_certificate();

    byte_array pem = cert.to_byte_array(1, s);
    ASSERT_TRUE(s.has_succedded());
    EXPECT_EQ(pem, file_bytes(c.cert_pem));  // the same PEM text that openssl wrote

    byte_array der = cert.to_byte_array(lc::encoding::der, s);
    lc::x509_certificate back = lc::x509_certificate::from_byte_array(der, lc::encoding::der, s);
    ASSERT_TRUE(s.has_succedded());
    EXPECT_EQ(back, cert);
    EXPECT_EQ(back.get_serial_number(), cert.get_serial_number());
    EXPECT_EQ(lc::x509_certificate::from_byte_array(pem, lc::encoding::pem, s), cert);
}

TEST(X509Certificate, Failures) {
    stack s;
    lc::x509_certificate empty;
    EXPECT_TRUE(empty.to_byte_array(1, s).empty());
    EXPECT_TRUE(is_certificate_code(s, 7));
    EXPECT_TRUE(empty.get_not_after().is_empty());
    EXPECT_EQ(empty.get_common_name(), "");

    const auto& c = tovra::test::test_pki().empresa("empresa1");
    lc::x509_certificate cert =
        lc::x509_certificate::from_byte_array(file_bytes(c.cert_pem), lc::encoding::pem, s);
    s.clear();
    EXPECT_TRUE(cert.to_byte_array(9, s).empty());
    EXPECT_TRUE(is_certificate_code(s, 6));

    s.clear();
    EXPECT_TRUE(lc::x509_certificate::from_byte_array(byte_array("not a certificate"), lc::encoding::pem, s).is_empty());
    EXPECT_TRUE(is_certificate_code(s, 1));
}
