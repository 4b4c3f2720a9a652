// The authority's answers to an event batch: one answer per event
// (retEvento) as a cancellation, correction-letter or EPEC answer, and the
// batch answer (retEnvEvento) that carries them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

namespace detail {
// What every retEvento carries.
class retorno_evento {
public:
    std::uint32_t get_codigo_status() const noexcept { return codigo_status_; }
    const std::string& get_motivo() const noexcept { return motivo_; }
    // dhRegEvento; the empty datetime when the answer has none.
    const core::v0::datetime& get_data_registro_evento() const noexcept { return data_registro_; }
    const core::v0::optional<std::uint64_t>& get_numero_protocolo() const noexcept { return protocolo_; }
    const core::v0::optional<chave_acesso>& get_chave_acesso() const noexcept { return chave_; }
    const std::string& get_tipo_evento() const noexcept { return tipo_; }
    std::uint32_t get_sequencia() const noexcept { return sequencia_; }
    unsigned short get_codigo_orgao() const noexcept { return orgao_; }
    const std::string& get_versao_aplicativo() const noexcept { return versao_aplicativo_; }
    // The retEvento element.
    xml::v0::element get_xml() const;

protected:
    bool ler(const xml::v0::element& elemento, core::v0::result::stack& stack);

    xml::v0::document xml_;
    std::uint32_t codigo_status_ = 0;
    std::string motivo_;
    core::v0::datetime data_registro_;
    core::v0::optional<std::uint64_t> protocolo_;
    core::v0::optional<chave_acesso> chave_;
    std::string tipo_;
    std::uint32_t sequencia_ = 0;
    unsigned short orgao_ = 0;
    std::string versao_aplicativo_;
};
}  // namespace detail

class cancelamento : public detail::retorno_evento {
public:
    // Reads a retEvento (the root, or the first retEvento inside, as in
    // retEnvEvento or procEventoNFe).
    static cancelamento from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static cancelamento from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);
};

class carta_correcao : public detail::retorno_evento {
public:
    static carta_correcao from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static carta_correcao from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);
};

class epec_nfe : public detail::retorno_evento {
public:
    static epec_nfe from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static epec_nfe from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);
};

// An event answer: cancellation, correction letter or EPEC, in that order.
using evento = std::variant<cancelamento, carta_correcao, epec_nfe>;

// The answer of a retEvento element read as the alternative its tpEvento
// names (110111 and 110112 cancellation, 110110 correction letter, 110140
// EPEC); an answer without tpEvento (a refusal) takes tipo_padrao.
evento ler_evento(const xml::v0::element& elemento, const std::string& tipo_padrao, core::v0::result::stack& stack);

class lote_evento {
public:
    lote_evento() = default;
    // Reads retEnvEvento; tipos_enviados gives, per position, the tpEvento
    // of the event sent, for answers that do not repeat it.
    static lote_evento from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static lote_evento from_xml(const xml::v0::element& elemento, const std::vector<std::string>& tipos_enviados,
                                core::v0::result::stack& stack);

    std::uint32_t get_codigo_status() const noexcept { return codigo_status_; }
    const std::string& get_motivo() const noexcept { return motivo_; }
    std::uint64_t get_id_lote() const noexcept { return id_lote_; }
    const std::vector<evento>& get_eventos() const noexcept { return eventos_; }
    // The retEnvEvento element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
    std::uint32_t codigo_status_ = 0;
    std::string motivo_;
    std::uint64_t id_lote_ = 0;
    std::vector<evento> eventos_;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
