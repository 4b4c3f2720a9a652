#include "libxml.h"

#include <libxml/parser.h>
#include <libxml/xmlsave.h>

#include <mutex>

#include <lumo/xml/v0/xml_result_category.h>

namespace lumo::xml::v0 {

detail::tree::~tree() {
    for (xmlNode* n : detached) xmlFreeNode(n);
    xmlFreeDoc(doc);
}

namespace detail {

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

std::shared_ptr<tree> new_tree() {
    init_library();
    xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) throw std::bad_alloc();
    doc->encoding = xmlStrdup(BAD_CAST "UTF-8");
    return std::make_shared<tree>(doc);
}

bool is_valid_text(const std::string& value) {
    auto p = reinterpret_cast<const unsigned char*>(value.data());
    std::size_t n = value.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        unsigned cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c, len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const unsigned min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len]) return false;  // overlong form
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!allowed) return false;
        i += len;
    }
    return true;
}

bool is_valid_qname(const std::string& name) {
    if (name.empty() || !is_valid_text(name)) return false;
    if (xmlValidateQName(x(name), 0) != 0) return false;
    return true;
}

core::v0::result::stack::item& fail(core::v0::result::stack& stack, int code) {
    return stack.push_item(xml_result_category::instance(), code);
}

bool serialize(xmlNode* node, core::v0::byte_array& out) {
    xmlBuffer* buffer = xmlBufferCreate();
    if (!buffer) return false;
    xmlSaveCtxt* ctxt = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_AS_XML);
    bool ok = ctxt && xmlSaveTree(ctxt, node) >= 0;
    if (ctxt && xmlSaveClose(ctxt) < 0) ok = false;
    if (ok) out.append(xmlBufferContent(buffer), static_cast<std::size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    return ok;
}

void adopt_namespaces(xmlDoc* doc, xmlNode* n) {
    if (n->type != XML_ELEMENT_NODE) return;
    if (!n->ns) {
        std::string name = s(n->name);
        auto colon = name.find(':');
        std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
        xmlNs* ns = xmlSearchNs(doc, n, prefix.empty() ? nullptr : x(prefix));
        if (ns && ns->href && ns->href[0] != 0) {
            if (!prefix.empty()) xmlNodeSetName(n, x(name.substr(colon + 1)));
            n->ns = ns;
        }
    }
    for (xmlNode* c = n->children; c; c = c->next) adopt_namespaces(doc, c);
}

bool check_subtree(xmlNode* n, core::v0::result::stack& stack, bool prefixes_bound) {
    if (n->type != XML_ELEMENT_NODE) return true;
    std::string name = s(n->name);
    if (!is_valid_qname(name)) {
        fail(stack, 3).set_argument("nome", name);
        return false;
    }
    if (prefixes_bound && !n->ns && name.find(':') != std::string::npos) {
        // A prefix that no declaration in scope binds: the text would not parse.
        fail(stack, 4).set_argument("prefixo", name.substr(0, name.find(':')));
        return false;
    }
    for (xmlAttr* a = n->properties; a; a = a->next) {
        if (!is_valid_qname(s(a->name))) {
            fail(stack, 3).set_argument("nome", s(a->name));
            return false;
        }
    }
    for (xmlNode* c = n->children; c; c = c->next)
        if (!check_subtree(c, stack, prefixes_bound)) return false;
    return true;
}

}  // namespace detail
}  // namespace lumo::xml::v0
