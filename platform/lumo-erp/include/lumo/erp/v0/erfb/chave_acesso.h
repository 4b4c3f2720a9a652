// The 44-digit access key of an NF-e/NFC-e:
//
//   cUF(2) AAMM(4) CNPJ(14) mod(2) serie(3) nNF(9) tpEmis(1) cNF(8) cDV(1)
//
// cDV is the mod-11 check digit of the first 43 digits (weights 2 to 9 from
// the right, repeating; a remainder of 0 or 1 gives 0). A key holds either
// nothing (empty()) or 44 digits that passed every check below; it is a
// small value type, safe to copy and share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <lumo/core/v0/converter.h>
#include <lumo/core/v0/text_formatter.h>
#include <lumo/erp/v0/erfb/modelo.h>
#include <lumo/erp/v0/erfb/tipo_emissao.h>
#include <lumo/erp/v0/estado.h>

namespace lumo::erp::v0::erfb {

class chave_acesso {
public:
    static constexpr std::size_t tamanho = 44;

    chave_acesso() = default;

    // Builds the key from its parts and computes the check digit. False (the
    // key unchanged) when a part is out of range: ano 0-99, mes 1-12, cnpj
    // 14 digits, serie 0-999, numero 0-999999999, codigo_numerico 0-99999999.
    bool from_data(estado uf, unsigned ano, unsigned mes, std::string_view cnpj, modelo mod, unsigned serie,
                   std::uint32_t numero, tipo_emissao tipo, std::uint32_t codigo_numerico);

    // Checks text as a key: 44 digits, the check digit right, a known UF
    // code, month 01-12, model 55 or 65 and a known tpEmis.
    static bool valida(std::string_view text) noexcept;
    // The check digit of the first 43 digits; -1 when they are not 43 digits.
    static int calcular_digito_verificador(std::string_view digits43) noexcept;

    // The readers of an empty key give zeros: AC, month 0, model nfe, normal.
    bool empty() const noexcept { return digits_[0] == 0; }
    // The 44 digits; "" for an empty key.
    std::string to_string() const;

    estado get_estado() const noexcept;
    unsigned get_ano() const noexcept;  // two digits, 0-99
    unsigned get_mes() const noexcept;  // 1-12
    // The issuer's 14 digits as written in the key (a CPF issuer has "000" + CPF).
    std::string get_cnpj() const;
    modelo get_modelo() const noexcept;
    unsigned get_serie() const noexcept;
    std::uint32_t get_numero() const noexcept;
    tipo_emissao get_tipo_emissao() const noexcept;
    std::uint32_t get_codigo_numerico() const noexcept;
    unsigned get_digito_verificador() const noexcept;

    friend bool operator==(const chave_acesso& a, const chave_acesso& b) { return a.digits_ == b.digits_; }
    friend bool operator!=(const chave_acesso& a, const chave_acesso& b) { return !(a == b); }

private:
    friend struct core::v0::value_converter<chave_acesso>;
    std::uint64_t number(std::size_t from, std::size_t count) const noexcept;

    std::array<char, tamanho> digits_{};  // all '\0' when empty
};

}  // namespace lumo::erp::v0::erfb

namespace lumo::core::v0 {

// Reads a key: null text with a size is 2; a text that is not a valid key
// (chave_acesso::valida) is 3; out is unchanged on failure.
template <>
struct value_converter<erp::v0::erfb::chave_acesso> {
    static int make_value(erp::v0::erfb::chave_acesso& out, const char* text, std::size_t size);
};

// Writes the 44 digits (no terminator): 1 with size = 44 when the buffer is
// smaller, 2 for a null buffer, 3 for an empty key.
template <>
struct chars_converter<erp::v0::erfb::chave_acesso> {
    static int make_chars(char* buffer, std::size_t& size, const erp::v0::erfb::chave_acesso& value);
};

}  // namespace lumo::core::v0
