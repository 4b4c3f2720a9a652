// The request documents of an authorization: one NF-e/NFC-e (documento_fiscal,
// the NFe element) and the batch that carries it to the authority
// (lote_autorizacao, the enviNFe element).
//
// Both are values: a copy holds its own copy of the XML, so signing a copy
// leaves the original as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lumo/core/v0/datetime.h>
#include <lumo/core/v0/optional.h>
#include <lumo/core/v0/result.h>
#include <lumo/cryptography/v0/pkcs12.h>
#include <lumo/erp/v0/erfb/ambiente.h>
#include <lumo/erp/v0/erfb/chave_acesso.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/nfe/versao.h>
#include <lumo/erp/v0/estado.h>
#include <lumo/xml/v0/document.h>

namespace lumo::erp::v0::fiscal {
class nota_fiscal;
}

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

class documento_fiscal {
public:
    documento_fiscal() = default;

    // Reads an NFe element in the NF-e namespace (the root, or the first NFe
    // inside the document, as in an nfeProc). The infNFe must carry
    // versao "4.00" or "3.10" and an Id "NFe" + a valid access key that
    // agrees with ide (cUF, mod, serie, nNF, tpEmis, cNF, cDV) and the
    // issuer's CNPJ. A signature it already carries is kept until assinar.
    static documento_fiscal from_xml(const xml::v0::document& documento, core::v0::result::stack& stack);
    // Generates the NFe element of a structured document (see
    // fiscal::nota_fiscal), computing the access key and its check digit; an
    // NFC-e gets no QR code here (gerar_qrcode). The layout is always 4.00,
    // the only one the authorities accept, and get_versao() says so even
    // when versao_documento asks for 3.10.
    static documento_fiscal from_nota_fiscal(const fiscal::nota_fiscal& nota, versao versao_documento,
                                             core::v0::result::stack& stack);

    modelo get_modelo() const noexcept { return modelo_; }
    versao get_versao() const noexcept { return versao_; }
    const chave_acesso& get_chave_acesso() const noexcept { return chave_; }
    unsigned get_serie() const noexcept { return chave_.get_serie(); }
    std::uint32_t get_numero_nota_fiscal() const noexcept { return chave_.get_numero(); }
    std::uint32_t get_codigo_numerico() const noexcept { return chave_.get_codigo_numerico(); }
    estado get_estado() const noexcept { return chave_.get_estado(); }
    ambiente get_ambiente() const noexcept { return ambiente_; }
    // dhEmi with its offset.
    const core::v0::datetime& get_data_hora_emissao() const noexcept { return emissao_; }
    // The recipient's e-mail (dest/email), when the document names one.
    const core::v0::optional<std::string>& get_email_destinatario() const noexcept { return email_; }
    // infNFeSupl/qrCode and infNFeSupl/urlChave, when present.
    const core::v0::optional<std::string>& get_qrcode_value() const noexcept { return qrcode_; }
    const core::v0::optional<std::string>& get_url_chave() const noexcept { return url_chave_; }
    // total/ICMSTot/vNF as written ("10.00"), "" when absent.
    const std::string& get_valor_total() const noexcept { return valor_total_; }
    bool is_assinado() const;
    // The base64 SHA-1 digest of infNFe's inclusive C14N as infNFe now
    // stands: the DigestValue of its signature unless it was changed after
    // signing. Fails with a sefaz_data item (and gives "") when there is no
    // infNFe or it cannot be canonicalised.
    std::string calcular_digest_value(core::v0::result::stack& stack) const;
    // The same digest of infNFe without the whitespace-only text that lies
    // between its elements (the text of an element without child elements
    // stays, blanks or not): one value for every indentation of one note,
    // and the signed DigestValue of a note signed compact, as this library
    // signs them.
    std::string calcular_digest_value_sem_formatacao(core::v0::result::stack& stack) const;

    // Generates the NFC-e QR code (version 2 of the QR-code technical note:
    // online, or offline with the day, total and digest for tpEmis 9) with
    // the CSC and its id, and puts it into infNFeSupl (created after infNFe
    // when missing), replacing a QR code already there. Failures push
    // processo_gerar_qrcode_result_category items: 5 not an NFC-e, 2 CSC,
    // 3 IdToken, 4 no QR-code address for the state and environment; a
    // SHA-1 that OpenSSL did not compute pushes sefaz_data_result_category 7.
    // On failure the document is left as it was. An absent id_token or csc
    // fails as an invalid one.
    void gerar_qrcode(const core::v0::optional<std::string>& id_token, const core::v0::optional<std::string>& csc,
                      core::v0::result::stack& stack);
    // Puts the state's key-query address (urlChave) into infNFeSupl after the
    // QR code (creating infNFeSupl with an empty qrCode when missing, which
    // gerar_qrcode fills later); replaces one already there.
    void adicionar_url_chave(core::v0::result::stack& stack);

    // Signs the document in place with the certificate (a signature already
    // there is replaced). Failures push sefaz_data items.
    void assinar(const cryptography::v0::pkcs12& certificado, core::v0::result::stack& stack);

    // The NFe element (a handle into this object's XML).
    xml::v0::element get_xml() const;

private:
    void ler_campos(core::v0::result::stack& stack);

    xml::v0::document xml_;
    modelo modelo_ = modelo::nfe;
    versao versao_ = versao::v4_00;
    chave_acesso chave_;
    ambiente ambiente_ = ambiente::homologacao;
    core::v0::datetime emissao_;
    core::v0::optional<std::string> email_;
    core::v0::optional<std::string> qrcode_;
    core::v0::optional<std::string> url_chave_;
    std::string valor_total_;
};

class lote_autorizacao {
public:
    lote_autorizacao() = default;

    void set_id(std::uint64_t id) { id_ = id; }
    void set_versao(versao v) { versao_ = v; }
    void set_indicador_sincrono(bool sincrono) { sincrono_ = sincrono; }
    // Appends a signed document (an unsigned one fails with sefaz_data code
    // 6, "Signature"); a batch holds at most 50 documents.
    void append_documento_fiscal(const documento_fiscal& documento, core::v0::result::stack& stack);

    std::uint64_t get_id() const noexcept { return id_; }
    versao get_versao() const noexcept { return versao_; }
    bool get_indicador_sincrono() const noexcept { return sincrono_; }
    const std::vector<documento_fiscal>& get_documentos() const noexcept { return documentos_; }

    // The enviNFe text (without XML declaration) as sent.
    std::string to_xml_string() const;

private:
    std::uint64_t id_ = 0;
    versao versao_ = versao::v4_00;
    bool sincrono_ = true;
    std::vector<documento_fiscal> documentos_;
};

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
