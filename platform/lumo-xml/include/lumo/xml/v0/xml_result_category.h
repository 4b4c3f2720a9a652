// Failures of the XML objects.
#pragma once

#include <lumo/core/v0/result.h>

namespace lumo::xml::v0 {

// Codes:
//  1 the bytes are not well-formed XML ("linha", "coluna", "erro")
//  2 the document declares a DTD (refused: no DTD is ever loaded or expanded)
//  3 invalid name of an element or attribute ("nome")
//  4 invalid or conflicting namespace declaration ("prefixo", "namespace")
//  5 the document could not be written
//  6 the document already has a root element
//  7 the document has no root element
//  8 text that is not valid UTF-8 or holds characters XML forbids
//  9 the attribute already exists on the element ("nome")
class xml_result_category final : public core::v0::result::category {
public:
    static const xml_result_category& instance();
    const char* name() const noexcept override;
    const char* message(int code) const noexcept override;

private:
    xml_result_category() = default;
};

}  // namespace lumo::xml::v0
