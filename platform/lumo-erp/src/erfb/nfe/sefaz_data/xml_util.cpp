#include "erfb/nfe/sefaz_data/xml_util.h"

#include <cstdio>
#include <limits>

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

namespace {
bool digitos(const std::string& t, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}
}  // namespace

core::v0::datetime ler_datetime(const std::string& t) {
    int ano, mes, dia, h, m, s;
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return {};
    if (!digitos(t, 0, 4, ano) || !digitos(t, 5, 2, mes) || !digitos(t, 8, 2, dia) || !digitos(t, 11, 2, h) ||
        !digitos(t, 14, 2, m) || !digitos(t, 17, 2, s))
        return {};
    if (mes < 1 || mes > 12 || dia < 1 || dia > 31 || h > 23 || m > 59 || s > 60) return {};
    std::size_t pos = 19;
    int ms = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        int casas = 0;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            if (casas < 3) ms = ms * 10 + (t[pos] - '0');
            ++casas;
            ++pos;
        }
        for (; casas < 3; ++casas) ms *= 10;
    }
    int offset = 0;
    if (pos < t.size() && t[pos] == 'Z') {
        ++pos;
    } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
        int oh, om;
        if (!digitos(t, pos + 1, 2, oh) || !digitos(t, pos + 4, 2, om) || oh > 14 || om > 59) return {};
        offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return {};
    }
    if (pos != t.size()) return {};
    return core::v0::datetime(core::v0::date(static_cast<unsigned>(dia), static_cast<unsigned>(mes), ano),
                              core::v0::time(h, static_cast<unsigned>(m), static_cast<unsigned>(s),
                                             static_cast<unsigned>(ms)),
                              offset);
}

std::string escrever_datetime(const core::v0::datetime& v) {
    if (v.is_empty()) return "";
    int off = v.get_offset();
    char sinal = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02u:%02u%c%02d:%02d", v.get_date().get_year(),
                  v.get_date().get_month(), v.get_date().get_day(), v.get_time().get_hour(), v.get_time().get_minute(),
                  v.get_time().get_second(), sinal, off / 3600, (off % 3600) / 60);
    return buf;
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
