// Small helpers shared by the request and answer documents: reading texts by
// element path, numbers and date-times in the NF-e forms, and writing
// escaped XML text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/xml/v0/document.h>
#include <lumo/xml/v0/element.h>

namespace lumo::erp::v0::erfb::nfe::detail {

inline constexpr const char* ns_nfe = "http://www.portalfiscal.inf.br/nfe";
inline constexpr const char* ns_dsig = "http://www.w3.org/2000/09/xmldsig#";

// The element at the path of local names below e, or none.
core::v0::optional<xml::v0::element> filho(const xml::v0::element& e, std::initializer_list<const char*> caminho);
// Its text, or none when the element is missing.
core::v0::optional<std::string> texto_opcional(const xml::v0::element& e, std::initializer_list<const char*> caminho);
// Its text, "" when missing.
std::string texto(const xml::v0::element& e, std::initializer_list<const char*> caminho);

// Decimal digits only (no sign, no blank), within range; none otherwise.
core::v0::optional<std::uint64_t> numero(const std::string& texto);
core::v0::optional<std::uint64_t> numero_opcional(const xml::v0::element& e, std::initializer_list<const char*> caminho);

// The date-time text of lumo-core's converter (datetime_converter.h); the
// empty datetime when the text is not of that form.
core::v0::datetime ler_datetime(const std::string& texto);
// The NF-e form "AAAA-MM-DDThh:mm:ss-03:00"; "" for a value it cannot hold.
std::string escrever_datetime(const core::v0::datetime& valor);

// Text escaped for element content and attribute values.
std::string escapar(const std::string& texto);
// "<nome>texto escapado</nome>"
std::string tag(const char* nome, const std::string& valor);

// Parses XML text built by this library; failures go to stack.
xml::v0::document carregar(const std::string& texto, core::v0::result::stack& stack);
// A document whose root is a copy of e.
xml::v0::document documento_de(const xml::v0::element& e, core::v0::result::stack& stack);
// The element written without declaration.
std::string para_texto(const xml::v0::element& e);

// The root of doc when its local name is `esperado`, else the first
// descendant of that name; none (with sefaz_data code 1 pushed) otherwise.
core::v0::optional<xml::v0::element> raiz_esperada(const xml::v0::document& doc, const char* esperado,
                                                   core::v0::result::stack& stack);
core::v0::optional<xml::v0::element> elemento_esperado(const xml::v0::element& e, const char* esperado,
                                                       core::v0::result::stack& stack);

void campo_invalido(core::v0::result::stack& stack, const std::string& campo, const std::string& valor);
void campo_ausente(core::v0::result::stack& stack, const std::string& campo);

// Characters (not bytes) of a UTF-8 text.
std::size_t caracteres(const std::string& texto);

// Digits left-padded with zeros to width.
std::string zeros(std::uint64_t valor, int largura);

}  // namespace lumo::erp::v0::erfb::nfe::detail

namespace lumo::erp::v0::erfb::nfe::detail {

// The root of doc, or a new empty element named nome for an empty document.
xml::v0::element raiz_ou(const xml::v0::document& doc, const char* nome);

// The numeric cStat of an answer element; none (sefaz_data code 5 pushed)
// when missing or not a number.
core::v0::optional<std::uint32_t> ler_codigo_status(const xml::v0::element& e, core::v0::result::stack& stack);

// The elements' "Id" attribute, "" when absent.
std::string atributo(const xml::v0::element& e, const char* nome);

}  // namespace lumo::erp::v0::erfb::nfe::detail
