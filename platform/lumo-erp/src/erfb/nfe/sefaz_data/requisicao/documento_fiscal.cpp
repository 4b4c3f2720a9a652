#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>

#include <lumo/erp/v0/erfb/nfe/processo_gerar_qrcode_result_category.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>
#include <lumo/erp/v0/erfb/nfe/webservices.h>

#include "erfb/nfe/assinatura.h"
#include "erfb/nfe/sefaz_data/xml_util.h"
#include "erfb/nfe/sefaz_data/xml_nativo.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

using namespace detail;

namespace {

using qrcode_category = processo_gerar_qrcode_result_category;

// A number of ide within the range the layout gives its field, read whole:
// a value past the range never reaches the narrower type of the key's
// field. None, with the invalid-field failure naming the field, when it is
// missing, not a number or out of range.
core::v0::optional<std::uint64_t> campo_ide(const xml::v0::element& ide, const char* nome, std::uint64_t minimo,
                                            std::uint64_t maximo, core::v0::result::stack& stack) {
    auto valor = texto_opcional(ide, {nome});
    auto v = valor ? numero(*valor) : core::v0::optional<std::uint64_t>();
    if (v && *v >= minimo && *v <= maximo) return v;
    campo_invalido(stack, std::string("ide/") + nome, valor.value_or(std::string()));
    return {};
}

// The access key that the ide fields and the issuer describe. A field
// outside the layout fails naming it; any other mismatch is the Id's.
bool chave_esperada(const xml::v0::element& inf, chave_acesso& chave, core::v0::result::stack& stack) {
    auto ide = inf.find_child("ide");
    if (!ide) {
        campo_ausente(stack, "ide");
        return false;
    }
    auto invalido = [&](const char* nome) {
        campo_invalido(stack, std::string("ide/") + nome, texto(*ide, {nome}));
        return false;
    };
    estado uf;
    modelo m;
    tipo_emissao tipo;
    auto cuf = campo_ide(*ide, "cUF", 11, 53, stack);
    if (!cuf) return false;
    if (!get_estado_por_codigo_ibge(static_cast<std::uint16_t>(*cuf), uf)) return invalido("cUF");
    auto cnf = campo_ide(*ide, "cNF", 0, 99999999, stack);
    if (!cnf) return false;
    auto mod = campo_ide(*ide, "mod", 55, 65, stack);
    if (!mod) return false;
    if (!get_modelo_por_codigo(static_cast<int>(*mod), m)) return invalido("mod");
    auto serie = campo_ide(*ide, "serie", 0, 999, stack);
    if (!serie) return false;
    auto nnf = campo_ide(*ide, "nNF", 1, 999999999, stack);
    if (!nnf) return false;
    auto tpemis = campo_ide(*ide, "tpEmis", 1, 9, stack);
    if (!tpemis) return false;
    if (!get_tipo_emissao_por_tp_emis(static_cast<int>(*tpemis), tipo)) return invalido("tpEmis");
    core::v0::datetime emissao = ler_datetime(texto(*ide, {"dhEmi"}));
    std::string cnpj = texto(inf, {"emit", "CNPJ"});
    if (cnpj.empty()) {
        std::string cpf = texto(inf, {"emit", "CPF"});
        if (!cpf.empty()) cnpj = "000" + cpf;
    }
    int ano = emissao.get_date().get_year();
    if (emissao.is_empty() || !chave.from_data(uf, static_cast<unsigned>(ano % 100), emissao.get_date().get_month(),
                                               cnpj, m, static_cast<unsigned>(*serie), static_cast<std::uint32_t>(*nnf),
                                               tipo, static_cast<std::uint32_t>(*cnf))) {
        campo_invalido(stack, "infNFe/@Id", atributo(inf, "Id"));
        return false;
    }
    return true;
}

std::string hex_maiusculo(const unsigned char* dados, std::size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += d[dados[i] >> 4];
        s += d[dados[i] & 15];
    }
    return s;
}

// The SHA-1 of the text in upper-case hex; "" when OpenSSL does not
// compute it (it leaves md as it was).
std::string sha1_hex(const std::string& texto) {
    unsigned char md[SHA_DIGEST_LENGTH];
    if (!SHA1(reinterpret_cast<const unsigned char*>(texto.data()), texto.size(), md)) return "";
    return hex_maiusculo(md, sizeof md);
}

