// Discard of a stored document that never became a fiscal document: one in
// Registrado or Rejeitado that the tax authority answers it does not know
// (217). Both front-ends call the entry with the key as the client sent it;
// the company is the issuer whose CNPJ the key carries. Logs on
// "tovra.servico.descartardocumentoeletronico"; runs to its end on the
// caller's thread.
#pragma once

#include <string>

#include <lumo/core/v0/result.h>

namespace tovra::app::servico {

struct descartar_documento_eletronico_entrada {
    std::string chave;  // the access key text, UTF-8, unchecked
};

// Deletes the document row and its XML row (both or neither). An empty stack
// is success; after a failure the stack holds only this call's items:
// servico geral 6 (no document with the key, before the key's form is
// checked), the converter's item and servico geral 11 (a stored key that is
// not an access key), 11 alone (its CNPJ), 1 (no company), 7 (a situation
// other than Registrado or Rejeitado, or an authority that holds the
// document: 100, 150, 101, 110, 301, 302, 303), 13 (any other answer but
// 217), the query's own items, or app geral 1 (the database).
void descartar_documento_eletronico(const descartar_documento_eletronico_entrada& entrada,
                                    lumo::core::v0::result::stack& stack);

}  // namespace tovra::app::servico
