#include <lumo/erp/v0/erfb/chave_acesso.h>

#include <cstdio>
#include <cstring>

namespace lumo::erp::v0::erfb {

namespace {

// Offsets of the parts in the 44 digits.
constexpr std::size_t pos_uf = 0, pos_ano = 2, pos_mes = 4, pos_cnpj = 6, pos_modelo = 20, pos_serie = 22,
                      pos_numero = 25, pos_tp_emis = 34, pos_codigo = 35, pos_dv = 43;

bool so_digitos(std::string_view text) noexcept {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

unsigned ler(std::string_view text, std::size_t from, std::size_t count) noexcept {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
}

}  // namespace

int chave_acesso::calcular_digito_verificador(std::string_view digits43) noexcept {
    if (digits43.size() != tamanho - 1 || !so_digitos(digits43)) return -1;
    int soma = 0, peso = 2;
    for (std::size_t i = digits43.size(); i-- > 0;) {
        soma += (digits43[i] - '0') * peso;
        peso = peso == 9 ? 2 : peso + 1;
    }
    int resto = soma % 11;
    return resto < 2 ? 0 : 11 - resto;
}

bool chave_acesso::valida(std::string_view text) noexcept {
    if (text.size() != tamanho || !so_digitos(text)) return false;
    if (calcular_digito_verificador(text.substr(0, tamanho - 1)) != text[pos_dv] - '0') return false;
    estado uf;
    modelo mod;
    tipo_emissao tipo;
    unsigned mes = ler(text, pos_mes, 2);
    return get_estado_por_codigo_ibge(static_cast<std::uint16_t>(ler(text, pos_uf, 2)), uf) && mes >= 1 &&
           mes <= 12 && get_modelo_por_codigo(static_cast<int>(ler(text, pos_modelo, 2)), mod) &&
           get_tipo_emissao_por_tp_emis(static_cast<int>(ler(text, pos_tp_emis, 1)), tipo);
}

bool chave_acesso::from_data(estado uf, unsigned ano, unsigned mes, std::string_view cnpj, modelo mod, unsigned serie,
                             std::uint32_t numero, tipo_emissao tipo, std::uint32_t codigo_numerico) {
    if (!estado_valido(uf) || ano > 99 || mes < 1 || mes > 12 || cnpj.size() != 14 || !so_digitos(cnpj) ||
        serie > 999 || numero > 999999999u || codigo_numerico > 99999999u)
        return false;
    int codigo_modelo = get_codigo_modelo(mod), tp_emis = get_codigo_tp_emis(tipo);
    if (codigo_modelo == 0 || tp_emis == 0) return false;

    char text[64];  // room for any argument the checks above allow
    std::snprintf(text, sizeof text, "%02u%02u%02u%.14s%02d%03u%09u%d%08u0", get_codigo_ibge(uf), ano, mes,
                  cnpj.data(), codigo_modelo, serie, static_cast<unsigned>(numero), tp_emis,
                  static_cast<unsigned>(codigo_numerico));
    text[pos_dv] = static_cast<char>('0' + calcular_digito_verificador(std::string_view(text, tamanho - 1)));
    std::memcpy(digits_.data(), text, tamanho);
    return true;
}

std::string chave_acesso::to_string() const { return empty() ? std::string() : std::string(digits_.data(), tamanho); }

std::uint64_t chave_acesso::number(std::size_t from, std::size_t count) const noexcept {
    if (empty()) return 0;
    return ler(std::string_view(digits_.data(), tamanho), from, count);
}

estado chave_acesso::get_estado() const noexcept {
    estado uf = estado::AC;
    get_estado_por_codigo_ibge(static_cast<std::uint16_t>(number(pos_uf, 2)), uf);
    return uf;
}

unsigned chave_acesso::get_ano() const noexcept { return static_cast<unsigned>(number(pos_ano, 2)); }
unsigned chave_acesso::get_mes() const noexcept { return static_cast<unsigned>(number(pos_mes, 2)); }

std::string chave_acesso::get_cnpj() const {
    return empty() ? std::string() : std::string(digits_.data() + pos_cnpj, 14);
}

modelo chave_acesso::get_modelo() const noexcept {
    modelo mod = modelo::nfe;
    get_modelo_por_codigo(static_cast<int>(number(pos_modelo, 2)), mod);
    return mod;
}

unsigned chave_acesso::get_serie() const noexcept { return static_cast<unsigned>(number(pos_serie, 3)); }
std::uint32_t chave_acesso::get_numero() const noexcept { return static_cast<std::uint32_t>(number(pos_numero, 9)); }

tipo_emissao chave_acesso::get_tipo_emissao() const noexcept {
    tipo_emissao tipo = tipo_emissao::normal;
    get_tipo_emissao_por_tp_emis(static_cast<int>(number(pos_tp_emis, 1)), tipo);
    return tipo;
}

std::uint32_t chave_acesso::get_codigo_numerico() const noexcept {
    return static_cast<std::uint32_t>(number(pos_codigo, 8));
}

unsigned chave_acesso::get_digito_verificador() const noexcept { return static_cast<unsigned>(number(pos_dv, 1)); }

}  // namespace lumo::erp::v0::erfb

namespace lumo::core::v0 {

using erp::v0::erfb::chave_acesso;

int value_converter<chave_acesso>::make_value(chave_acesso& out, const char* text, std::size_t size) {
    if (!text && size > 0) return converter_invalid_parameter;
    std::string_view given(text ? text : "", size);
    if (!chave_acesso::valida(given)) return converter_invalid_value;
    std::memcpy(out.digits_.data(), given.data(), chave_acesso::tamanho);
    return converter_done;
}

int chars_converter<chave_acesso>::make_chars(char* buffer, std::size_t& size, const chave_acesso& value) {
    if (value.empty()) return converter_invalid_value;
    if (size < chave_acesso::tamanho) {
        size = chave_acesso::tamanho;
        return converter_buffer_too_small;
    }
    if (!buffer) return converter_invalid_parameter;
    std::string text = value.to_string();
    std::memcpy(buffer, text.data(), text.size());
    size = text.size();
    return converter_done;
}

}  // namespace lumo::core::v0
