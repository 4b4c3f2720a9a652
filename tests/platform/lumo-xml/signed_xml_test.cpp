// Signed documents through load and save: the xmlsec1 command line signs
// and verifies, so the check does not depend on this library's own view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <lumo/xml/v0/xml.h>

#include "support/paths.h"
#include "support/pki.h"

namespace lx = lumo::xml::v0;
using lumo::core::v0::byte_array;
using lumo::core::v0::result::stack;

namespace {

// The same text is the Id of infNFe and, after a "#", the Reference URI. The two must stay equal
// or the signature points at nothing.
const std::string key_id = "NFe35200111222333000181550010000000071123456784";
const std::string nfe_ns = "http://www.portalfiscal.inf.br/nfe";

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// xmlsec1 command reads it.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

bool xmlsec_available() { return std::system("xmlsec1 --version >/dev/null 2>&1") == 0; }

// Each test gets a freshly signed document: SetUp writes a template, has xmlsec1 sign it and keeps
// the result in signed_. The tests pass that through the library and hand the output to verifies.
class SignedXml : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xmlsec_available()) GTEST_SKIP() << "xmlsec1 not installed";
        dir_ = tovra::test::make_temp_dir("tovra-xmlsig");
        const auto& pki = tovra::test::test_pki();
        const std::string dsig = "http://www.w3.org/2000/09/xmldsig#";
        // DigestValue, SignatureValue and X509Certificate are left empty for xmlsec1 to fill in.
        // The signed part holds accents, escaped characters and an indented line break, so a
        // change to any of them on load or save breaks the digest.
        write_text(dir_ + "/tpl.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><NFe xmlns=\"" + nfe_ns + "\"><infNFe Id=\"" + key_id +
                       "\" versao=\"4.00\"><ide><cUF>35</cUF><natOp>VENDA – ação &amp; cia &lt;x&gt;</natOp></ide>\n"
                       "  <emit><CNPJ>11222333000181</CNPJ></emit></infNFe><Signature xmlns=\"" + dsig +
                       "\"><SignedInfo><CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                       "<SignatureMethod Algorithm=\"" + dsig + "rsa-sha1\"/><Reference URI=\"#" + key_id +
                       "\"><Transforms><Transform Algorithm=\"" + dsig + "enveloped-signature\"/>"
                       "<Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/></Transforms>"
                       "<DigestMethod Algorithm=\"" + dsig + "sha1\"/><DigestValue></DigestValue></Reference></SignedInfo>"
                       "<SignatureValue></SignatureValue><KeyInfo><X509Data><X509Certificate></X509Certificate>"
                       "</X509Data></KeyInfo></Signature></NFe>");
        using tovra::test::quoted;
        // The key argument joins the private key and its certificate with a comma, which lets
        // xmlsec1 write the certificate into KeyInfo. Without a DTD nothing marks Id as an
        // identifier; --id-attr does, so that the "#" reference resolves.
        std::string sign = "xmlsec1 --sign --privkey-pem " +
                           quoted(pki.client_key + "," + pki.empresa("empresa1").cert_pem) +
                           " --id-attr:Id infNFe --output " + quoted(dir_ + "/signed.xml") + " " +
                           quoted(dir_ + "/tpl.xml") + " 2>/dev/null";
        ASSERT_EQ(std::system(sign.c_str()), 0);
        signed_ = read_text(dir_ + "/signed.xml");
        // Verifying the untouched output first means a later failure comes from what the library
        // did to the text.
        ASSERT_TRUE(verifies(signed_));
    }

    // Any nonzero exit gives false, so text that xmlsec1 cannot parse counts as unverified too.
    bool verifies(const std::string& xml) {
        write_text(dir_ + "/check.xml", xml);
        std::string verify = "xmlsec1 --verify --trusted-pem " + tovra::test::quoted(tovra::test::test_pki().ca_pem) +
                             " --id-attr:Id infNFe " + tovra::test::quoted(dir_ + "/check.xml") + " >/dev/null 2>&1";
        return std::system(verify.c_str()) == 0;
    }

    std::string dir_;
    std::string signed_;
};

}  // namespace

TEST_F(SignedXml, LoadAndSaveKeepTheSignedBytes) {
    stack s;
    lx::document d = lx::document::load(byte_array(signed_), s);
    std::string out = d.save(s).to_string();
    ASSERT_TRUE(s.has_succedded());
    // xmlsec1 writes a line break after the declaration; everything after it comes back as it was.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    std::string body = signed_.substr(signed_.find("<NFe"));
    while (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(out, decl + body);
    EXPECT_TRUE(verifies(out));
}

// The distribution document: the signed NFe copied into nfeProc beside its protocol.
TEST_F(SignedXml, SignatureSurvivesCopyIntoAnotherDocument) {
    stack s;
    lx::document signed_doc = lx::document::load(byte_array(signed_), s);
    lx::element proc("nfeProc");
    // Inclusive canonicalization adds the ancestors' namespace declarations to the signed infNFe.
    // This one repeats the default namespace NFe already has; another prefix declared here would
    // change the digest.
    proc.append_namespace({"", nfe_ns}, s);
    proc.append_attribute({"versao", "4.00"}, s);
    proc.append_node(*signed_doc.get_root_element(), s);
    // protNFe stands beside NFe, outside the referenced infNFe, so its content does not enter the
    // digest.
    lx::element prot = proc.append_node(lx::element("protNFe"), s);
    prot.append_node(lx::element("cStat"), s).set_text("100", s);
    lx::document dist;
    dist.append_node(proc, s);
    std::string out = dist.save(s).to_string();
    ASSERT_TRUE(s.has_succedded());
    EXPECT_TRUE(verifies(out)) << out;

    // The verifier is real: a changed signed value fails.
    signed_doc.get_root_element()->find_descendant("natOp")->set_text("OUTRA", s);
    EXPECT_FALSE(verifies(signed_doc.save(s).to_string()));
}
