#include <lumo/xml/v0/document.h>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <climits>

#include <lumo/xml/v0/xml_result_category.h>

#include "libxml.h"
#include "prescan.h"

namespace lumo::xml::v0 {

namespace {

constexpr std::string_view declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// NONET: never fetch; no NOENT: entities are not substituted; no DTDLOAD:
// no external subset; no NOBLANKS: whitespace stays; no NOCDATA: CDATA stays.
constexpr int parse_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// What the parse tells the load, through the context's _private.
struct parse_state {
    bool has_doctype = false;
    xmlError first_error{};
    bool failed = false;
};

// A DOCTYPE is refused as soon as the parser reaches it, before the internal
// subset is read: entity declarations are never parsed, so nested entities
// cannot make a small text cost seconds of CPU before it is refused.
void stop_at_doctype(void* user_data, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxt*>(user_data);
    if (ctxt->_private) static_cast<parse_state*>(ctxt->_private)->has_doctype = true;
    xmlStopParser(ctxt);
}

// Ends the parse at its first error. The document is refused anyway, and
// the parser then never reads on past markup it could not take in: the
// pre-scan reads markup as the parser does only up to that point.
void stop_at_error(void* user_data, xmlError* error) {
    if (!error || error->level < XML_ERR_ERROR) return;
    auto* ctxt = static_cast<xmlParserCtxt*>(user_data);
    auto* state = static_cast<parse_state*>(ctxt->_private);
    if (state && !state->failed) {
        state->failed = true;
        xmlCopyError(error, &state->first_error);
    }
    xmlStopParser(ctxt);
}

void push_parse_error(core::v0::result::stack& stack, xmlParserCtxt* ctxt, const parse_state& state) {
    auto& item = detail::fail(stack, 1);
    const xmlError* error = state.failed ? &state.first_error : ctxt ? xmlCtxtGetLastError(ctxt) : nullptr;
    if (!error) return;
    std::string message = error->message ? error->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    item.set_argument("linha", std::to_string(error->line));
    item.set_argument("coluna", std::to_string(error->int2));
    item.set_argument("erro", message);
}

}  // namespace

document::document() : tree_(detail::new_tree()) {}

document::document(const document& other) {
    if (!other.tree_) {
        tree_ = detail::new_tree();
        return;
    }
    xmlDoc* copy = xmlCopyDoc(other.tree_->doc, 1);
    if (!copy) throw std::bad_alloc();
    tree_ = std::make_shared<detail::tree>(copy);
}

document& document::operator=(const document& other) {
    if (this != &other) *this = document(other);
    return *this;
}

document document::load(const core::v0::byte_array& data, core::v0::result::stack& stack) {
    return parse(data, false, stack);
}

document document::load_wrapped(const core::v0::byte_array& data, core::v0::result::stack& stack) {
    return parse(data, true, stack);
}

document document::parse(const core::v0::byte_array& data, bool wrapped, core::v0::result::stack& stack) {
    detail::init_library();
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        detail::fail(stack, 1).set_argument("erro", "documento grande demais");
        return {};
    }
    if (data.empty()) {
        detail::fail(stack, 1).set_argument("erro", "documento vazio");
        return {};
    }
    if (const auto scan = detail::prescan(data.chars(), data.size(), wrapped); scan.refused) {
        auto& item = detail::fail(stack, 1);
        item.set_argument("linha", std::to_string(scan.line));
        item.set_argument("erro", scan.reason);
        return {};
    }
    xmlParserCtxt* ctxt = xmlCreateMemoryParserCtxt(data.chars(), static_cast<int>(data.size()));
    if (!ctxt) throw std::bad_alloc();
    xmlCtxtUseOptions(ctxt, parse_options);
    parse_state state;
    ctxt->_private = &state;
    ctxt->sax->internalSubset = stop_at_doctype;
    ctxt->sax->serror = stop_at_error;
    xmlParseDocument(ctxt);
    xmlDoc* doc = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    const bool refused = state.has_doctype || !doc || state.failed || !ctxt->wellFormed || !ctxt->nsWellFormed;
    if (refused) {
        if (state.has_doctype)
            detail::fail(stack, 2);
        else
            push_parse_error(stack, ctxt, state);
        xmlResetError(&state.first_error);
        xmlFreeDoc(doc);
        xmlFreeParserCtxt(ctxt);
        return {};
    }
    xmlFreeParserCtxt(ctxt);
    if (doc->intSubset || doc->extSubset) {
        xmlFreeDoc(doc);
        detail::fail(stack, 2);
        return {};
    }
    document result;
    result.tree_ = std::make_shared<detail::tree>(doc);
    return result;
}

core::v0::byte_array document::save(const document& doc, core::v0::result::stack& stack) {
    if (doc.is_empty()) {
        detail::fail(stack, 7);
        return {};
    }
    xmlNode* root = xmlDocGetRootElement(doc.tree_->doc);
    if (!detail::check_subtree(root, stack, true)) return {};
    core::v0::byte_array out(declaration);
    for (xmlNode* n = doc.tree_->doc->children; n; n = n->next) {
        if (n->type == XML_DTD_NODE) continue;
        if (!detail::serialize(n, out)) {
            detail::fail(stack, 5);
            return {};
        }
    }
    return out;
}

element document::append_node(const element& root, core::v0::result::stack& stack) {
    if (!tree_) tree_ = detail::new_tree();
    if (auto existing = get_root_element()) {
        detail::fail(stack, 6);
        return *existing;
    }
    if (!detail::check_subtree(root.node_, stack, false)) return root;
    xmlNode* copy = xmlDocCopyNode(root.node_, tree_->doc, 1);
    if (!copy) throw std::bad_alloc();
    xmlDocSetRootElement(tree_->doc, copy);
    detail::adopt_namespaces(tree_->doc, copy);
    return element(tree_, copy);
}

core::v0::optional<element> document::get_root_element() const {
    if (!tree_) return {};
    xmlNode* root = xmlDocGetRootElement(tree_->doc);
    if (!root) return {};
    return element(tree_, root);
}

bool document::is_empty() const noexcept { return !tree_ || !xmlDocGetRootElement(tree_->doc); }

}  // namespace lumo::xml::v0
