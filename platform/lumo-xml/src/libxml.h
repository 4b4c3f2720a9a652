// Helpers shared by the libxml2-backed sources of this library.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/result.h>
#include <lumo/xml/v0/node.h>

namespace lumo::xml::v0::detail {

// Initialises libxml2 once per process.
void init_library();

// A new tree around an empty document.
std::shared_ptr<tree> new_tree();

inline const xmlChar* x(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
inline std::string s(const xmlChar* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

// Valid UTF-8 holding only characters XML 1.0 allows.
bool is_valid_text(const std::string& value);
// A name as written, with at most one prefix.
bool is_valid_qname(const std::string& name);

// Pushes code of xml_result_category.
core::v0::result::stack::item& fail(core::v0::result::stack& stack, int code);

// Serialises node (no declaration, no indentation, UTF-8) and appends it to out.
bool serialize(xmlNode* node, core::v0::byte_array& out);

// Puts element n and its descendants that have no namespace into the one in
// scope for their prefix (or the default one), as parsing the saved text would.
void adopt_namespaces(xmlDoc* doc, xmlNode* n);

// Checks the names of a subtree built through the API: valid names (code 3)
// and, when prefixes_bound (before writing text), no prefix without a
// declaration in scope (code 4). Appending does not ask for the latter: a
// subtree may be built before the parent that declares its prefix.
bool check_subtree(xmlNode* n, core::v0::result::stack& stack, bool prefixes_bound);

}  // namespace lumo::xml::v0::detail
