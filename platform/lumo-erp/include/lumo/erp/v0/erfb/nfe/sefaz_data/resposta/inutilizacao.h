// The authority's answer to a voiding request (retInutNFe).
#pragma once

#include <cstdint>
#include <string>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

class inutilizacao {
public:
    inutilizacao() = default;
    // Reads a retInutNFe element (the root or the first inside). A
    // retInutNFe whose infInut cannot be analysed (no numeric cStat) is not
    // a failure: it reads with status 0 and its XML kept.
    static inutilizacao from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);
    static inutilizacao from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);

    // 0 when the answer could not be analysed.
    std::uint32_t get_codigo_status() const noexcept { return codigo_status_; }
    const std::string& get_motivo() const noexcept { return motivo_; }
    const core::v0::optional<std::uint64_t>& get_protocolo() const noexcept { return protocolo_; }
    const std::string& get_versao_aplicativo() const noexcept { return versao_aplicativo_; }
    const core::v0::datetime& get_data_recebimento() const noexcept { return data_recebimento_; }
    // The range as the answer repeats it; absent when it does not.
    const core::v0::optional<modelo>& get_modelo() const noexcept { return modelo_; }
    const core::v0::optional<std::uint32_t>& get_ano() const noexcept { return ano_; }
    const core::v0::optional<std::uint32_t>& get_serie() const noexcept { return serie_; }
    const core::v0::optional<std::uint32_t>& get_numero_inicial() const noexcept { return numero_inicial_; }
    const core::v0::optional<std::uint32_t>& get_numero_final() const noexcept { return numero_final_; }
    const core::v0::optional<std::uint64_t>& get_cnpj() const noexcept { return cnpj_; }
    estado get_estado() const noexcept { return estado_; }
    ambiente get_ambiente() const noexcept { return ambiente_; }
    versao get_versao() const noexcept { return versao_; }
    // The retInutNFe element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
    std::uint32_t codigo_status_ = 0;
    std::string motivo_;
    core::v0::optional<std::uint64_t> protocolo_;
    std::string versao_aplicativo_;
    core::v0::datetime data_recebimento_;
    core::v0::optional<modelo> modelo_;
    core::v0::optional<std::uint32_t> ano_;
    core::v0::optional<std::uint32_t> serie_;
    core::v0::optional<std::uint32_t> numero_inicial_;
    core::v0::optional<std::uint32_t> numero_final_;
    core::v0::optional<std::uint64_t> cnpj_;
    estado estado_ = estado::SP;
    ambiente ambiente_ = ambiente::homologacao;
    versao versao_ = versao::v4_00;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
