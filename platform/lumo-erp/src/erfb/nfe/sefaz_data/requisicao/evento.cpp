#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/evento.h>

#include <chrono>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/requisicao/documento_fiscal.h>
#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

#include "erfb/nfe/assinatura.h"
#include "erfb/nfe/sefaz_data/xml_util.h"

namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao {

using namespace detail;

namespace {

constexpr const char* tipo_cancelamento_normal = "110111";
constexpr const char* tipo_cancelamento_subst = "110112";
constexpr const char* tipo_carta_correcao = "110110";
constexpr const char* tipo_epec = "110140";

// The fixed conditions of use that every correction letter carries.
constexpr const char* condicao_uso_cce =
    "A Carta de Correcao e disciplinada pelo paragrafo 1o-A do art. 7o do Convenio S/N, de 15 de dezembro de 1970 "
    "e pode ser utilizada para regularizacao de erro ocorrido na emissao de documento fiscal, desde que o erro nao "
    "esteja relacionado com: I - as variaveis que determinam o valor do imposto tais como: base de calculo, "
    "aliquota, diferenca de preco, quantidade, valor da operacao ou da prestacao; II - a correcao de dados "
    "cadastrais que implique mudanca do remetente ou do destinatario; III - a data de emissao ou de saida.";


// True when the text is trimmed and free of control characters, as the
// schema's text types require.
bool texto_valido(const std::string& s, std::size_t minimo, std::size_t maximo) {
    std::size_t n = caracteres(s);
    if (n < minimo || n > maximo) return false;
    if (s.front() == ' ' || s.back() == ' ') return false;
    for (unsigned char c : s)
        if (c < 0x20) return false;
    return true;
}

bool protocolo_valido(unsigned long long p) { return p > 0 && p <= 999999999999999ULL; }

}  // namespace

cancelamento cancelamento::from_data(const std::string& justificativa, unsigned long long protocolo,
                                     core::v0::result::stack& stack) {
    if (!texto_valido(justificativa, 15, 255)) {
        campo_invalido(stack, "xJust", justificativa);
        return {};
    }
    if (!protocolo_valido(protocolo)) {
        campo_invalido(stack, "nProt", std::to_string(protocolo));
        return {};
    }
    cancelamento c;
    c.justificativa_ = justificativa;
    c.protocolo_ = protocolo;
    return c;
}

cancelamento cancelamento::from_data(const std::string& justificativa, unsigned long long protocolo,
                                     unsigned short codigo_ibge, const std::string& versao,
                                     const chave_acesso& chave_substituta, core::v0::result::stack& stack) {
    cancelamento c = from_data(justificativa, protocolo, stack);
    if (stack.has_failed()) return {};
    estado uf;
    if (!get_estado_por_codigo_ibge(codigo_ibge, uf)) {
        campo_invalido(stack, "cOrgaoAutor", std::to_string(codigo_ibge));
        return {};
    }
    if (chave_substituta.empty()) {
        campo_ausente(stack, "chNFeRef");
        return {};
    }
    std::string v = versao.empty() ? std::string("1") : versao.substr(0, 20);
    if (versao.size() > 20 && (static_cast<unsigned char>(versao[20]) & 0xC0) == 0x80) {
        // The cut fell inside a character: drop its first bytes too.
        while (!v.empty() && (static_cast<unsigned char>(v.back()) & 0xC0) == 0x80) v.pop_back();
        if (!v.empty()) v.pop_back();
    }
    while (!v.empty() && v.back() == ' ') v.pop_back();
    c.tipo_ = cancelamento_substituicao;
    c.orgao_autor_ = codigo_ibge;
    c.versao_ = v;
    c.substituta_ = chave_substituta;
    return c;
}

carta_correcao carta_correcao::from_data(const std::string& correcao, core::v0::result::stack& stack) {
    if (!texto_valido(correcao, 15, 1000)) {
        campo_invalido(stack, "xCorrecao", correcao);
        return {};
    }
    carta_correcao c;
    c.correcao_ = correcao;
    return c;
}

epec_nfe epec_nfe::from_documento_fiscal(const documento_fiscal& documento, const std::string& versao_aplicativo,
                                         core::v0::result::stack& stack) {
    xml::v0::element nfe = documento.get_xml();
    auto inf = nfe.find_child("infNFe");
    auto dest = inf ? inf->find_child("dest") : core::v0::optional<xml::v0::element>();
    if (!inf || !dest) {
        campo_ausente(stack, "infNFe/dest");
        return {};
    }
    epec_nfe e;
    e.orgao_autor_ = get_codigo_ibge(documento.get_estado());
    e.versao_ = versao_aplicativo.empty() ? std::string("1") : versao_aplicativo.substr(0, 20);
    e.dh_emi_ = texto(*inf, {"ide", "dhEmi"});
    e.tp_nf_ = static_cast<int>(numero_opcional(*inf, {"ide", "tpNF"}).value_or(1));
    e.ie_ = texto(*inf, {"emit", "IE"});
    e.dest_uf_ = texto(*dest, {"enderDest", "UF"});
    for (const char* tipo : {"CNPJ", "CPF", "idEstrangeiro"}) {
        if (auto v = texto_opcional(*dest, {tipo})) {
            e.dest_tipo_ = tipo;
            e.dest_doc_ = *v;
            break;
        }
    }
    e.dest_ie_ = texto(*dest, {"IE"});
    e.v_nf_ = texto(*inf, {"total", "ICMSTot", "vNF"});
    e.v_icms_ = texto(*inf, {"total", "ICMSTot", "vICMS"});
    e.v_st_ = texto(*inf, {"total", "ICMSTot", "vST"});
    if (e.dest_uf_.empty() || e.dest_tipo_.empty() || e.v_nf_.empty() || e.ie_.empty()) {
        campo_ausente(stack, e.dest_uf_.empty() ? "dest/enderDest/UF" : e.dest_tipo_.empty() ? "dest/CNPJ" : "total/IE");
        return {};
    }
    return e;
}

evento evento::montar(const std::string& tipo, const std::string& detalhe, unsigned short orgao,
                      const chave_acesso& chave, ambiente amb, const core::v0::datetime& data, std::uint32_t sequencia,
                      core::v0::result::stack& stack) {
    if (chave.empty()) {
        campo_ausente(stack, "chNFe");
        return {};
    }
    if (data.is_empty()) {
        campo_ausente(stack, "dhEvento");
        return {};
    }
    int tp_amb = get_codigo_tp_amb(amb);
    if (tp_amb == 0) {
        campo_invalido(stack, "tpAmb", std::to_string(static_cast<int>(amb)));
        return {};
    }
    std::string chave_texto = chave.to_string();
    std::string cnpj = chave.get_cnpj();
    std::string autor = tag("CNPJ", cnpj);
    std::string id = "ID" + tipo + chave_texto + zeros(sequencia, 2);
    std::string s = std::string("<evento xmlns=\"") + ns_nfe + "\" versao=\"1.00\"><infEvento Id=\"" + id + "\">";
    s += tag("cOrgao", std::to_string(orgao));
    s += tag("tpAmb", std::to_string(tp_amb));
    s += autor;
    s += tag("chNFe", chave_texto);
    s += tag("dhEvento", escrever_datetime(data));
    s += tag("tpEvento", tipo);
    s += tag("nSeqEvento", std::to_string(sequencia));
    s += tag("verEvento", "1.00");
    s += "<detEvento versao=\"1.00\">" + detalhe + "</detEvento></infEvento></evento>";
    evento e;
    e.xml_ = carregar(s, stack);
    if (stack.has_failed()) return {};
    e.chave_ = chave;
    e.tipo_ = tipo;
    e.sequencia_ = sequencia;
    e.ambiente_ = amb;
    e.data_ = data;
    e.orgao_ = orgao;
    return e;
}

evento evento::from_data(const cancelamento& c, const chave_acesso& chave, ambiente amb,
                         const core::v0::datetime& data, core::v0::result::stack& stack) {
    if (c.justificativa_.empty()) {
        campo_ausente(stack, "xJust");
        return {};
    }
    std::string detalhe;
    const char* tipo = tipo_cancelamento_normal;
    if (c.tipo_ == cancelamento_substituicao) {
        tipo = tipo_cancelamento_subst;
        detalhe = tag("descEvento", "Cancelamento por substituicao") + tag("cOrgaoAutor", std::to_string(c.orgao_autor_)) +
                  tag("tpAutor", "1") + tag("verAplic", c.versao_) + tag("nProt", zeros(c.protocolo_, 15)) +
                  tag("xJust", c.justificativa_) + tag("chNFeRef", c.substituta_->to_string());
    } else {
        detalhe = tag("descEvento", "Cancelamento") + tag("nProt", zeros(c.protocolo_, 15)) + tag("xJust", c.justificativa_);
    }
    evento e = montar(tipo, detalhe, chave.empty() ? 0 : get_codigo_ibge(chave.get_estado()), chave, amb, data, 1, stack);
    if (stack.has_failed()) return {};
    e.informacoes_ = c;
    return e;
}

evento evento::from_data(const carta_correcao& c, const chave_acesso& chave, ambiente amb,
                         const core::v0::datetime& data, std::uint32_t sequencia, core::v0::result::stack& stack) {
    if (c.correcao_.empty()) {
        campo_ausente(stack, "xCorrecao");
        return {};
    }
    if (sequencia < 1 || sequencia > 20) {
        campo_invalido(stack, "nSeqEvento", std::to_string(sequencia));
        return {};
    }
    std::string detalhe =
        tag("descEvento", "Carta de Correcao") + tag("xCorrecao", c.correcao_) + tag("xCondUso", condicao_uso_cce);
    evento e = montar(tipo_carta_correcao, detalhe, chave.empty() ? 0 : get_codigo_ibge(chave.get_estado()), chave, amb,
                      data, sequencia, stack);
    if (stack.has_failed()) return {};
    e.informacoes_ = c;
    return e;
}

evento evento::from_data(const epec_nfe& c, const chave_acesso& chave, ambiente amb, const core::v0::datetime& data,
                         core::v0::result::stack& stack) {
    if (c.dest_tipo_.empty()) {
        campo_ausente(stack, "dest");
        return {};
    }
    std::string dest = tag("UF", c.dest_uf_) + tag(c.dest_tipo_.c_str(), c.dest_doc_);
    if (!c.dest_ie_.empty()) dest += tag("IE", c.dest_ie_);
    dest += tag("vNF", c.v_nf_) + tag("vICMS", c.v_icms_) + tag("vST", c.v_st_);
    std::string detalhe = tag("descEvento", "EPEC") + tag("cOrgaoAutor", std::to_string(c.orgao_autor_)) +
                          tag("tpAutor", "1") + tag("verAplic", c.versao_) + tag("dhEmi", c.dh_emi_) +
                          tag("tpNF", std::to_string(c.tp_nf_)) + tag("IE", c.ie_) + "<dest>" + dest + "</dest>";
    evento e = montar(tipo_epec, detalhe, 91, chave, amb, data, 1, stack);
    if (stack.has_failed()) return {};
    e.informacoes_ = c;
    return e;
}

evento evento::from_xml(const xml::v0::document& documento, core::v0::result::stack& stack) {
    auto raiz = raiz_esperada(documento, "evento", stack);
    return raiz ? from_xml(*raiz, stack) : evento();
}

evento evento::from_xml(const xml::v0::element& elemento, core::v0::result::stack& stack) {
    auto e = elemento_esperado(elemento, "evento", stack);
    if (!e) return {};
    auto inf = e->find_child("infEvento");
    if (!inf) {
        campo_ausente(stack, "infEvento");
        return {};
    }
    evento r;
    std::string chave = texto(*inf, {"chNFe"});
    if (core::v0::make_value(r.chave_, chave) != core::v0::converter_done) {
        campo_invalido(stack, "chNFe", chave);
        return {};
    }
    r.tipo_ = texto(*inf, {"tpEvento"});
    r.sequencia_ = static_cast<std::uint32_t>(numero_opcional(*inf, {"nSeqEvento"}).value_or(0));
    r.orgao_ = static_cast<unsigned short>(numero_opcional(*inf, {"cOrgao"}).value_or(0));
    r.data_ = ler_datetime(texto(*inf, {"dhEvento"}));
    auto tp_amb = numero_opcional(*inf, {"tpAmb"});
    if (!tp_amb || !get_ambiente_por_tp_amb(static_cast<int>(*tp_amb), r.ambiente_)) {
        campo_invalido(stack, "tpAmb", texto(*inf, {"tpAmb"}));
        return {};
    }
    auto det = inf->find_child("detEvento");
    if (det && (r.tipo_ == tipo_cancelamento_normal || r.tipo_ == tipo_cancelamento_subst)) {
        cancelamento c;
        c.justificativa_ = texto(*det, {"xJust"});
        c.protocolo_ = numero_opcional(*det, {"nProt"}).value_or(0);
        if (r.tipo_ == tipo_cancelamento_subst) {
            c.tipo_ = cancelamento_substituicao;
            c.orgao_autor_ = static_cast<unsigned short>(numero_opcional(*det, {"cOrgaoAutor"}).value_or(0));
            c.versao_ = texto(*det, {"verAplic"});
            chave_acesso substituta;
            if (auto ref = texto_opcional(*det, {"chNFeRef"});
                ref && core::v0::make_value(substituta, *ref) == core::v0::converter_done)
                c.substituta_ = substituta;
        }
        r.informacoes_ = c;
    } else if (det && r.tipo_ == tipo_carta_correcao) {
        carta_correcao c;
        c.correcao_ = texto(*det, {"xCorrecao"});
        r.informacoes_ = c;
    } else if (det && r.tipo_ == tipo_epec) {
        epec_nfe c;
        c.orgao_autor_ = static_cast<unsigned short>(numero_opcional(*det, {"cOrgaoAutor"}).value_or(0));
        c.versao_ = texto(*det, {"verAplic"});
        c.dh_emi_ = texto(*det, {"dhEmi"});
        c.tp_nf_ = static_cast<int>(numero_opcional(*det, {"tpNF"}).value_or(1));
        c.ie_ = texto(*det, {"IE"});
        c.dest_uf_ = texto(*det, {"dest", "UF"});
        for (const char* tipo : {"CNPJ", "CPF", "idEstrangeiro"}) {
            if (auto v = texto_opcional(*det, {"dest", tipo})) {
                c.dest_tipo_ = tipo;
                c.dest_doc_ = *v;
                break;
            }
        }
        c.dest_ie_ = texto(*det, {"dest", "IE"});
        c.v_nf_ = texto(*det, {"dest", "vNF"});
        c.v_icms_ = texto(*det, {"dest", "vICMS"});
        c.v_st_ = texto(*det, {"dest", "vST"});
        r.informacoes_ = c;
    }
    r.xml_ = documento_de(*e, stack);
    return stack.has_failed() ? evento() : r;
}

void evento::assinar(const cryptography::v0::pkcs12& certificado, core::v0::result::stack& stack) {
    if (xml_.is_empty()) {
        campo_ausente(stack, "evento");
        return;
    }
    assinar_elemento(xml_.native_handle(), get_xml().native_handle(), certificado, stack);
}

bool evento::is_assinado() const { return get_xml().find_child("Signature").has_value(); }

xml::v0::element evento::get_xml() const { return raiz_ou(xml_, "evento"); }

std::string lote_evento::to_xml_string() const {
    std::uint64_t id = id_;
    if (id == 0) {
        auto agora = std::chrono::system_clock::now().time_since_epoch();
        id = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(agora).count()) %
             1000000000000000ULL;
    }
    std::string s = std::string("<envEvento xmlns=\"") + ns_nfe + "\" versao=\"1.00\">" + tag("idLote", std::to_string(id));
    for (const auto& e : eventos_) s += para_texto(e.get_xml());
    return s + "</envEvento>";
}

}  // namespace lumo::erp::v0::erfb::nfe::sefaz_data::requisicao