// The id token without leading zeros; "" when it is not 1 to 6 digits.
std::string id_token_normalizado(const std::string& id) {
    if (id.empty() || id.size() > 6) return "";
    for (char c : id)
        if (c < '0' || c > '9') return "";
    std::size_t p = id.find_first_not_of('0');
    return p == std::string::npos ? "0" : id.substr(p);
}

// Only an NFC-e document carries the supplementary information.
bool aceita_suplementar(const xml::v0::document& xml, modelo m, core::v0::result::stack& stack) {
    if (xml.is_empty()) {
        stack.push_item(qrcode_category::instance(), qrcode_category::documento_invalido);
        return false;
    }
    if (m != modelo::nfce) {
        stack.push_item(qrcode_category::instance(), qrcode_category::modelo_invalido);
        return false;
    }
    return true;
}

}  // namespace

documento_fiscal documento_fiscal::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto nfe = raiz_esperada(documento, "NFe", stack);
    if (!nfe) return {};
    if (nfe->get_namespace_uri() != ns_nfe) {
        campo_invalido(stack, "NFe/@xmlns", nfe->get_namespace_uri());
        return {};
    }
    documento_fiscal d;
    d.xml_ = documento_de(*nfe, stack);
    if (stack.has_failed()) return {};
    d.ler_campos(stack);
    return stack.has_failed() ? documento_fiscal() : d;
}

void documento_fiscal::ler_campos(core::v0::result::stack& stack) {
    xml::v0::element nfe = get_xml();
    auto inf = nfe.find_child("infNFe");
    if (!inf) {
        campo_ausente(stack, "infNFe");
        return;
    }
    std::string v = atributo(*inf, "versao");
    if (v == "4.00")
        versao_ = versao::v4_00;
    else if (v == "3.10")
        versao_ = versao::v3_10;
    else {
        campo_invalido(stack, "infNFe/@versao", v);
        return;
    }
    std::string id = atributo(*inf, "Id");
    if (id.size() != 47 || id.compare(0, 3, "NFe") != 0 ||
        core::v0::make_value(chave_, std::string_view(id).substr(3)) != core::v0::converter_done) {
        campo_invalido(stack, "infNFe/@Id", id);
        return;
    }
    chave_acesso esperada;
    if (!chave_esperada(*inf, esperada, stack)) return;
    if (esperada != chave_ || texto(*inf, {"ide", "cDV"}) != std::to_string(chave_.get_digito_verificador())) {
        campo_invalido(stack, "infNFe/@Id", id);
        return;
    }
    modelo_ = chave_.get_modelo();
    auto tp_amb = numero_opcional(*inf, {"ide", "tpAmb"});
    if (!tp_amb || *tp_amb > 2 || !get_ambiente_por_tp_amb(static_cast<int>(*tp_amb), ambiente_)) {
        campo_invalido(stack, "ide/tpAmb", texto(*inf, {"ide", "tpAmb"}));
        return;
    }
    emissao_ = ler_datetime(texto(*inf, {"ide", "dhEmi"}));
    email_ = texto_opcional(*inf, {"dest", "email"});
    valor_total_ = texto(*inf, {"total", "ICMSTot", "vNF"});
    qrcode_ = texto_opcional(nfe, {"infNFeSupl", "qrCode"});
    url_chave_ = texto_opcional(nfe, {"infNFeSupl", "urlChave"});
    if (qrcode_ && qrcode_->empty()) qrcode_.reset();
    if (url_chave_ && url_chave_->empty()) url_chave_.reset();
}

bool documento_fiscal::is_assinado() const { return get_xml().find_child("Signature").has_value(); }

std::string documento_fiscal::calcular_digest_value(core::v0::result::stack& stack) const {
    return digest_info_nfe(xml_, stack);
}

std::string documento_fiscal::calcular_digest_value_sem_formatacao(core::v0::result::stack& stack) const {
    return digest_info_nfe(xml_, stack, true);
}

xml::v0::element documento_fiscal::get_xml() const { return raiz_ou(xml_, "NFe"); }

