// The request to void a range of NF-e/NFC-e numbers (inutNFe).
#pragma once

#include <cstdint>
#include <string>

#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

class inutilizacao {
public:
    inutilizacao() = default;
    // Checks and lays out the request: ano 0 to 99 (two digits), serie 0 to
    // 999, numbers 1 to 999999999 with the first not above the last, the
    // CNPJ a number of at most 14 digits, justificativa 15 to 255 characters.
    // The Id is "ID" + cUF + ano + CNPJ + mod + serie + first + last.
    static inutilizacao from_data(versao versao_documento, ambiente amb, const std::string& justificativa, estado uf,
                                  modelo mod, std::uint32_t ano, std::uint32_t serie, std::uint32_t numero_inicial,
                                  std::uint32_t numero_final, std::uint64_t cnpj, core::v0::result::stack& stack);
    // Reads an inutNFe element (the root or the first inside).
    static inutilizacao from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack);
    static inutilizacao from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);

    void assinar(const cryptography::v0::pkcs12& certificado, core::v0::result::stack& stack);

    versao get_versao() const noexcept { return versao_; }
    ambiente get_ambiente() const noexcept { return ambiente_; }
    estado get_estado() const noexcept { return estado_; }
    modelo get_modelo() const noexcept { return modelo_; }
    std::uint32_t get_ano() const noexcept { return ano_; }
    std::uint32_t get_serie() const noexcept { return serie_; }
    std::uint32_t get_numero_inicial() const noexcept { return numero_inicial_; }
    std::uint32_t get_numero_final() const noexcept { return numero_final_; }
    // The 14 CNPJ digits.
    const std::string& get_cnpj() const noexcept { return cnpj_; }
    const std::string& get_justificativa() const noexcept { return justificativa_; }
    bool is_assinado() const;
    // The inutNFe element.
    xml::v0::element get_xml() const;

private:
    xml::v0::document xml_;
    versao versao_ = versao::v4_00;
    ambiente ambiente_ = ambiente::homologacao;
    estado estado_ = estado::SP;
    modelo modelo_ = modelo::nfe;
    std::uint32_t ano_ = 0;
    std::uint32_t serie_ = 0;
    std::uint32_t numero_inicial_ = 0;
    std::uint32_t numero_final_ = 0;
    std::string cnpj_;
    std::string justificativa_;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
