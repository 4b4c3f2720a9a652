// What the tax authority knows of one stored document (its situation,
// protocol and events), through the document query web service. Used by the
// discard and the resolution services. Runs on the caller's thread, stores
// nothing and logs nothing: the caller logs.
#pragma once

#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/consulta.h>

#include "app/entidade/documentoeletronico.h"
#include "app/entidade/empresa.h"

namespace tovra::app {

// The authority's answer; an empty answer with the stack failed when the
// NFC-e company is on standby for the query (servico geral 4), the key is
// not a key (converter item + servico geral 11), the certificate is not
// available, the UF is not a state (converter item + servico geral 14) or
// the call failed (the client's items; counted by the failure monitor for
// an NFC-e of layout version 1).
lumo::erp::v0::erfb::nfe::sefaz_data::resposta::consulta consultar_documento_eletronico(
    const TOVRA::App::Entidade::Empresa& empresa, const TOVRA::App::Entidade::DocumentoEletronico& documento,
    lumo::core::v0::result::stack& stack);

}  // namespace tovra::app
