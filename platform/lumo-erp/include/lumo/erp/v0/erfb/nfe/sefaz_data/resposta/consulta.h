// The authority's answer to a document query (retConsSitNFe): the
// document's status, its authorization protocol and its events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/distribuicao.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/resposta/autorizacao.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

class consulta {
public:
    consulta() = default;
    static consulta from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static consulta from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);

    std::uint32_t get_codigo_status() const noexcept { return codigo_status_; }
    const std::string& get_motivo() const noexcept { return motivo_; }
    const core::v0::optional<chave_acesso>& get_chave_acesso() const noexcept { return chave_; }
    // The document's protNFe, when the authority knows the document.
    const core::v0::optional<protocolo_nfe>& get_protocolo_nfe() const noexcept { return protocolo_; }
    // Its events (procEventoNFe), in the order of the answer.
    const std::vector<distribuicao::evento>& get_eventos() const noexcept { return eventos_; }
    // The retConsSitNFe element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
    std::uint32_t codigo_status_ = 0;
    std::string motivo_;
    core::v0::optional<chave_acesso> chave_;
    core::v0::optional<protocolo_nfe> protocolo_;
    std::vector<distribuicao::evento> eventos_;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
