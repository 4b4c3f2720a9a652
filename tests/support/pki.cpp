#include "support/pki.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "support/paths.h"

namespace tovra::test {

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "test PKI: %s\n", why.c_str());
    std::abort();
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

pki make() {
    pki p;
    p.dir = make_temp_dir("tovra-pki");
    std::string script = source_dir() + "/tests/support/pki/make-pki.sh";
    std::string command = "sh " + quoted(script) + " " + quoted(p.dir) + " >" + quoted(p.dir + "/make-pki.log") +
                          " 2>&1";
    if (std::system(command.c_str()) != 0) fail("make-pki.sh failed, see " + p.dir + "/make-pki.log");

    p.ca_pem = p.dir + "/ca.pem";
    p.ca_key = p.dir + "/ca.key";
    p.server_pem = p.dir + "/server.pem";
    p.server_key = p.dir + "/server.key";
    p.server_chain_pem = p.dir + "/server-chain.pem";
    p.client_key = p.dir + "/client.key";
    p.garbage_p12 = p.dir + "/garbage.p12";
    p.no_key_p12 = p.dir + "/semchave.p12";
    p.no_key_password = "senha-semchave";
    p.no_mac_p12 = p.dir + "/semmac.p12";
    p.no_mac_legacy_p12 = p.dir + "/semmac-legado.p12";
    p.no_mac_password = "senha-semmac";
    p.latin1_p12 = p.dir + "/latin1.p12";
    p.latin1_password = "senha-a\xC3\xA7\xC3\xA3o";
    p.wrong_password = "senha-errada";

    std::ifstream manifest(p.dir + "/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        auto f = split(line, '|');
        if (f.size() != 5) fail("bad manifest line: " + line);
        p.companies.push_back({f[0], f[1], f[2], f[3], f[4], p.dir + "/" + f[0] + ".p12", p.dir + "/" + f[0] + ".pem"});
    }
    if (p.companies.empty()) fail("empty manifest in " + p.dir);
    return p;
}

}  // namespace

const pki_company& pki::empresa(const std::string& name) const {
    for (const auto& c : companies)
        if (c.name == name) return c;
    fail("no test company named " + name);
}

const pki& test_pki() {
    static std::once_flag once;
    static pki instance;
    std::call_once(once, [] { instance = make(); });
    return instance;
}

pki outra_pki() { return make(); }

std::vector<unsigned char> pkcs12_grande(const pki_company& empresa, std::size_t bytes) {
    const pki& p = test_pki();
    const std::string dir = make_temp_dir("tovra-pkcs12");
    const auto ca = read_file_bytes(p.ca_pem);
    std::size_t copias = bytes / (ca.size() * 3 / 4);  // about the DER of each
    for (;;) {
        {
            std::ofstream cadeia(dir + "/cadeia.pem", std::ios::binary);
            for (std::size_t i = 0; i < copias; ++i) cadeia.write(reinterpret_cast<const char*>(ca.data()), ca.size());
        }
        const std::string command = "openssl pkcs12 -export -in " + quoted(empresa.cert_pem) + " -inkey " +
                                    quoted(p.client_key) + " -certfile " + quoted(dir + "/cadeia.pem") + " -passout " +
                                    quoted("pass:" + empresa.password) + " -out " + quoted(dir + "/grande.p12") +
                                    " 2>" + quoted(dir + "/openssl.log");
        if (std::system(command.c_str()) != 0) fail("openssl pkcs12 failed, see " + dir + "/openssl.log");
        auto p12 = read_file_bytes(dir + "/grande.p12");
        if (p12.size() <= bytes + bytes / 40) return p12;
        copias = copias * bytes / p12.size();
    }
}

std::vector<unsigned char> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tovra::test
