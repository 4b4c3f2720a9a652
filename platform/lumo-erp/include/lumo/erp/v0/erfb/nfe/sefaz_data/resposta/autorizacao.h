// The authority's answers to an authorization batch: the batch answer
// (retEnviNFe, and retConsReciNFe for the receipt query, which has the same
// content) and the protocol of one document (protNFe).
//
// Answers are values: a copy holds its own copy of the XML. A
// default-constructed answer is empty: status 0, no protocol, an empty
// element.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta {

class protocolo_nfe {
public:
    protocolo_nfe() = default;
    // Reads a protNFe element (the root of the document, or the first
    // protNFe inside it). A document without one, or a protocol without a
    // valid key, status or receipt time, fails with sefaz_data items.
    static protocolo_nfe from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static protocolo_nfe from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);

    const chave_acesso& get_chave_acesso() const noexcept { return chave_; }
    std::uint32_t get_codigo_status() const noexcept { return codigo_status_; }
    const std::string& get_motivo() const noexcept { return motivo_; }
    const core::v0::optional<std::uint64_t>& get_numero_protocolo() const noexcept { return protocolo_; }
    const core::v0::datetime& get_data_recebimento() const noexcept { return data_recebimento_; }
    // The digest value of the authorized document's signature (digVal).
    const std::string& get_digest_value() const noexcept { return digest_; }
    const std::string& get_versao_aplicativo() const noexcept { return versao_aplicativo_; }
    int get_tp_amb() const noexcept { return tp_amb_; }
    // The protNFe element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
    chave_acesso chave_;
    std::uint32_t codigo_status_ = 0;
    std::string motivo_;
    core::v0::optional<std::uint64_t> protocolo_;
    core::v0::datetime data_recebimento_;
    std::string digest_;
    std::string versao_aplicativo_;
    int tp_amb_ = 0;
};

class lote_autorizacao {
public:
    lote_autorizacao() = default;
    // Reads retEnviNFe or retConsReciNFe. The answer must carry a numeric
    // cStat; each protNFe inside must be readable.
    static lote_autorizacao from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static lote_autorizacao from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);

    std::uint32_t get_codigo_status() const noexcept { return codigo_status_; }
    const std::string& get_motivo() const noexcept { return motivo_; }
    // The receipt number (nRec) of an asynchronous batch; absent when the
    // authority answered synchronously or refused the batch.
    const core::v0::optional<std::uint64_t>& get_numero_recibo() const noexcept { return recibo_; }
    const std::vector<protocolo_nfe>& get_protocolos() const noexcept { return protocolos_; }
    const core::v0::datetime& get_data_recebimento() const noexcept { return data_recebimento_; }
    // The cUF of the answer (IBGE code), 0 when absent.
    std::uint16_t get_codigo_uf() const noexcept { return codigo_uf_; }
    int get_tp_amb() const noexcept { return tp_amb_; }
    const std::string& get_versao_aplicativo() const noexcept { return versao_aplicativo_; }
    // The retEnviNFe or retConsReciNFe element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
    std::uint32_t codigo_status_ = 0;
    std::string motivo_;
    core::v0::optional<std::uint64_t> recibo_;
    std::vector<protocolo_nfe> protocolos_;
    core::v0::datetime data_recebimento_;
    std::uint16_t codigo_uf_ = 0;
    int tp_amb_ = 0;
    std::string versao_aplicativo_;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::resposta
