// The test PKI: made once per test binary by tests/support/pki/make-pki.sh
// into a private temporary directory (removed at exit).
//
//   const tovra::test::pki& p = tovra::test::test_pki();
//   p.ca_pem, p.server_pem, p.server_key      the CA and the loopback TLS server
//   p.empresa("empresa1").p12 / .password / .cnpj
//
// Companies (name, CNPJ, state): empresa1 11222333000181 valid, CA inside;
// empresa2 12345678000195 valid, no CA in the container; legado
// 45709812000149 valid, made with "openssl pkcs12 -legacy"; expirado
// 60811234000140 expired (2020-01-01..2021-01-01); futuro 73952146000100 not
// yet valid (2040-01-01..2041-01-01). Subject CN "RAZAO SOCIAL:CNPJ" as in
// ICP-Brasil A1 certificates. garbage_p12 is random bytes; no_key_p12 holds
// empresa1's certificate without its key; no_mac_p12 and no_mac_legacy_p12
// hold empresa1's certificate, key and CA without the integrity MAC (PBES2 and
// RC2-40/3DES); wrong_password opens none of them. The first call runs the
// script (about one second); later calls return the same object. Safe from
// several threads.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tovra::test {

struct pki_company {
    std::string name;       // file stem: "empresa1"
    std::string cnpj;       // 14 digits, check digits right
    std::string password;   // of the .p12
    std::string razao_social;
    std::string state;      // "valid", "expired" or "future"
    std::string p12;        // path of the PKCS#12 file
    std::string cert_pem;   // path of the certificate alone, PEM
};

struct pki {
    std::string dir;
    std::string ca_pem, ca_key;
    std::string server_pem, server_key, server_chain_pem;
    std::string client_key;  // the key of every A1 certificate, PEM
    std::string garbage_p12;
    std::string no_key_p12, no_key_password;  // a certificate without its private key
    // empresa1's container without the integrity MAC, made with and without -legacy.
    std::string no_mac_p12, no_mac_legacy_p12, no_mac_password;
    // empresa2's container as OpenSSL before 1.1.0 wrote it with a non-ASCII
    // password; latin1_password is that password as UTF-8 ("senha-ação").
    std::string latin1_p12, latin1_password;
    std::string wrong_password;
    std::vector<pki_company> companies;  // in the order listed above

    // The named company; ends the test binary when absent (a typo in a test).
    const pki_company& empresa(const std::string& name) const;
};

const pki& test_pki();

// Another PKI made as the test PKI is, with a CA of its own, in a new
// temporary directory (removed at exit): the companies have the same names,
// CNPJs and passwords, and no certificate of it chains to the test CA. For
// a second installation beside the first. About one second.
pki outra_pki();

// A PKCS#12 of the company's certificate and key that takes about `bytes`
// (at most 2.5% more), filled up with copies of the CA, protected by the
// company's password: for requests near their size bounds. Made by the
// openssl command in a new temporary directory; ends the test binary when
// it cannot be made.
std::vector<unsigned char> pkcs12_grande(const pki_company& empresa, std::size_t bytes);

// The whole content of a file; empty when it cannot be read.
std::vector<unsigned char> read_file_bytes(const std::string& path);

}  // namespace tovra::test
