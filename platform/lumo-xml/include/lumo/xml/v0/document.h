// An XML document: a value that owns its tree (copies are deep).
//
// Loading never touches the network, loads no DTD and expands no entity; a
// document with a DOCTYPE is refused. Saving writes exactly
// <?xml version="1.0" encoding="UTF-8"?> followed at once by the content,
// unindented, in UTF-8. A document written as this system writes its own
// (double quotes, namespace declarations first, LF line ends, one space
// between attributes) comes back byte for byte after loading and saving.
// Any other document comes back as the same document for canonical XML,
// so its signatures still verify, but not byte for byte: an empty element
// is written "<a/>", namespace declarations come before the other
// attributes (an authority's root `versao="4.00" xmlns="..."` becomes
// `xmlns="..." versao="4.00"`), attributes use double quotes and are
// separated by one space, CR LF and lone CR become LF, ">" in text and CR,
// LF, TAB in attributes are written as references, character references
// are written as the characters.
#pragma once

#include <memory>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/xml/v0/element.h>
#include <lumo/xml/v0/node.h>

namespace lumo::xml::v0 {

class document {
public:
    // An empty document (no root).
    document();
    document(const document& other);
    document(document&& other) noexcept = default;
    document& operator=(const document& other);
    document& operator=(document&& other) noexcept = default;
    ~document() = default;

    // Parses bytes (UTF-8 or the encoding the declaration names). On failure
    // pushes code 1 or 2 of xml_result_category and returns an empty document.
    // Refused with code 1 before parsing: an element of more than 64
    // attributes (namespace declarations included), more than 64 elements
    // open at once, more than 32 namespace declarations on the open
    // elements (no NF-e layout nor SOAP answer comes near any of these), a
    // NUL byte, and an encoding other than UTF-8, ASCII, ISO-8859-n or
    // windows-125n.
    static document load(const core::v0::byte_array& data, core::v0::result::stack& stack);
    // As load, for a document that wraps others in one root element of one
    // namespace declaration (an nfeProc around an NFe and its protNFe, a
    // procEventoNFe, a ProcInutNFe): the root's level and declaration are
    // allowed beyond the bounds above (65 elements open, 33 declarations),
    // so that whatever load accepts can be wrapped and read again.
    static document load_wrapped(const core::v0::byte_array& data, core::v0::result::stack& stack);

    // The document as bytes (see above). A document without root fails with
    // code 7 and gives empty bytes.
    static core::v0::byte_array save(const document& doc, core::v0::result::stack& stack);
    core::v0::byte_array save(core::v0::result::stack& stack) const { return save(*this, stack); }

    // Makes a copy of root the document's root element and returns it; a
    // document that already has one fails with code 6.
    element append_node(const element& root, core::v0::result::stack& stack);

    core::v0::optional<element> get_root_element() const;
    bool is_empty() const noexcept;

    // The libxml2 document, for signature code.
    _xmlDoc* native_handle() const noexcept { return tree_ ? tree_->doc : nullptr; }

private:
    static document parse(const core::v0::byte_array& data, bool wrapped, core::v0::result::stack& stack);

    std::shared_ptr<detail::tree> tree_;
};

}  // namespace lumo::xml::v0