void documento_fiscal::gerar_qrcode(const core::v0::optional<std::string>& id_token_opcional,
                                    const core::v0::optional<std::string>& csc_opcional, core::v0::result::stack& stack) {
    std::string id_token = id_token_opcional.value_or(std::string());
    std::string csc = csc_opcional.value_or(std::string());
    if (!aceita_suplementar(xml_, modelo_, stack)) return;
    std::string token = id_token_normalizado(id_token);
    if (token.empty()) {
        stack.push_item(qrcode_category::instance(), qrcode_category::id_token_invalido).set_argument("id_token", id_token);
        return;
    }
    if (csc.size() < 16 || csc.size() > 36) {
        stack.push_item(qrcode_category::instance(), qrcode_category::csc_invalido);
        return;
    }
    int tp_amb = get_codigo_tp_amb(ambiente_);
    core::v0::result::stack tabela;
    std::string url = obter_url_webservice(get_uf(chave_.get_estado()), tp_amb, 65, 0, "NFCeQRCode", tabela);
    if (url.empty()) {
        stack.push_item(qrcode_category::instance(), qrcode_category::sem_url)
            .set_argument("uf", get_uf(chave_.get_estado()));
        return;
    }
    std::string chave = chave_.to_string();
    std::string carga;
    if (chave_.get_tipo_emissao() == tipo_emissao::contingencia_offline_nfce) {
        std::string digest = digest_info_nfe(xml_, stack);
        if (stack.has_failed()) return;
        char dia[3];
        std::snprintf(dia, sizeof dia, "%02u", emissao_.get_date().get_day());
        carga = chave + "|2|" + std::to_string(tp_amb) + "|" + dia + "|" + valor_total_ + "|" +
                hex_maiusculo(reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) + "|" + token;
    } else {
        carga = chave + "|2|" + std::to_string(tp_amb) + "|" + token;
    }
    // "?p=" after the address; an address that already has a query gets "&p="
    // (or just "p=" when it ends with the "?").
    const char* juncao = url.find('?') == std::string::npos ? "?p=" : url.back() == '?' ? "p=" : "&p=";
    const std::string hash = sha1_hex(carga + csc);
    if (hash.empty()) {
        falha_resumo(stack, "QR code");
        return;
    }
    std::string qrcode = url + juncao + carga + "|" + hash;
    definir_suplementar(xml_, "qrCode", qrcode, true);
    qrcode_ = qrcode;
}

void documento_fiscal::adicionar_url_chave(core::v0::result::stack& stack) {
    if (!aceita_suplementar(xml_, modelo_, stack)) return;
    core::v0::result::stack tabela;
    std::string url =
        obter_url_webservice(get_uf(chave_.get_estado()), get_codigo_tp_amb(ambiente_), 65, 0, "NFCeURLChave", tabela);
    if (url.empty()) {
        stack.push_item(qrcode_category::instance(), qrcode_category::sem_url)
            .set_argument("uf", get_uf(chave_.get_estado()));
        return;
    }
    definir_suplementar(xml_, "urlChave", url, false);
    url_chave_ = url;
}

void documento_fiscal::assinar(const cryptography::v0::pkcs12& certificado, core::v0::result::stack& stack) {
    if (xml_.is_empty()) {
        campo_ausente(stack, "NFe");
        return;
    }
    assinar_elemento(xml_.native_handle(), get_xml().native_handle(), certificado, stack);
}

void lote_autorizacao::append_documento_fiscal(const documento_fiscal& documento, core::v0::result::stack& stack) {
    if (!documento.is_assinado()) {
        campo_ausente(stack, "NFe/Signature");
        return;
    }
    if (documentos_.size() >= 50) {
        campo_invalido(stack, "enviNFe/NFe", "mais de 50 documentos");
        return;
    }
    documentos_.push_back(documento);
}

std::string lote_autorizacao::to_xml_string() const {
    std::string s = std::string("<enviNFe xmlns=\"") + ns_nfe + "\" versao=\"" + get_texto_versao(versao_) + "\">";
    s += tag("idLote", std::to_string(id_));
    s += tag("indSinc", sincrono_ ? "1" : "0");
    for (const auto& d : documentos_) s += para_texto(d.get_xml());
    s += "</enviNFe>";
    return s;
}

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
