// Distribution documents: a request joined with the authority's answer, as
// kept and handed to the parties (nfeProc, procEventoNFe, procInutNFe).
#pragma once

#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/evento.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/inutilizacao.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::distribuicao {

// nfeProc: the signed NFe and its protocol, which must be for the same key.
class autorizacao {
public:
    autorizacao() = default;
    static autorizacao from_data(const requisicao::documento_fiscal& documento, const resposta::protocolo_nfe& protocolo,
                                 core::v0::result::stack& stack);
    // From the stored request (NFe, or an element holding one) and answer
    // (protNFe, or an element holding one).
    static autorizacao from_xml(const xml::v0::element& requisicao, const xml::v0::element& resposta,
                                core::v0::result::stack& stack);
    // The nfeProc element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
};

// procEventoNFe: the signed event and its answer.
class evento {
public:
    evento() = default;
    static evento from_data(const requisicao::evento& requisicao, const resposta::evento& resposta,
                            core::v0::result::stack& stack);
    static evento from_xml(const xml::v0::element& requisicao, const xml::v0::element& resposta,
                           core::v0::result::stack& stack);
    // A procEventoNFe element as the authority sends it in a query answer.
    static evento from_xml(const xml::v0::element& proc_evento, core::v0::result::stack& stack);

    // The event request and its answer, read again from the document.
    requisicao::evento get_requisicao(core::v0::result::stack& stack) const;
    resposta::evento get_resposta(core::v0::result::stack& stack) const;
    // The procEventoNFe element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
};

// ProcInutNFe (the root name of the official procInutNFe schema): the
// signed voiding request and its answer.
class inutilizacao {
public:
    inutilizacao() = default;
    static inutilizacao from_data(const requisicao::inutilizacao& requisicao, const resposta::inutilizacao& resposta,
                                  core::v0::result::stack& stack);
    static inutilizacao from_xml(const xml::v0::element& requisicao, const xml::v0::element& resposta,
                                 core::v0::result::stack& stack);
    // The ProcInutNFe element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::distribuicao
