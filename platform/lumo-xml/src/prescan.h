// A linear look at a text before libxml2 parses it.
//
// libxml2 checks every attribute of a start tag against all those before
// it, so one element with a hundred thousand attributes costs minutes; and
// it looks every prefix up through all the namespace declarations in scope,
// so a few hundred nested elements that each declare dozens of prefixes make
// every prefixed name after them cost thousands of steps. No layout of the
// NF-e family (nor its SOAP envelopes) comes near the bounds below, so the
// load refuses a text beyond them before the parser sees it. It refuses a
// NUL byte too: the parser takes it for the end of the text and would
// accept whatever stands before it.
//
// The scan reads markup the way the parser does up to the parser's first
// error, and the load stops the parser there: comments, CDATA sections and
// processing instructions are skipped, quoted values may hold '>' and '=',
// and counting stops at the first "<!" that is none of those (a DOCTYPE,
// at which the load stops the parser, or an error). Only encodings in
// which every byte below 0x80 is that ASCII character are read (UTF-8,
// ASCII, ISO-8859-n, windows-125n); any other is refused, so no markup can
// hide from the scan behind a decoder.
#pragma once

#include <cstddef>
#include <string>

namespace lumo::xml::v0::detail {

// Namespace declarations count as attributes: the parser checks them the
// same way. The schemas' most is 3 (a signature's Reference); a SOAP
// envelope adds a few declarations.
constexpr std::size_t max_attributes = 64;

// Elements open at once, the element itself included. An nfeProc is about
// 10 deep (the tax groups of an item), a SOAP envelope adds 3; the
// authority's schema files go to 25.
constexpr std::size_t max_depth = 64;

// Namespace declarations on the open elements, those of the element itself
// included; a prefix declared again counts again. A SOAP answer carrying an
// event holds some 8 (the envelope's, the message's, the answer's, the
// event's, the signature's); the schema files 4.
constexpr std::size_t max_declarations_in_scope = 32;

// What a wrapper adds: the element this system puts around documents it
// loaded (an nfeProc around an NFe and its protocol, a procEventoNFe around
// an event and its answer) is one level more and declares one namespace.
// A wrapped document is scanned with the bounds above plus these, so that
// wrapping a document the load accepted never takes it past them.
constexpr std::size_t wrapper_depth = 1;
constexpr std::size_t wrapper_declarations = 1;

struct prescan_result {
    bool refused = false;
    std::string reason;  // for the "erro" argument
    std::size_t line = 0;
};

// wrapped: the text is a wrapper of documents (see above).
prescan_result prescan(const char* data, std::size_t size, bool wrapped = false);

}  // namespace lumo::xml::v0::detail
