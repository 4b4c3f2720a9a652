/*
 * Builds, reads and signs the request that asks the tax authority to void a range of invoice
 * numbers. from_data checks plain values and composes the XML text, which is then parsed into
 * xml_; from_xml goes the other way and fills the same fields from an existing inutNFe element.
 * Both give an empty object and leave the reason on the stack when a value is refused. assinar
 * works on the tree in xml_, so it needs an object that one of the two filled before.
 */
#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/inutilizacao.h>

#include "erfb/nfe/assinatura.h"
#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

using namespace detail;

inutilizacao inutilizacao::from_data(versao versao_documento, ambiente amb, const std::string& justificativa,
                                     estado uf, modelo mod, std::uint32_t ano, std::uint32_t serie,
                                     std::uint32_t numero_inicial, std::uint32_t numero_final, std::uint64_t cnpj,
                                     core::v0::result::stack& stack) {
    int tp_amb = get_codigo_tp_amb(amb);
    std::uint16_t codigo_modelo = get_codigo_modelo(mod);
    std::size_t n = caracteres(justificativa);
    const char* campo = nullptr;
    std::string valor;
    // The chain stops at the first bad value, so one field is reported per call. The order matters
    // in the last test: the length is checked before front() and back(), which need a non-empty
    // string.
    if (tp_amb == 0) campo = "tpAmb", valor = std::to_string(static_cast<int>(amb));
    else if (!estado_valido(uf)) campo = "cUF", valor = std::to_string(static_cast<int>(uf));
    else if (codigo_modelo == 0) campo = "mod", valor = std::to_string(static_cast<int>(mod));
    else if (ano > 99) campo = "ano", valor = std::to_string(ano);
    else if (serie > 999) campo = "serie", valor = std::to_string(serie);
    else if (numero_inicial < 1 || numero_inicial > 999999999) campo = "nNFIni", valor = std::to_string(numero_inicial);
    else if (numero_final < numero_inicial || numero_final > 999999999) campo = "nNFFin", valor = std::to_string(numero_final);
    else if (cnpj == 0 || cnpj > 99999999999999ULL) campo = "CNPJ", valor = std::to_string(cnpj);
    else if (n < 15 || n > 255 || justificativa.front() == ' ' || justificativa.back() == ' ')
        campo = "xJust", valor = justificativa;
    if (campo) {
        campo_invalido(stack, campo, valor);
        return {};
    }
    inutilizacao r;
    r.versao_ = versao_documento;
    r.ambiente_ = amb;
    r.estado_ = uf;
    r.modelo_ = mod;
    r.ano_ = ano;
    r.serie_ = serie;
    r.numero_inicial_ = numero_inicial;
    r.numero_final_ = numero_final;
    r.cnpj_ = zeros(cnpj, 14);
    r.justificativa_ = justificativa;
    // The same code goes into the Id and into cUF, so the two cannot disagree.
    std::string cuf = std::to_string(get_codigo_ibge(uf));
    // The Id joins fixed-width parts: state, year (2), CNPJ (14), model, series (3) and both
    // numbers (9 each). Series 1 with numbers 10 to 15 ends in 001000000010000000015.
    std::string id = "ID" + cuf + zeros(ano, 2) + r.cnpj_ + std::to_string(codigo_modelo) + zeros(serie, 3) +
                     zeros(numero_inicial, 9) + zeros(numero_final, 9);
    std::string s = std::string("<inutNFe xmlns=\"") + ns_nfe + "\" versao=\"4.00\"><infInut Id=\"" + id + "\">";
    // Series and numbers go here without the leading zeros they have in the Id: series 1 is "001"
    // there and "1" here. Only the year and the CNPJ keep their zeros in both places.
    s += tag("tpAmb", std::to_string(tp_amb)) + tag("xServ", "INUTILIZAR") + tag("cUF", cuf) + tag("ano", zeros(ano, 2)) +
         tag("CNPJ", r.cnpj_) + tag("mod", std::to_string(codigo_modelo)) + tag("serie", std::to_string(serie)) +
         tag("nNFIni", std::to_string(numero_inicial)) + tag("nNFFin", std::to_string(numero_final)) +
         tag("xJust", justificativa) + "</infInut></inutNFe>";
    r.xml_ = carregar(s, stack);
    return stack.has_failed() ? inutilizacao() : r;
}

