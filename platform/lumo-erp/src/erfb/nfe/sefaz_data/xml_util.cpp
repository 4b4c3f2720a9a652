#include "erfb/nfe/sefaz_data/xml_util.h"

#include <limits>

#include <lumo/core/v0/datetime_converter.h>

#include <lumo/erp/v0/erfb/nfe/sefaz_data/sefaz_data_result_category.h>

namespace lumo::erp::v0::erfb::nfe::detail {

using sefaz_data::sefaz_data_result_category;

core::v0::optional<xml::v0::element> filho(const xml::v0::element& e, std::initializer_list<const char*> caminho) {
    core::v0::optional<xml::v0::element> atual = e;
    for (const char* nome : caminho) {
        atual = atual->find_child(nome);
        if (!atual) return {};
    }
    return atual;
}

core::v0::optional<std::string> texto_opcional(const xml::v0::element& e, std::initializer_list<const char*> caminho) {
    auto f = filho(e, caminho);
    if (!f) return {};
    return f->get_text();
}

std::string texto(const xml::v0::element& e, std::initializer_list<const char*> caminho) {
    return texto_opcional(e, caminho).value_or(std::string());
}

core::v0::optional<std::uint64_t> numero(const std::string& t) {
    if (t.empty() || t.size() > 20) return {};
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return {};
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {};
        v = v * 10 + d;
    }
    return v;
}

core::v0::optional<std::uint64_t> numero_opcional(const xml::v0::element& e, std::initializer_list<const char*> caminho) {
    auto t = texto_opcional(e, caminho);
    if (!t) return {};
    return numero(*t);
}

core::v0::datetime ler_datetime(const std::string& t) {
    core::v0::datetime v;
    return core::v0::make_value(v, t) == core::v0::converter_done ? v : core::v0::datetime();
}

std::string escrever_datetime(const core::v0::datetime& v) {
    std::string t;
    return core::v0::make_text(t, v) == 0 ? t : std::string();
}

std::string escapar(const std::string& t) {
    std::string out;
    out.reserve(t.size());
    for (char c : t) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string tag(const char* nome, const std::string& valor) {
    return std::string("<") + nome + ">" + escapar(valor) + "</" + nome + ">";
}

xml::v0::document carregar(const std::string& t, core::v0::result::stack& stack) {
    return xml::v0::document::load(core::v0::byte_array(t), stack);
}

xml::v0::document documento_de(const xml::v0::element& e, core::v0::result::stack& stack) {
    xml::v0::document doc;
    doc.append_node(e, stack);
    return doc;
}

std::string para_texto(const xml::v0::element& e) {
    core::v0::result::stack local;
    return e.to_byte_array(local).to_string();
}

core::v0::optional<xml::v0::element> elemento_esperado(const xml::v0::element& e, const char* esperado,
                                                       core::v0::result::stack& stack) {
    if (e.get_local_name() == esperado) return e;
    auto d = e.find_descendant(esperado);
    if (d) return d;
    stack.push_item(sefaz_data_result_category::instance(), 1)
        .set_argument("esperado", esperado)
        .set_argument("encontrado", e.get_local_name());
    return {};
}

core::v0::optional<xml::v0::element> raiz_esperada(const xml::v0::document& doc, const char* esperado,
                                                   core::v0::result::stack& stack) {
    auto raiz = doc.get_root_element();
    if (!raiz) {
        stack.push_item(sefaz_data_result_category::instance(), 1)
            .set_argument("esperado", esperado)
            .set_argument("encontrado", "");
        return {};
    }
    return elemento_esperado(*raiz, esperado, stack);
}

void campo_invalido(core::v0::result::stack& stack, const std::string& campo, const std::string& valor) {
    stack.push_item(sefaz_data_result_category::instance(), 2).set_argument("campo", campo).set_argument("valor", valor);
}

void campo_ausente(core::v0::result::stack& stack, const std::string& campo) {
    stack.push_item(sefaz_data_result_category::instance(), 6).set_argument("campo", campo);
}

std::size_t caracteres(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string zeros(std::uint64_t valor, int largura) {
    std::string s = std::to_string(valor);
    if (static_cast<int>(s.size()) < largura) s.insert(0, static_cast<std::size_t>(largura) - s.size(), '0');
    return s;
}

}  // namespace lumo::erp::v0::erfb::nfe::detail

namespace lumo::erp::v0::erfb::nfe::detail {

xml::v0::element raiz_ou(const xml::v0::document& doc, const char* nome) {
    auto raiz = doc.get_root_element();
    return raiz ? *raiz : xml::v0::element(nome);
}

core::v0::optional<std::uint32_t> ler_codigo_status(const xml::v0::element& e, core::v0::result::stack& stack) {
    auto v = numero_opcional(e, {"cStat"});
    if (!v || *v > 999) {
        stack.push_item(sefaz_data_result_category::instance(), 5)
            .set_argument("detalhe", e.get_local_name() + " sem cStat válido");
        return {};
    }
    return static_cast<std::uint32_t>(*v);
}

std::string atributo(const xml::v0::element& e, const char* nome) {
    return e.get_attribute(nome).value_or(std::string());
}

}  // namespace lumo::erp::v0::erfb::nfe::detail
