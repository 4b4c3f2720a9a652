// Edits of request documents done on the libxml2 tree itself, where the
// element must stay in its parent's namespace without a new declaration.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::detail {

// Sets NFe/infNFeSupl/<nome> (qrCode or urlChave) to valor, creating
// infNFeSupl right after infNFe and keeping qrCode before urlChave. The
// QR code is written as a CDATA section.
void definir_suplementar(xml::v0::document& doc, const char* nome, const std::string& valor, bool cdata);

// The base64 SHA-1 digest of the inclusive C14N of NFe/infNFe: the
// DigestValue its signature has or will have. With sem_formatacao, of
// infNFe without the whitespace-only text between its elements
// (resumo_c14n).
std::string digest_info_nfe(const xml::v0::document& doc, core::v0::result::stack& stack, bool sem_formatacao = false);

// The base64 SHA-1 digest of the inclusive C14N of the given element's subtree.
std::string digest_elemento(const xml::v0::document& doc, const xml::v0::element& elemento,
                            core::v0::result::stack& stack, bool sem_formatacao = false);

}  // namespace lumo::erp::v0::erfb::nfe::detail
