// The event requests of the NF-e event service (NFeRecepcaoEvento4): the
// payloads of a cancellation (110111, or 110112 by substitution), a
// correction letter (110110) and an EPEC (110140), the signed event that
// carries one of them, and the batch of events sent together.
//
// All are values; a copy of an event holds its own copy of the XML.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

class documento_fiscal;

// The kind of a cancellation; the value 1 is the cancellation by substitution.
enum tipo_cancelamento : int {
    cancelamento_normal = 0,
    cancelamento_substituicao = 1,
};

class cancelamento {
public:
    cancelamento() = default;
    // A normal cancellation: justificativa of 15 to 255 characters, the
    // authorization protocol (15 digits at most).
    static cancelamento from_data(const std::string& justificativa, unsigned long long protocolo,
                                  core::v0::result::stack& stack);
    // A cancellation by substitution: also the IBGE code of the author's
    // body (cOrgaoAutor), the application version text (1 to 20
    // characters; a longer text is cut) and the substitute document's key.
    static cancelamento from_data(const std::string& justificativa, unsigned long long protocolo,
                                  unsigned short codigo_ibge, const std::string& versao,
                                  const chave_acesso& chave_substituta, core::v0::result::stack& stack);

    const std::string& get_justificativa() const noexcept { return justificativa_; }
    std::uint64_t get_numero_protocolo() const noexcept { return protocolo_; }
    tipo_cancelamento get_tipo_cancelamento() const noexcept { return tipo_; }
    const core::v0::optional<chave_acesso>& get_chave_acesso_substituta() const noexcept { return substituta_; }
    unsigned short get_codigo_orgao_autor() const noexcept { return orgao_autor_; }
    const std::string& get_versao_aplicativo() const noexcept { return versao_; }

private:
    friend class evento;
    std::string justificativa_;
    std::uint64_t protocolo_ = 0;
    tipo_cancelamento tipo_ = cancelamento_normal;
    core::v0::optional<chave_acesso> substituta_;
    unsigned short orgao_autor_ = 0;
    std::string versao_;
};

class carta_correcao {
public:
    carta_correcao() = default;
    // The correction text: 15 to 1000 characters.
    static carta_correcao from_data(const std::string& correcao, core::v0::result::stack& stack);
    const std::string& get_correcao() const noexcept { return correcao_; }

private:
    friend class evento;
    std::string correcao_;
};

// The prior-emission event of an NF-e issued in EPEC contingency.
class epec_nfe {
public:
    epec_nfe() = default;
    // Takes the fields the event needs from the document (ide, emit/IE,
    // dest, totals) and the application version text.
    static epec_nfe from_documento_fiscal(const documento_fiscal& documento, const std::string& versao_aplicativo,
                                          core::v0::result::stack& stack);

    unsigned short get_codigo_orgao_autor() const noexcept { return orgao_autor_; }
    const std::string& get_versao_aplicativo() const noexcept { return versao_; }
    const std::string& get_data_emissao() const noexcept { return dh_emi_; }
    int get_tipo_nota() const noexcept { return tp_nf_; }
    const std::string& get_ie() const noexcept { return ie_; }
    const std::string& get_uf_destinatario() const noexcept { return dest_uf_; }
    // "CNPJ", "CPF" or "idEstrangeiro" and its value.
    const std::string& get_tipo_documento_destinatario() const noexcept { return dest_tipo_; }
    const std::string& get_documento_destinatario() const noexcept { return dest_doc_; }
    const std::string& get_ie_destinatario() const noexcept { return dest_ie_; }
    const std::string& get_valor_nota() const noexcept { return v_nf_; }
    const std::string& get_valor_icms() const noexcept { return v_icms_; }
    const std::string& get_valor_st() const noexcept { return v_st_; }

private:
    friend class evento;
    unsigned short orgao_autor_ = 0;
    std::string versao_;
    std::string dh_emi_;
    int tp_nf_ = 1;
    std::string ie_;
    std::string dest_uf_;
    std::string dest_tipo_;
    std::string dest_doc_;
    std::string dest_ie_;
    std::string v_nf_;
    std::string v_icms_;
    std::string v_st_;
};

class evento {
public:
    // The information of an event: none, cancellation, correction letter or EPEC.
    using informacoes = std::variant<std::monostate, cancelamento, carta_correcao, epec_nfe>;

    evento() = default;
    // Events of the document with key `chave` dated `data` (dhEvento, with
    // its offset): a cancellation (sequence 1), a correction letter with its
    // sequence (1 to 20) and an EPEC (sequence 1, sent to the national
    // environment, cOrgao 91).
    static evento from_data(const cancelamento& informacao, const chave_acesso& chave, ambiente amb,
                            const core::v0::datetime& data, core::v0::result::stack& stack);
    static evento from_data(const carta_correcao& informacao, const chave_acesso& chave, ambiente amb,
                            const core::v0::datetime& data, std::uint32_t sequencia, core::v0::result::stack& stack);
    static evento from_data(const epec_nfe& informacao, const chave_acesso& chave, ambiente amb,
                            const core::v0::datetime& data, core::v0::result::stack& stack);
    // Reads an evento element (the root, or the first evento inside, as in
    // envEvento or procEventoNFe). An event of another type reads with the
    // information "none".
    static evento from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    static evento from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);

    // Signs the event in place (a signature already there is replaced).
    void assinar(const cryptography::v0::pkcs12& certificado, core::v0::result::stack& stack);

    const informacoes& get_informacoes_evento() const noexcept { return informacoes_; }
    const chave_acesso& get_chave_acesso() const noexcept { return chave_; }
    // "110111", "110112", "110110", "110140" or what the XML says.
    const std::string& get_tipo_evento() const noexcept { return tipo_; }
    std::uint32_t get_sequencia() const noexcept { return sequencia_; }
    ambiente get_ambiente() const noexcept { return ambiente_; }
    const core::v0::datetime& get_data_evento() const noexcept { return data_; }
    // cOrgao: the state's IBGE code, 91 for the national environment.
    unsigned short get_codigo_orgao() const noexcept { return orgao_; }
    bool is_assinado() const;
    // The evento element.
    xml::v0::element get_xml() const;

private:
    static evento montar(const std::string& tipo, const std::string& detalhe, unsigned short orgao,
                         const chave_acesso& chave, ambiente amb, const core::v0::datetime& data,
                         std::uint32_t sequencia, core::v0::result::stack& stack);

    xml::v0::document xml_;
    informacoes informacoes_;
    chave_acesso chave_;
    std::string tipo_;
    std::uint32_t sequencia_ = 0;
    ambiente ambiente_ = ambiente::homologacao;
    core::v0::datetime data_;
    unsigned short orgao_ = 0;
};

class lote_evento {
public:
    lote_evento() = default;
    // idLote; when never set, one is taken from the clock.
    void set_id(std::uint64_t id) { id_ = id; }
    void append(const evento& e) { eventos_.push_back(e); }

    std::uint64_t get_id() const noexcept { return id_; }
    const std::vector<evento>& get_eventos() const noexcept { return eventos_; }
    // The envEvento text (without XML declaration) as sent.
    std::string to_xml_string() const;

private:
    std::uint64_t id_ = 0;
    std::vector<evento> eventos_;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
