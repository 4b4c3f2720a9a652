#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <lumo/xml/v0/xml.h>

#include "support/paths.h"
#include "support/tempocpu.h"

namespace lx = lumo::xml::v0;
using lumo::core::v0::byte_array;
using lumo::core::v0::result::stack;

namespace {

const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string nfe_ns = "http://www.portalfiscal.inf.br/nfe";

std::string round_trip(const std::string& in, stack& s) {
    lx::document d = lx::document::load(byte_array(in), s);
    if (s.has_failed()) return "<load failed>";
    return lx::document::save(d, s).to_string();
}

bool has_xml_code(const stack& s, int code) {
    return s.has_failed() && s.get_category() == lx::xml_result_category::instance() && s.get_value() == code;
}

std::string saved(const lx::document& d) {
    stack s;
    std::string text = d.save(s).to_string();
    EXPECT_TRUE(s.has_succedded());
    return text;
}

}  // namespace

// Documents written the way this system writes them come back byte for
// byte; others come back in the same canonical form (next test).
TEST(XmlDocument, RoundTripIsByteExact) {
    const std::string cases[] = {
        decl + "<a/>",
        decl + "<NFe xmlns=\"" + nfe_ns + "\"><infNFe Id=\"NFe35200114200166000187550010000000071123456786\" versao=\"4.00\">"
               "<ide><cUF>35</cUF><natOp>VENDA DE MERCADORIA – ação</natOp></ide></infNFe>"
               "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo>"
               "<CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
               "<Reference URI=\"#NFe35200114200166000187550010000000071123456786\"><DigestValue>q1w2e3+/=</DigestValue>"
               "</Reference></SignedInfo><SignatureValue>AbC+/==</SignatureValue></Signature></NFe>",
        decl + "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>"
               "<nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4\">"
               "<retEnviNFe xmlns=\"" + nfe_ns + "\" versao=\"4.00\"><cStat>103</cStat></retEnviNFe>"
               "</nfeResultMsg></soap:Body></soap:Envelope>",
        decl + "<NFe><infNFeSupl><qrCode><![CDATA[https://x.example/qr?p=1&c=<2>|3]]></qrCode></infNFeSupl></NFe>",
        decl + "<a>\n  <b attr=\"1\" z=\"2\" y=\"&lt;&amp;&quot;\">x &amp; y &lt; z \"q\" 'r'</b>\n\t<c/>\n</a>",
        decl + "<a><!-- a comment --><?pi data?><b>çãõé€𝄞</b></a>",
        decl + "<a xmlns:p=\"urn:p\"><p:b p:attr=\"v\"><p:c/></p:b></a>",
        // XInclude is never processed: the element stays as written.
        decl + "<a xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"file:///etc/hostname\" parse=\"text\"/></a>",
    };
    for (const auto& in : cases) {
        SCOPED_TRACE(in);
        stack s;
        EXPECT_EQ(round_trip(in, s), in);
        EXPECT_TRUE(s.has_succedded());
    }
}

