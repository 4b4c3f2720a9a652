#include <lumo/xml/v0/element.h>

#include <libxml/tree.h>

#include <cstring>

#include <lumo/core/v0/fatal.h>
#include <lumo/xml/v0/xml_result_category.h>

#include "libxml.h"

namespace lumo::xml::v0 {

using detail::s;
using detail::x;

namespace {

// Splits "p:l" into ("p", "l"); a name without colon gives ("", name).
std::pair<std::string, std::string> split_qname(const std::string& name) {
    auto colon = name.find(':');
    if (colon == std::string::npos) return {"", name};
    return {name.substr(0, colon), name.substr(colon + 1)};
}

std::string xml_string(xmlChar* owned) {
    std::string text = s(owned);
    xmlFree(owned);
    return text;
}

// Whether n is an element whose local name (its name after the first
// colon, as element::get_local_name gives it) is local_name; no copy made.
bool is_element_named(const xmlNode* n, const std::string& local_name) {
    if (n->type != XML_ELEMENT_NODE || !n->name) return false;
    const char* name = reinterpret_cast<const char*>(n->name);
    const char* colon = std::strchr(name, ':');
    return local_name == (colon ? colon + 1 : name);
}

void detach_children(detail::tree& tree, xmlNode* n) {
    while (xmlNode* c = n->children) {
        xmlUnlinkNode(c);
        tree.detached.push_back(c);
    }
}

}  // namespace

// ---- node ----

node_type node::get_type() const noexcept {
    switch (node_->type) {
        case XML_ELEMENT_NODE: return node_type::element;
        case XML_TEXT_NODE: return node_type::text;
        case XML_CDATA_SECTION_NODE: return node_type::cdata_section;
        case XML_COMMENT_NODE: return node_type::comment;
        default: return node_type::other;
    }
}

element node::as_element() const {
    if (node_->type != XML_ELEMENT_NODE)
        core::v0::show_message_and_exit("BUG FOUND! lumo::xml::v0::node::as_element chamado para um nó que não é elemento\n", 1);
    return element(tree_, node_);
}

std::string node::get_value() const { return xml_string(xmlNodeGetContent(node_)); }

// ---- element ----

element::element(const std::string& name) : node(detail::new_tree(), nullptr) {
    node_ = xmlNewDocNode(tree_->doc, nullptr, x(name), nullptr);
    if (!node_) throw std::bad_alloc();
    xmlDocSetRootElement(tree_->doc, node_);
}

element::element(const std::string& name, const namespace_id& ns) : element(split_qname(name).second) {
    xmlNs* declared = xmlNewNs(node_, x(ns.name), ns.prefix.empty() ? nullptr : x(ns.prefix));
    if (declared) node_->ns = declared;
}

std::string element::get_name() const {
    if (node_->ns && node_->ns->prefix) return s(node_->ns->prefix) + ":" + s(node_->name);
    return s(node_->name);
}

std::string element::get_local_name() const { return split_qname(s(node_->name)).second; }

std::string element::get_namespace_uri() const { return node_->ns ? s(node_->ns->href) : std::string(); }

void element::set_name(const std::string& name) {
    auto [prefix, local] = split_qname(name);
    xmlNs* ns = xmlSearchNs(tree_->doc, node_, prefix.empty() ? nullptr : x(prefix));
    if (!prefix.empty() && !ns) {
        xmlNodeSetName(node_, x(name));  // undeclared prefix: kept as written
        node_->ns = nullptr;
        return;
    }
    xmlNodeSetName(node_, x(local));
    node_->ns = ns && ns->href && ns->href[0] ? ns : nullptr;
}

void element::append_namespace(const namespace_id& ns, core::v0::result::stack& stack) {
    bool prefix_ok = ns.prefix.empty() || xmlValidateNCName(x(ns.prefix), 0) == 0;
    if (!prefix_ok || ns.name.empty() || !detail::is_valid_text(ns.name) || ns.prefix == "xmlns") {
        detail::fail(stack, 4).set_argument("prefixo", ns.prefix).set_argument("namespace", ns.name);
        return;
    }
    for (xmlNs* d = node_->nsDef; d; d = d->next) {
        if (s(d->prefix) != ns.prefix) continue;
        if (s(d->href) == ns.name) return;  // already declared
        detail::fail(stack, 4).set_argument("prefixo", ns.prefix).set_argument("namespace", ns.name);
        return;
    }
    xmlNs* declared = xmlNewNs(node_, x(ns.name), ns.prefix.empty() ? nullptr : x(ns.prefix));
    if (!declared) {
        detail::fail(stack, 4).set_argument("prefixo", ns.prefix).set_argument("namespace", ns.name);
        return;
    }
    detail::adopt_namespaces(tree_->doc, node_);
}

void element::append_attribute(const attribute& attr, core::v0::result::stack& stack) {
    if (get_attribute(attr.name).has_value()) {
        detail::fail(stack, 9).set_argument("nome", attr.name);
        return;
    }
    set_attribute(attr, stack);
}

void element::set_attribute(const attribute& attr, core::v0::result::stack& stack) {
    if (attr.name == "xmlns" || attr.name.rfind("xmlns:", 0) == 0) {
        append_namespace(namespace_id(attr.name == "xmlns" ? "" : attr.name.substr(6), attr.value), stack);
        return;
    }
    if (!detail::is_valid_qname(attr.name)) {
        detail::fail(stack, 3).set_argument("nome", attr.name);
        return;
    }
    if (!detail::is_valid_text(attr.value)) {
        detail::fail(stack, 8).set_argument("nome", attr.name);
        return;
    }
    auto [prefix, local] = split_qname(attr.name);
    if (prefix.empty()) {
        xmlSetProp(node_, x(local), x(attr.value));
        return;
    }
    xmlNs* ns = xmlSearchNs(tree_->doc, node_, x(prefix));
    if (!ns) {
        detail::fail(stack, 4).set_argument("prefixo", prefix);
        return;
    }
    xmlSetNsProp(node_, ns, x(local), x(attr.value));
}

core::v0::optional<std::string> element::get_attribute(const std::string& name) const {
    auto [prefix, local] = split_qname(name);
    xmlChar* value = nullptr;
    if (prefix.empty()) {
        value = xmlGetNoNsProp(node_, x(local));
    } else if (xmlNs* ns = xmlSearchNs(tree_->doc, node_, x(prefix))) {
        value = xmlGetNsProp(node_, x(local), ns->href);
    }
    if (!value) return {};
    return xml_string(value);
}

std::vector<attribute> element::get_attribute_range() const {
    std::vector<attribute> range;
    for (xmlAttr* a = node_->properties; a; a = a->next) {
        std::string name = a->ns && a->ns->prefix ? s(a->ns->prefix) + ":" + s(a->name) : s(a->name);
        range.emplace_back(name, xml_string(xmlNodeGetContent(reinterpret_cast<xmlNode*>(a))));
    }
    return range;
}

element element::append_node(const element& child, core::v0::result::stack& stack) {
    if (!detail::check_subtree(child.node_, stack, false)) return *this;
    xmlNode* copy = xmlDocCopyNode(child.node_, tree_->doc, 1);
    if (!copy) throw std::bad_alloc();
    xmlAddChild(node_, copy);
    detail::adopt_namespaces(tree_->doc, copy);
    return element(tree_, copy);
}

node element::append_node(const text& child, core::v0::result::stack& stack) {
    if (!detail::is_valid_text(child.value)) {
        detail::fail(stack, 8);
        return *this;
    }
    xmlNode* t = xmlNewDocTextLen(tree_->doc, x(child.value), static_cast<int>(child.value.size()));
    if (!t) throw std::bad_alloc();
    // A text next to another text is merged into it; the merged node is returned.
    return node(tree_, xmlAddChild(node_, t));
}

node element::append_node(const cdata_section& child, core::v0::result::stack& stack) {
    if (!detail::is_valid_text(child.value) || child.value.find("]]>") != std::string::npos) {
        detail::fail(stack, 8);
        return *this;
    }
    xmlNode* c = xmlNewCDataBlock(tree_->doc, x(child.value), static_cast<int>(child.value.size()));
    if (!c) throw std::bad_alloc();
    return node(tree_, xmlAddChild(node_, c));
}

std::vector<node> element::get_node_range() const {
    std::vector<node> range;
    for (xmlNode* c = node_->children; c; c = c->next) range.push_back(node(tree_, c));
    return range;
}

std::vector<element> element::get_child_elements() const {
    std::vector<element> range;
    for (xmlNode* c = node_->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) range.push_back(element(tree_, c));
    return range;
}

std::vector<element> element::get_child_elements(const std::string& local_name) const {
    std::vector<element> range;
    for (xmlNode* c = node_->children; c; c = c->next)
        if (is_element_named(c, local_name)) range.push_back(element(tree_, c));
    return range;
}

// These walk the tree itself: a search copies nothing, so its cost is the
// nodes it passes, not every child of every element on its way.
core::v0::optional<element> element::find_child(const std::string& local_name) const {
    for (xmlNode* c = node_->children; c; c = c->next)
        if (is_element_named(c, local_name)) return element(tree_, c);
    return {};
}

// Depth first, in document order, without recursion.
core::v0::optional<element> element::find_descendant(const std::string& local_name) const {
    xmlNode* n = node_->children;
    while (n) {
        if (is_element_named(n, local_name)) return element(tree_, n);
        if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            continue;
        }
        while (!n->next) {
            n = n->parent;
            if (n == node_) return {};
        }
        n = n->next;
    }
    return {};
}

std::string element::get_text() const { return get_value(); }

void element::set_text(const std::string& value, core::v0::result::stack& stack) {
    if (!detail::is_valid_text(value)) {
        detail::fail(stack, 8);
        return;
    }
    detach_children(*tree_, node_);
    if (!value.empty()) append_node(text(value), stack);
}

core::v0::byte_array element::to_byte_array(core::v0::result::stack& stack) const {
    if (!detail::check_subtree(node_, stack, true)) return {};
    core::v0::byte_array out;
    if (!detail::serialize(node_, out)) {
        detail::fail(stack, 5);
        return {};
    }
    return out;
}

}  // namespace lumo::xml::v0
