// Value types of XML content and the node handle.
//
// A node, element or document refers to a tree held by libxml2. Elements and
// nodes are handles: copies refer to the same tree node, and a change through
// one is seen through the others. Documents are values (a copy is a deep
// copy). Appending always copies the appended content into the target, so
// the source is never changed. A tree is used by one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct _xmlNode;
struct _xmlDoc;

namespace lumo::xml::v0 {

class element;

// A namespace: its prefix ("" for the default namespace) and its name (URI).
struct namespace_id {
    namespace_id() = default;
    namespace_id(std::string prefix_, std::string name_) : prefix(std::move(prefix_)), name(std::move(name_)) {}
    std::string prefix;
    std::string name;
    friend bool operator==(const namespace_id& a, const namespace_id& b) {
        return a.prefix == b.prefix && a.name == b.name;
    }
};

// An attribute as written: name (with prefix when it has one) and value.
struct attribute {
    attribute() = default;
    attribute(std::string name_, std::string value_) : name(std::move(name_)), value(std::move(value_)) {}
    std::string name;
    std::string value;
};

// A text node's content (UTF-8, unescaped).
struct text {
    text() = default;
    explicit text(std::string value_) : value(std::move(value_)) {}
    std::string value;
};

// A CDATA section's content, written as is between "<![CDATA[" and "]]>".
struct cdata_section {
    cdata_section() = default;
    explicit cdata_section(std::string value_) : value(std::move(value_)) {}
    std::string value;
};

enum class node_type : int {
    other = 0,  // processing instructions, entity references and the like
    text = 1,
    element = 2,
    cdata_section = 3,
    comment = 4,
};

namespace detail {
// Owner of one libxml2 document; every handle into it keeps it alive.
struct tree {
    explicit tree(_xmlDoc* d) : doc(d) {}
    ~tree();
    tree(const tree&) = delete;
    tree& operator=(const tree&) = delete;
    _xmlDoc* doc;
    // Nodes taken out of the tree while handles may still point at them;
    // freed with the tree.
    std::vector<_xmlNode*> detached;
};
}  // namespace detail

class node {
public:
    node_type get_type() const noexcept;
    // The element this node is; a node of another type ends the process
    // (test get_type() first).
    element as_element() const;
    // Text of a text, CDATA or comment node; the concatenated descendant text
    // of an element.
    std::string get_value() const;

    _xmlNode* native_handle() const noexcept { return node_; }

protected:
    friend class element;
    friend class document;
    node(std::shared_ptr<detail::tree> tree, _xmlNode* n) : tree_(std::move(tree)), node_(n) {}

    std::shared_ptr<detail::tree> tree_;
    _xmlNode* node_;  // never null; owned by *tree_
};

}  // namespace lumo::xml::v0