// What saving normalises; every row is the same document for canonical XML.
TEST(XmlDocument, SaveNormalisesDeclarationAndEquivalentForms) {
    struct row {
        std::string in, out;
    } rows[] = {
        {"<a/>", decl + "<a/>"},
        {"<?xml version=\"1.0\"?>\n<a/>", decl + "<a/>"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n\r\n<a/>\n", decl + "<a/>"},
        {"\xEF\xBB\xBF<a>b</a>", decl + "<a>b</a>"},
        {"<a></a>", decl + "<a/>"},
        {"<a b='1'/>", decl + "<a b=\"1\"/>"},
        {"<r versao=\"4.00\" xmlns=\"urn:x\"/>", decl + "<r xmlns=\"urn:x\" versao=\"4.00\"/>"},
        {"<a>x &gt; y</a>", decl + "<a>x &gt; y</a>"},
        {"<a>x > y</a>", decl + "<a>x &gt; y</a>"},
        {"<a>&#233;&#x41;</a>", decl + "<a>éA</a>"},
        {"<a>line1\r\nline2</a>", decl + "<a>line1\nline2</a>"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", decl + "<a>é</a>"},
        // Shaped like the authorities' own files: versao before xmlns, CRLF
        // line ends, spaces between attributes.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<nfeProc versao=\"4.00\" xmlns=\"" + nfe_ns +
             "\">\r\n<protNFe  versao=\"4.00\">\r\n<infProt Id=\"ID135\"><xMotivo>Autorizado o uso da NF-e</xMotivo>"
             "</infProt>\r\n</protNFe>\r\n</nfeProc>\r\n",
         decl + "<nfeProc xmlns=\"" + nfe_ns + "\" versao=\"4.00\">\n<protNFe versao=\"4.00\">\n<infProt Id=\"ID135\">"
             "<xMotivo>Autorizado o uso da NF-e</xMotivo></infProt>\n</protNFe>\n</nfeProc>"},
        {"<retInutNFe versao=\"4.00\"\r\n    xmlns=\"" + nfe_ns + "\"><infInut/></retInutNFe>",
         decl + "<retInutNFe xmlns=\"" + nfe_ns + "\" versao=\"4.00\"><infInut/></retInutNFe>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        stack s;
        EXPECT_EQ(round_trip(r.in, s), r.out);
    }
}

TEST(XmlDocument, LoadRefusesBadInputWithoutNetworkOrEntities) {
    std::string laughs = "<!DOCTYPE l [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><l>&l9;</l>";
    std::string deep;  // nesting bounded by the parser, not by the thread's stack
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    struct row {
        const char* what;
        std::string in;
        int code;
    } rows[] = {
        {"empty", "", 1},
        {"not xml", "hello", 1},
        {"unclosed", "<a><b></a>", 1},
        {"two roots", "<a/><b/>", 1},
        {"undefined entity", "<a>&nbsp;</a>", 1},
        {"undeclared prefix", "<p:a/>", 1},
        {"truncated", decl + "<NFe><infNFe>", 1},
        {"100000 nested elements", deep, 1},
        {"internal entities", "<!DOCTYPE a [<!ENTITY e \"boom\"><!ENTITY f \"&e;&e;&e;\">]><a>&f;</a>", 2},
        {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>", 2},
        {"external DTD", "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/x.dtd\"><a/>", 2},
        {"external parameter entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a/>", 2},
        {"nested entities", laughs, 2},
        // Refused at the DOCTYPE: the internal subset is never read.
        {"broken internal subset", "<!DOCTYPE a [<!ENTITY broken ]><a/>", 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stack s;
        lx::document d = lx::document::load(byte_array(r.in), s);
        EXPECT_TRUE(has_xml_code(s, r.code)) << (s.has_failed() ? s.get_value() : 0);
        EXPECT_TRUE(d.is_empty());
        EXPECT_FALSE(d.get_root_element().has_value());
    }
    stack s;
    lx::document::load(byte_array("<a>\n<b>\n</a>"), s);
    ASSERT_TRUE(has_xml_code(s, 1));
    EXPECT_STREQ(s.begin()->get_argument_value("linha"), "3");
    EXPECT_NE(std::string(s.begin()->get_argument_value("erro")), "");
}

// The wrapping of a bare infNFe that the NFC-e processes build.
TEST(XmlDocument, BuildsWrappedNfceWithNamespaceAndCdata) {
    stack s;
    lx::document loaded = lx::document::load(
        byte_array("<infNFe Id=\"NFe1\" versao=\"4.00\"><ide><mod>65</mod></ide></infNFe>"), s);
    auto root = loaded.get_root_element();
    ASSERT_TRUE(root.has_value());
    ASSERT_EQ(root->get_name(), "infNFe");

    lx::element supl("infNFeSupl");
    lx::element qr("qrCode");
    qr.append_node(lx::cdata_section("https://h.example/qr?p=1|2&x=<y>"), s);
    supl.append_node(qr, s);
    lx::element nfe("NFe");
    nfe.append_namespace(lx::namespace_id("", nfe_ns), s);
    nfe.append_node(*root, s);
    nfe.append_node(supl, s);
    lx::document wrapped;
    lx::element new_root = wrapped.append_node(nfe, s);
    ASSERT_TRUE(s.has_succedded());

    const std::string expected = decl + "<NFe xmlns=\"" + nfe_ns +
                                 "\"><infNFe Id=\"NFe1\" versao=\"4.00\"><ide><mod>65</mod></ide></infNFe>"
                                 "<infNFeSupl><qrCode><![CDATA[https://h.example/qr?p=1|2&x=<y>]]></qrCode>"
                                 "</infNFeSupl></NFe>";
    EXPECT_EQ(saved(wrapped), expected);
    // In memory the children are in the namespace, as after a reload.
    EXPECT_EQ(new_root.get_namespace_uri(), nfe_ns);
    EXPECT_EQ(new_root.find_descendant("mod")->get_namespace_uri(), nfe_ns);
    EXPECT_EQ(saved(loaded), decl + "<infNFe Id=\"NFe1\" versao=\"4.00\"><ide><mod>65</mod></ide></infNFe>");

    lx::element empty_qr("qrCode");
    empty_qr.append_node(lx::cdata_section(""), s);
    EXPECT_EQ(empty_qr.to_byte_array(s).to_string(), "<qrCode><![CDATA[]]></qrCode>");
}

// The rebuilt voiding answer: prefixed and default declarations in order, then an attribute.
TEST(XmlDocument, BuildsElementWithSeveralNamespaceDeclarations) {
    stack s;
    lx::element ret("retInutNFe");
    ret.append_namespace({"soap", "http://schemas.xmlsoap.org/soap/envelope/"}, s);
    ret.append_namespace({"xsd", "http://www.w3.org/2001/XMLSchema"}, s);
    ret.append_namespace({"", nfe_ns}, s);
    ret.append_attribute({"versao", "4.00"}, s);
    lx::element inf = ret.append_node(lx::element("infInut"), s);
    lx::element stat = inf.append_node(lx::element("cStat"), s);
    stat.append_node(lx::text("102"), s);
    inf.append_node(lx::element("xMotivo"), s).set_text("Inutilizacao de numero homologado & <ok>", s);
    lx::document d;
    d.append_node(ret, s);
    ASSERT_TRUE(s.has_succedded());
    EXPECT_EQ(saved(d), decl + "<retInutNFe xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                               "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"" + nfe_ns +
                               "\" versao=\"4.00\"><infInut><cStat>102</cStat>"
                               "<xMotivo>Inutilizacao de numero homologado &amp; &lt;ok&gt;</xMotivo></infInut></retInutNFe>");
    EXPECT_EQ(d.get_root_element()->find_descendant("cStat")->get_namespace_uri(), nfe_ns);

    lx::element soap("soap:Envelope", {"soap", "http://www.w3.org/2003/05/soap-envelope"});
    soap.append_node(lx::element("soap:Body"), s);
    EXPECT_EQ(soap.to_byte_array(s).to_string(),
              "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body/></soap:Envelope>");
    EXPECT_EQ(soap.get_child_elements("Body").at(0).get_namespace_uri(), "http://www.w3.org/2003/05/soap-envelope");
}

TEST(XmlElement, ReadsAndRenames) {
    stack s;
    lx::document d = lx::document::load(
        byte_array("<TProcInutNFe xmlns=\"urn:x\" versao=\"4.00\">text<inutNFe/><!--c--><retInutNFe/>"
                   "<retInutNFe><cStat>102</cStat></retInutNFe><![CDATA[cd]]></TProcInutNFe>"),
        s);
    ASSERT_TRUE(s.has_succedded());
    lx::element root = *d.get_root_element();
    root.set_name("procInutNFe");
    EXPECT_EQ(root.get_name(), "procInutNFe");
    EXPECT_EQ(root.get_namespace_uri(), "urn:x");
    EXPECT_EQ(*root.get_attribute("versao"), "4.00");
    EXPECT_FALSE(root.get_attribute("missing").has_value());

    std::vector<lx::node_type> types;
    for (const auto& n : root.get_node_range()) types.push_back(n.get_type());
    EXPECT_EQ(types, (std::vector<lx::node_type>{lx::node_type::text, lx::node_type::element, lx::node_type::comment,
                                                 lx::node_type::element, lx::node_type::element,
                                                 lx::node_type::cdata_section}));
    EXPECT_EQ(root.get_node_range()[4].as_element().get_text(), "102");
    EXPECT_EQ(root.get_child_elements("retInutNFe").size(), 2u);
    EXPECT_EQ(root.get_text(), "text102cd");
    // The handle changed the document itself.
    EXPECT_EQ(saved(d).substr(decl.size(), 13), "<procInutNFe ");

    // The handle keeps the tree alive after the document is gone.
    lx::element kept = *lx::document::load(byte_array("<a><b>v</b></a>"), s).get_root_element();
    EXPECT_EQ(kept.find_child("b")->get_text(), "v");
}

// The searches by local name: the first match in document order, elements
// only (libxml2 names its text and comment nodes "text" and "comment"),
// whatever lies between, prefixed or not, and nothing when nothing matches.
TEST(XmlElement, SearchesFindElementsByLocalName) {
    stack s;
    lx::document d = lx::document::load(
        byte_array("<r>text<!--comment--><a>1</a>\n <?pi x?><p:b xmlns:p=\"urn:p\">2</p:b><c><b>3</b><d>4</d></c>"
                   "<![CDATA[text]]><a>5</a><!--comment--><d>6</d>tail</r>"),
        s);
    ASSERT_TRUE(s.has_succedded());
    const lx::element r = *d.get_root_element();
    const lx::element c = *r.find_child("c");
    struct row {
        const char* what;
        lumo::core::v0::optional<lx::element> found;
        const char* text;  // null: nothing found
    } rows[] = {
        {"first child, the first of two", r.find_child("a"), "1"},
        {"prefixed child by its local name", r.find_child("b"), "2"},
        {"last child, after a comment", r.find_child("d"), "6"},
        {"first child of an inner element", c.find_child("b"), "3"},
        {"last child of an inner element", c.find_child("d"), "4"},
        {"the prefix is not part of the name", r.find_child("p:b"), nullptr},
        {"no such child", r.find_child("x"), nullptr},
        {"a text node is not an element", r.find_child("text"), nullptr},
        {"a comment is not an element", r.find_child("comment"), nullptr},
        {"empty name", r.find_child(""), nullptr},
        {"an element without children", r.find_child("a")->find_child("a"), nullptr},
        {"descendant: the child before a deeper one", r.find_descendant("b"), "2"},
        {"descendant: the deeper one before a later child", r.find_descendant("d"), "4"},
        {"descendant: a text node is not an element", r.find_descendant("text"), nullptr},
        {"descendant: none below the last element", c.find_descendant("a"), nullptr},
        {"descendant: not the element itself", c.find_descendant("c"), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.found.has_value(), row.text != nullptr);
        if (row.text) {
            EXPECT_EQ(row.found->get_text(), row.text);
        }
    }
    std::vector<std::string> as;
    for (const auto& a : r.get_child_elements("a")) as.push_back(a.get_text());
    EXPECT_EQ(as, (std::vector<std::string>{"1", "5"}));
    EXPECT_TRUE(r.get_child_elements("text").empty());
    EXPECT_TRUE(r.get_child_elements("comment").empty());

    // A name set with a prefix never declared is kept as written; its local
    // name is what follows the colon.
    lx::element b = *r.find_child("b");
    b.set_name("q:x");
    EXPECT_EQ(r.find_child("x")->get_text(), "2");
    EXPECT_FALSE(r.find_child("q:x").has_value());
    EXPECT_EQ(r.find_descendant("x")->get_text(), "2");
}

TEST(XmlElement, RefusesInvalidContent) {
    struct row {
        const char* what;
        void (*act)(lx::element&, stack&);
        int code;
    } rows[] = {
        {"bad element name", [](lx::element& e, stack& s) { e.append_node(lx::element("1bad"), s); }, 3},
        {"name with space", [](lx::element& e, stack& s) { e.append_node(lx::element("a b"), s); }, 3},
        {"bad attribute name", [](lx::element& e, stack& s) { e.append_attribute({"x y", "1"}, s); }, 3},
        {"duplicate attribute", [](lx::element& e, stack& s) { e.append_attribute({"versao", "2"}, s); }, 9},
        {"undeclared attribute prefix", [](lx::element& e, stack& s) { e.append_attribute({"q:x", "1"}, s); }, 4},
        {"conflicting namespace", [](lx::element& e, stack& s) { e.append_namespace({"p", "urn:other"}, s); }, 4},
        {"bad prefix", [](lx::element& e, stack& s) { e.append_namespace({"1p", "urn:x"}, s); }, 4},
        {"control character", [](lx::element& e, stack& s) { e.append_node(lx::text("a\x01"), s); }, 8},
        {"invalid UTF-8", [](lx::element& e, stack& s) { e.append_node(lx::text("\xC3("), s); }, 8},
        {"overlong UTF-8", [](lx::element& e, stack& s) { e.set_text("\xC0\xAF", s); }, 8},
        {"CDATA end inside CDATA", [](lx::element& e, stack& s) { e.append_node(lx::cdata_section("a]]>b"), s); }, 8},
        {"attribute value", [](lx::element& e, stack& s) { e.append_attribute({"y", "\x02"}, s); }, 8},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stack s;
        lx::element e("a");
        e.append_attribute({"versao", "1"}, s);
        e.append_namespace({"p", "urn:p"}, s);
        ASSERT_TRUE(s.has_succedded());
        r.act(e, s);
        EXPECT_TRUE(has_xml_code(s, r.code)) << (s.has_failed() ? s.get_value() : 0);
        EXPECT_EQ(e.to_byte_array(s).to_string(), "<a xmlns:p=\"urn:p\" versao=\"1\"/>");
    }
}

// Names changed after the fact are checked when the text is written.
TEST(XmlElement, SaveRefusesNamesThatWouldNotParse) {
    struct row {
        const char* what;
        std::string name;
        int code;
    } rows[] = {
        {"undeclared prefix", "q:x", 4},
        {"space", "a b", 3},
        {"empty", "", 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stack s;
        lx::document d = lx::document::load(byte_array("<a><b/></a>"), s);
        d.get_root_element()->find_child("b")->set_name(r.name);
        EXPECT_TRUE(d.save(s).empty());
        EXPECT_TRUE(has_xml_code(s, r.code));
        s.clear();
        EXPECT_TRUE(lx::element(r.name).to_byte_array(s).empty());
        EXPECT_TRUE(has_xml_code(s, r.code));
    }
    stack s;
    lx::document d = lx::document::load(byte_array("<a xmlns:q=\"urn:q\"><b/></a>"), s);
    lx::element b = *d.get_root_element()->find_child("b");
    b.set_name("q:x");
    EXPECT_EQ(b.get_namespace_uri(), "urn:q");
    EXPECT_EQ(saved(d), decl + "<a xmlns:q=\"urn:q\"><q:x/></a>");
}

TEST(XmlDocument, RootRulesAndDeepCopies) {
    stack s;
    lx::document d;
    EXPECT_TRUE(d.is_empty());
    EXPECT_TRUE(d.save(s).empty());
    EXPECT_TRUE(has_xml_code(s, 7));

    s.clear();
    d.append_node(lx::element("a"), s);
    d.append_node(lx::element("b"), s);
    EXPECT_TRUE(has_xml_code(s, 6));
    EXPECT_EQ(saved(d), decl + "<a/>");

    lx::document copy = d;
    copy.get_root_element()->set_name("c");
    EXPECT_EQ(saved(d), decl + "<a/>");
    EXPECT_EQ(saved(copy), decl + "<c/>");

    lx::document moved = std::move(copy);
    EXPECT_EQ(saved(moved), decl + "<c/>");
    // An element appended into itself is copied, never linked into a cycle.
    s.clear();
    lx::element a = *d.get_root_element();
    a.append_node(a, s);
    a.append_node(a, s);
    EXPECT_EQ(saved(d), decl + "<a><a/><a><a/></a></a>");
}

// Damaged input never stops the process: every mutation either loads (and
// then saves) or is refused with a parse or DTD failure.
TEST(XmlDocument, DamagedInputIsRefusedCleanly) {
    const std::string sample = decl + "<NFe xmlns=\"" + nfe_ns + "\"><infNFe Id=\"NFe1\" versao=\"4.00\"><ide>"
                               "<natOp>ação &amp; cia</natOp></ide><![CDATA[x<y]]><!--c--></infNFe></NFe>";
    std::mt19937 random(12345);
    const char alphabet[] = "<>&;/\"'=![]?:-x \n\x00\xC3\xFF";
    for (int round = 0; round < 3000; ++round) {
        std::string text = sample;
        int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = random() % text.size();
            switch (random() % 3) {
                case 0: text[at] = alphabet[random() % (sizeof alphabet - 1)]; break;
                case 1: text.erase(at, 1 + random() % 8); break;
                default: text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]); break;
            }
            if (text.empty()) text = "<";
        }
        stack s;
        lx::document d = lx::document::load(byte_array(text), s);
        if (s.has_failed()) {
            ASSERT_TRUE(has_xml_code(s, 1) || has_xml_code(s, 2)) << text;
            continue;
        }
        std::string out = d.save(s).to_string();
        ASSERT_TRUE(s.has_succedded()) << text;
        stack again;
        lx::document::load(byte_array(out), again);  // what was written parses again
        ASSERT_TRUE(again.has_succedded()) << text << "\n" << out;
    }
}

namespace {

// ` a0="" a1="" ...` up to the size: n attributes, or as many as fit.
std::string attributes(std::size_t n, const std::string& name = "a", std::size_t size = 0) {
    std::string out;
    for (std::size_t i = 0; size ? out.size() < size : i < n; ++i) out += " " + name + std::to_string(i) + "=\"\"";
    return out;
}

}  // namespace

// Elements with more attributes than any layout of the NF-e family uses are
// refused before the parser reads them; markup that only looks like
// attributes (in values, comments, CDATA, instructions, text) is not counted.
TEST(XmlDocument, LoadBoundsAttributesOfOneElement) {
    const std::string many = attributes(100);
    struct row {
        const char* what;
        std::string in;
        bool loads;
    } rows[] = {
        {"64 attributes", "<a" + attributes(64) + "/>", true},
        {"65 attributes", "<a" + attributes(65) + "/>", false},
        {"65 on a nested element", decl + "<NFe><b" + attributes(65) + "></b></NFe>", false},
        {"declarations count", "<a xmlns=\"urn:x\"" + attributes(64) + "/>", false},
        {"prefixed declarations", "<a" + attributes(65, "xmlns:p") + "/>", false},
        {"quotes, blanks and line ends",
         [] {
             std::string t = "<a";
             for (int i = 0; i < 65; ++i) t += "\n\tb" + std::to_string(i) + (i % 2 ? " = 'x'" : "=\"y\"");
             return t + "></a>";
         }(),
         false},
        {"values holding > and =", "<a v='>" + many + " />' w=\"b='' c='' = >\"/>", true},
        {"comment", "<a><!--<b" + many + "/> - -->" + "<c/></a>", true},
        {"CDATA", "<a><![CDATA[<b" + many + "/>]]></a>", true},
        {"instruction", "<?pi <b" + many + "/>?><a><?x <b" + many + "?></a>", true},
        {"text", "<a>b" + many + "</a>", true},
        {"after a comment with markup", "<r><!-- <x> \"'= --><e" + attributes(65) + "/></r>", false},
        {"after CDATA with a quote", "<r><![CDATA[\"]]><e" + attributes(65) + "/></r>", false},
        {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a" + attributes(64) + ">\xE9</a>", true},
        {"declared Latin-1, 65", "<?xml version='1.0' encoding = 'iso-8859-1'?><a" + attributes(65) + "/>", false},
        // Decoders that could make markup out of bytes the scan reads as text.
        {"declared UTF-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><a/>", false},
        {"UTF-16 with a mark", std::string("\xFF\xFE<\0a\0/\0>\0", 10), false},
        {"UTF-16 without a mark", std::string("<\0?\0x\0m\0l\0 \0", 12) + "", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stack s;
        lx::document d = lx::document::load(byte_array(r.in), s);
        EXPECT_EQ(s.has_succedded(), r.loads) << (s.has_failed() ? s.begin()->get_argument_value("erro") : "");
        if (!r.loads) {
            EXPECT_TRUE(has_xml_code(s, 1));
        }
    }
    stack s;
    lx::document::load(byte_array(decl + "\n<a>\n<b" + attributes(65) + "/></a>"), s);
    ASSERT_TRUE(has_xml_code(s, 1));
    EXPECT_STREQ(s.begin()->get_argument_value("linha"), "3");
    EXPECT_STREQ(s.begin()->get_argument_value("erro"), "elemento com mais de 64 atributos");
}

namespace {

// n open elements, each with the given attributes, and what stands inside
// the innermost; closed again.
std::string nested(std::size_t n, const std::string& attributes, const std::string& inside = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "<e" + attributes + ">";
    out += inside;
    for (std::size_t i = 0; i < n; ++i) out += "</e>";
    return out;
}

// ` xmlns:p0="urn:0" xmlns:p1="urn:1" ...`: n prefixes declared.
std::string declarations(std::size_t n, const std::string& prefix = "p") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += " xmlns:" + prefix + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    return out;
}

}  // namespace

// The nesting and the namespace declarations in scope are bounded before
// the parser reads them, well beyond what the NF-e layouts and the SOAP
// answers use; markup that only looks like elements or declarations is not
// counted, and what is closed no longer counts. XML allows no NUL, which
// the parser would take for the end of the text.
TEST(XmlDocument, LoadBoundsNestingDeclarationsAndNul) {
    const std::string prefixed = "<p0:x p0:a=\"\"/>";
    struct row {
        const char* what;
        std::string in;
        const char* refused;  // the "erro" argument, nullptr when it loads
        const char* line;
    } rows[] = {
        {"64 deep", nested(64, ""), nullptr, nullptr},
        {"65 deep", nested(65, ""), "profundidade maior que 64", "1"},
        {"an empty element 65 deep", nested(64, "", "\n<e/>"), "profundidade maior que 64", "2"},
        {"closed elements no longer count", "<r>" + nested(40, "") + nested(40, "") + "<e/></r>", nullptr, nullptr},
        {"empty elements side by side",
         [] {
             std::string t = "<r>";
             for (int i = 0; i < 200; ++i) t += "<e/>";
             return t + "</r>";
         }(),
         nullptr, nullptr},
        {"elements in a comment and CDATA", "<r><!--" + nested(100, "") + "--><![CDATA[" + nested(100, "") + "]]></r>",
         nullptr, nullptr},
        {"32 declarations in scope", "<r" + declarations(8) + ">" + nested(3, declarations(8, "q"), prefixed) + "</r>",
         nullptr, nullptr},
        {"33 declarations in scope", "<r" + declarations(9) + ">\n" + nested(3, declarations(8, "q")) + "</r>",
         "mais de 32 declarações de namespace em escopo", "2"},
        {"33 on one element", "<r" + declarations(33) + "/>", "mais de 32 declarações de namespace em escopo", "1"},
        {"a prefix declared again counts again", nested(33, " xmlns:p=\"u\""),
         "mais de 32 declarações de namespace em escopo", "1"},
        {"the default namespace declared again", nested(33, " xmlns=\"u\""),
         "mais de 32 declarações de namespace em escopo", "1"},
        {"declarations of closed elements", "<r>" + nested(2, declarations(16)) + nested(2, declarations(16)) + "</r>",
         nullptr, nullptr},
        {"declarations of empty elements",
         "<r" + declarations(31) + "><e" + declarations(1, "q") + "/><e" + declarations(1, "q") + "/></r>", nullptr,
         nullptr},
        {"names that only begin like a declaration", nested(40, " xmlnsx=\"u\""), nullptr, nullptr},
        {"declarations in values and text", nested(40, " a=\"xmlns:p='u'\"", "xmlns=\"u\""), nullptr, nullptr},
        {"a NUL after the root", std::string("<r/>\0<x", 7), "caractere NUL", "1"},
        {"a NUL after the root and a line end", std::string("<r/>\n\0", 6), "caractere NUL", "2"},
        {"a NUL in text", std::string("<r>a\0b</r>", 10), "caractere NUL", "1"},
        {"a NUL in a value", std::string("<r a=\"\0\"/>", 10), "caractere NUL", "1"},
        {"a NUL in a comment", std::string("<r><!--\0--></r>", 15), "caractere NUL", "1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stack s;
        lx::document::load(byte_array(r.in), s);
        if (!r.refused) {
            EXPECT_TRUE(s.has_succedded()) << s.begin()->get_argument_value("erro");
            continue;
        }
        EXPECT_TRUE(has_xml_code(s, 1));
        if (s.has_failed()) {
            EXPECT_STREQ(s.begin()->get_argument_value("erro"), r.refused);
            EXPECT_STREQ(s.begin()->get_argument_value("linha"), r.line);
        }
    }
}

// A wrapper's load allows the wrapper's own level and declaration beyond
// the bounds, and no more: a document at the bounds inside one element of
// one declaration loads, one beyond them is refused naming the wider bound;
// load keeps its own bounds for both.
TEST(XmlDocument, LoadWrappedAllowsOnlyTheWrapper) {
    const auto wrapped = [](const std::string& inner) { return "<w xmlns=\"urn:w\">" + inner + "</w>"; };
    struct row {
        const char* what;
        std::string in;
        const char* wrapped_refused;  // load_wrapped's "erro", nullptr when it loads
        const char* refused;          // load's
    } rows[] = {
        {"64 deep inside", wrapped(nested(64, "")), nullptr, "profundidade maior que 64"},
        {"65 deep inside", wrapped(nested(65, "")), "profundidade maior que 65", "profundidade maior que 64"},
        {"32 declarations inside", wrapped("<r" + declarations(32) + "/>"), nullptr,
         "mais de 32 declarações de namespace em escopo"},
        {"33 declarations inside", wrapped("<r" + declarations(33) + "/>"),
         "mais de 33 declarações de namespace em escopo", "mais de 32 declarações de namespace em escopo"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (const bool as_wrapper : {true, false}) {
            const char* refused = as_wrapper ? r.wrapped_refused : r.refused;
            stack s;
            if (as_wrapper)
                lx::document::load_wrapped(byte_array(r.in), s);
            else
                lx::document::load(byte_array(r.in), s);
            if (!refused) {
                EXPECT_TRUE(s.has_succedded()) << s.begin()->get_argument_value("erro");
                continue;
            }
            ASSERT_TRUE(has_xml_code(s, 1)) << as_wrapper;
            EXPECT_STREQ(s.begin()->get_argument_value("erro"), refused);
        }
    }
}

// Inputs of a few MiB that cost libxml2 minutes to refuse (4 MiB of
// attributes took 25 minutes; of prefixed names under nested declarations,
// half a minute) are refused at once, and the same size of elements within
// the bounds still loads in linear time: each row costs at most a few times
// what the same size of plain elements does, measured in the same run.
TEST(XmlDocument, LoadOfManyAttributesTakesLinearTime) {
    const std::size_t size = 4u << 20;
    // The fastest of this many measures of each: a measure can only be
    // slowed by what runs beside it, never sped up.
    constexpr int kMeasures = 3;
    // The bound on each row, in times the control: a linear load costs
    // about the control's time; the quadratic ones above cost 40 times it
    // (half a minute) to thousands of times it.
    constexpr double kMaxRatio = 10;
    std::string control = "<r>";
    while (control.size() < size) control += "<e/>";
    control += "</r>";
    std::string at_bound = "<r>";
    while (at_bound.size() < size) at_bound += "<e" + attributes(64) + "/>";
    at_bound += "</r>";
    const std::string prefixed_attributes = "<p:e" + attributes(64, "p:a") + "/>";
    // p declared on the root; levels elements inside it each declaring
    // per_level other prefixes, plain elements below them, and the unit
    // repeated up to the size.
    const auto under_declarations = [&](std::size_t levels, std::size_t per_level, const std::string& unit,
                                        std::size_t plain = 0) {
        std::string body;
        while (body.size() < size) body += unit;
        return "<r xmlns:p=\"urn:p\">" + nested(levels, declarations(per_level, "q"), nested(plain, "", body)) + "</r>";
    };
    struct row {
        const char* what;
        std::string in;
        bool loads;
    } rows[] = {
        {"one element", "<NFe" + attributes(0, "a", size) + "/>", false},
        {"namespace declarations", "<NFe" + attributes(0, "xmlns:p", size) + "/>", false},
        // The parser stops at its first error: it never reads on into
        // what the scan took for a comment.
        {"behind a broken comment", "<r><!-- \x01 <e" + attributes(0, "a", size) + "/> --></r>", false},
        {"elements at the bound", at_bound, true},
        // libxml2 looks each prefix up through every declaration in scope.
        {"prefixed attributes under nested declarations", under_declarations(250, 60, prefixed_attributes), false},
        {"prefixed elements under nested declarations", under_declarations(250, 60, "<p:e/>"), false},
        // The root, 31 levels of one declaration and 31 plain ones: the
        // attributes' elements are 64 deep with 32 declarations in scope.
        {"prefixed attributes at the bounds", under_declarations(31, 1, prefixed_attributes, 31), true},
    };
    const auto load = [](const std::string& in, stack& s) {
        return tovra::test::tempo_de_cpu([&] { lx::document::load(byte_array(in), s); });
    };
    double control_s = std::numeric_limits<double>::infinity();
    for (int i = 0; i < kMeasures; ++i) {
        stack s;
        control_s = std::min(control_s, load(control, s));
        ASSERT_TRUE(s.has_succedded());
    }
    const double limit_s = kMaxRatio * control_s;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        double seconds = std::numeric_limits<double>::infinity();
        bool loaded = false;
        for (int i = 0; i < kMeasures && seconds > limit_s; ++i) {
            stack s;
            const double measure = load(r.in, s);
            seconds = std::min(seconds, measure);
            loaded = s.has_succedded();
            if (measure > 100 * limit_s) break;  // far past any noise: not measured again
        }
        EXPECT_EQ(loaded, r.loads);
        EXPECT_LE(seconds, limit_s) << r.in.size() << " bytes: " << seconds << " s of CPU; the control, " << control_s
                                    << " s";
    }
}

// The authority's own schema files (comments, several namespace
// declarations, long documentation) all load, but the one that is not UTF-8.
TEST(XmlDocument, LoadsTheAuthoritySchemaFiles) {
    namespace fs = std::filesystem;
    int loaded = 0;
    for (const auto& entry : fs::directory_iterator(tovra::test::source_dir() + "/tests/receita/schemas")) {
        if (entry.path().extension() != ".xsd") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        stack s;
        lx::document::load(byte_array(text.str()), s);
        const bool latin1 = entry.path().filename() == "retEnvConfRecebto_v1.00.xsd";
        EXPECT_EQ(s.has_succedded(), !latin1) << entry.path();
        loaded += s.has_succedded();
    }
    EXPECT_GT(loaded, 150);
}
