// Document XML utilities the services share: the declaration-free stored
// form of an XML text, the text written in place of a document that could
// not be serialised, and XML files in the daemon's XML directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <lumo/core/v0/byte_array.h>
#include <lumo/core/v0/result.h>
#include <lumo/xml/v0/document.h>
#include <lumo/xml/v0/element.h>

namespace tovra::app {

// The text without a leading <?xml version="1.0" encoding="UTF-8"?> or
// <?xml version="1.0"?> (exact, case-sensitive byte prefix) and the CR, LF,
// TAB and blanks right after it; an unchanged copy when neither is a prefix.
lumo::core::v0::byte_array remover_declaracao_xml(const lumo::core::v0::byte_array& xml);

// "***ERRO AO TENTAR CONVERTER O DOCUMENTO DA RECEITA PARA UM XML***" and,
// per item from first (begin(), the newest) to last, a line feed, its message and its arguments
// ("name: value" and a line feed each).
lumo::core::v0::byte_array texto_erro_xml(const lumo::core::v0::result::stack& stack);

// Writes nome + ".xml" into the XML directory (written to a temporary name
// and renamed into place) and sets caminho to its path. False, caminho
// untouched, when the file cannot be written or nome is not a plain file
// name (empty, ".", "..", or holding "/", "\\" or a NUL).
bool salvar_arquivo_xml(const std::string& nome, const lumo::core::v0::byte_array& conteudo, std::string& caminho);
// The serialised document, or texto_erro_xml of the failure.
bool salvar_arquivo_xml(const std::string& nome, const lumo::xml::v0::document& documento, std::string& caminho);
// The element as a document, or texto_erro_xml of the failure.
bool salvar_arquivo_xml(const std::string& nome, const lumo::xml::v0::element& elemento, std::string& caminho);

// The digests of a stored note (an NFe element as its own document): the
// digest of its infNFe computed from the content as it stands, the same
// without the whitespace-only text between its elements (one value for
// every layout of the note), and the DigestValue its signature carries
// (its value, valor_digest: without the blanks around or inside the text).
// The first and the last differ for a file re-indented after it was
// signed; the last two agree for any layout of a note signed compact, as
// the authorities take them. Each "" when the note is empty, cannot be
// read or has no signature; sem_resumo when OpenSSL computed no digest of a
// note that can be read, so that "" says nothing of the note.
struct digests_nfe {
    std::string conteudo;
    std::string sem_formatacao;
    std::string assinatura;
    bool sem_resumo = false;
};
digests_nfe digests_nfe_armazenada(const std::vector<std::uint8_t>& nfe);

// The DigestValue a protocol of the stored note carries as digVal: what its
// signature holds, or the digest of its content when it has no signature.
const std::string& digest_da_nota(const digests_nfe& digests);

// A DigestValue or digVal text as the value it stands for: base64 ignores
// whitespace, so the XML blanks (space, TAB, CR, LF) are dropped wherever
// they stand. Every comparison of two such texts reads them this way.
std::string valor_digest(std::string_view texto);

// Whether two DigestValue / digVal texts name the same digest: both hold one
// and their values (valor_digest) are equal.
bool mesmo_digest(std::string_view a, std::string_view b);

// Whether a protocol whose digVal is given is of another note than the one
// whose DigestValue is `digest`: both known and their values different. A
// protocol is stored beside a note only when this is false.
bool digval_de_outra_nota(std::string_view digval, std::string_view digest);

// Whether the stack's newest item says OpenSSL computed no digest, rather
// than that the note cannot be read or canonicalised.
bool resumo_nao_calculado(const lumo::core::v0::result::stack& stack);

}  // namespace tovra::app
