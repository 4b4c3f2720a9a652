// An XML element handle (see node.h for the ownership rules).
#pragma once

#include <string>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/xml/v0/node.h>

namespace lumo::xml::v0 {

class element : public node {
public:
    // A new element, not in any document, without namespace. The name is
    // checked when the element is appended or saved; an invalid one fails there.
    explicit element(const std::string& name);
    // A new element in namespace ns, which it also declares.
    element(const std::string& name, const namespace_id& ns);

    // The name as written ("soap:Body"), the part after the prefix, and the namespace.
    std::string get_name() const;
    std::string get_local_name() const;
    std::string get_namespace_uri() const;
    void set_name(const std::string& name);

    // Declares ns on this element. An element (and its descendants) without
    // namespace whose prefix matches the declaration is put into it, as a
    // parser would do for the saved text. A second declaration of the same
    // prefix with another name fails with code 4.
    void append_namespace(const namespace_id& ns, core::v0::result::stack& stack);

    // Adds an attribute; an existing one of the same name fails with code 9.
    void append_attribute(const attribute& attr, core::v0::result::stack& stack);
    // Adds or replaces an attribute.
    void set_attribute(const attribute& attr, core::v0::result::stack& stack);
    // The value of the attribute named as written, or none.
    core::v0::optional<std::string> get_attribute(const std::string& name) const;
    std::vector<attribute> get_attribute_range() const;

    // Appends a deep copy of child (its namespace declarations kept) as the
    // last child, and returns the copy. On failure the stack has failed and
    // the returned handle is this element.
    element append_node(const element& child, core::v0::result::stack& stack);
    node append_node(const text& child, core::v0::result::stack& stack);
    node append_node(const cdata_section& child, core::v0::result::stack& stack);

    // Children in document order.
    std::vector<node> get_node_range() const;
    // Child elements in document order; with a local name, only those.
    std::vector<element> get_child_elements() const;
    std::vector<element> get_child_elements(const std::string& local_name) const;
    // The first child element of that local name, or none.
    core::v0::optional<element> find_child(const std::string& local_name) const;
    // The first descendant element of that local name (depth first), or none.
    core::v0::optional<element> find_descendant(const std::string& local_name) const;

    // All descendant text (texts and CDATA) joined.
    std::string get_text() const;
    // Replaces the content by one text node.
    void set_text(const std::string& value, core::v0::result::stack& stack);

    // The element written as XML without a declaration, in the same form
    // document::save gives it.
    core::v0::byte_array to_byte_array(core::v0::result::stack& stack) const;

private:
    friend class node;
    friend class document;
    element(std::shared_ptr<detail::tree> tree, _xmlNode* n) : node(std::move(tree), n) {}
};

}  // namespace lumo::xml::v0