inutilizacao inutilizacao::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto raiz = raiz_esperada(documento, "inutNFe", stack);
    return raiz ? from_xml(*raiz, stack) : inutilizacao();
}

inutilizacao inutilizacao::from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack) {
    auto e = elemento_esperado(elemento, "inutNFe", stack);
    if (!e) return {};
    auto inf = e->find_child("infInut");
    if (!inf) {
        campo_ausente(stack, "infInut");
        return {};
    }
    inutilizacao r;
    auto tp_amb = numero_opcional(*inf, {"tpAmb"});
    auto cuf = numero_opcional(*inf, {"cUF"});
    auto mod = numero_opcional(*inf, {"mod"});
    auto ano = numero_opcional(*inf, {"ano"});
    auto serie = numero_opcional(*inf, {"serie"});
    auto ini = numero_opcional(*inf, {"nNFIni"});
    auto fim = numero_opcional(*inf, {"nNFFin"});
    r.cnpj_ = texto(*inf, {"CNPJ"});
    // Each code is bounded before its cast, because a narrowed value could pass for a valid one: a
    // cUF of 65571 would become 35 in 16 bits. The lookups write straight into r, which is dropped
    // if a later test fails.
    if (!tp_amb || *tp_amb > 9 || !get_ambiente_por_tp_amb(static_cast<int>(*tp_amb), r.ambiente_) || !cuf ||
        *cuf > 0xFFFF || !get_estado_por_codigo_ibge(static_cast<std::uint16_t>(*cuf), r.estado_) || !mod ||
        *mod > 99 || !get_modelo_por_codigo(static_cast<int>(*mod), r.modelo_) || !ano || !serie || !ini || !fim ||
        r.cnpj_.size() != 14) {
        // The message quotes at most the first 200 bytes of the element, so a large input does not
        // flood the stack.
        campo_invalido(stack, "infInut", para_texto(*inf).substr(0, 200));
        return {};
    }
    // The ranges from_data keeps, checked before any value is narrowed.
    const char* campo = nullptr;
    std::uint64_t valor = 0;
    // The end is compared with the start, so 10 to 9 is refused as nNFFin while 10 to 10, a single
    // number, is accepted.
    if (*ano > 99)
        campo = "ano", valor = *ano;
    else if (*serie > 999)
        campo = "serie", valor = *serie;
    else if (*ini < 1 || *ini > 999999999)
        campo = "nNFIni", valor = *ini;
    else if (*fim < *ini || *fim > 999999999)
        campo = "nNFFin", valor = *fim;
    if (campo) {
        campo_invalido(stack, campo, std::to_string(valor));
        return {};
    }
    // Any version text other than "3.10" is taken as 4.00.
    r.versao_ = atributo(*e, "versao") == "3.10" ? versao::v3_10 : versao::v4_00;
    r.ano_ = static_cast<std::uint32_t>(*ano);
    r.serie_ = static_cast<std::uint32_t>(*serie);
    r.numero_inicial_ = static_cast<std::uint32_t>(*ini);
    r.numero_final_ = static_cast<std::uint32_t>(*fim);
    r.justificativa_ = texto(*inf, {"xJust"});
    r.xml_ = documento_de(*e, stack);
    return stack.has_failed() ? inutilizacao() : r;
}

void inutilizacao::assinar(const cryptography::v0::pkcs12& certificado, core::v0::result::stack& stack) {
    // An object that came back empty from a failed from_data or from_xml stops here with inutNFe
    // reported as missing.
    if (xml_.is_empty()) {
        campo_ausente(stack, "inutNFe");
        return;
    }
    assinar_elemento(xml_.native_handle(), get_xml().native_handle(), certificado, stack);
}

// This tells only whether a Signature child stands under the root; the signature itself is not
// verified.
bool inutilizacao::is_assinado() const { return get_xml().find_child("Signature").has_value(); }

xml::v0::element inutilizacao::get_xml() const { return raiz_ou(xml_, "inutNFe"); }

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
