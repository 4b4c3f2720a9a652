#include <lumo/erp/v0/erfb/nfe/versao.h>

#include <cstring>
#include <string_view>

namespace lumo::erp::v0::erfb::nfe {

namespace {
constexpr const char* textos[] = {"3.10", "4.00"};
constexpr int quantidade = 2;
}  // namespace

const char* get_texto_versao(versao valor) noexcept {
    int i = static_cast<int>(valor);
    return i >= 0 && i < quantidade ? textos[i] : "";
}

}  // namespace lumo::erp::v0::erfb::nfe

namespace lumo::core::v0 {

using erp::v0::erfb::nfe::versao;

int chars_converter<versao>::make_chars(char* buffer, std::size_t& size, const versao& value) {
    std::string_view text = erp::v0::erfb::nfe::get_texto_versao(value);
    if (text.empty()) return converter_invalid_value;
    if (size < text.size()) {
        size = text.size();
        return converter_buffer_too_small;
    }
    if (!buffer) return converter_invalid_parameter;
    std::memcpy(buffer, text.data(), text.size());
    size = text.size();
    return converter_done;
}

int value_converter<versao>::make_value(versao& out, const char* text, std::size_t size) {
    if (!text && size > 0) return converter_invalid_parameter;
    std::string_view given(text ? text : "", size);
    for (int i = 0; i < erp::v0::erfb::nfe::quantidade; ++i) {
        if (given == erp::v0::erfb::nfe::textos[i]) {
            out = static_cast<versao>(i);
            return converter_done;
        }
    }
    return converter_invalid_value;
}

}  // namespace lumo::core::v0
