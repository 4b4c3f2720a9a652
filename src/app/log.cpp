#include "app/log.h"

#include <vector>

namespace tovra::app::log {

argument::argument(std::string_view name, const lumo::erp::v0::erfb::chave_acesso& chave) : name_(name) {
    // A stack buffer first; a heap buffer of the size the converter asks for
    // when that is not enough.
    char local[256];
    std::vector<char> grande;
    char* buffer = local;
    std::size_t tamanho = sizeof local;
    for (;;) {
        std::size_t escrito = tamanho;
        const int r = lumo::core::v0::chars_converter<lumo::erp::v0::erfb::chave_acesso>::make_chars(buffer, escrito,
                                                                                                     chave);
        if (r == lumo::core::v0::converter_done) {
            value_.assign(buffer, escrito);
            return;
        }
        if (r != lumo::core::v0::converter_buffer_too_small || escrito <= tamanho) break;
        grande.resize(escrito);
        buffer = grande.data();
        tamanho = escrito;
    }
    present_ = false;
}

namespace {

void add_stack(logger& record, const lumo::core::v0::result::stack& stack) {
    int n = 1;
    for (const auto& item : stack) {
        const std::string prefix = "tovra_rs" + std::to_string(n);
        record.add_argument(prefix + "_name", item.get_category().name());
        record.add_argument(prefix + "_message", item.get_message());
        for (const auto& a : item.get_argument_range())
            record.add_argument(prefix + "_args", std::string(a.get_name()) + ": " + a.get_value());
        ++n;
    }
}

}  // namespace

void log_result_stack_impl(const lumo::log::v0::category& cat, const std::string& message,
                           const lumo::core::v0::result::stack& stack, const std::optional<std::string>& chave,
                           const std::optional<tovra::core::cnpj>& cnpj) {
    logger record = lumo::log::v0::error(cat, message);
    if (chave) record.add_argument("chave", *chave);
    if (cnpj) record.add_argument("cnpj", cnpj->to_string());
    add_stack(record, stack);
    record << lumo::log::v0::flush;
}

void log_erro_interno(const std::string& codigo, const lumo::core::v0::result::stack& stack) {
    logger record = lumo::log::v0::error(categories::errointerno, "Ocorreu um erro interno");
    record.add_argument("codigo_erro_interno", codigo);
    add_stack(record, stack);
    record << lumo::log::v0::flush;
}

void log_result_stack(const lumo::log::v0::category& cat, const std::string& message,
                      const lumo::core::v0::result::stack& stack) {
    log_result_stack_impl(cat, message, stack, std::nullopt, std::nullopt);
}

void log_result_stack_with_context(const lumo::log::v0::category& cat, const std::string& message,
                                   const lumo::core::v0::result::stack& stack, const std::string& chave,
                                   const tovra::core::cnpj& cnpj) {
    std::optional<std::string> k;
    if (!chave.empty()) k = chave;
    std::optional<tovra::core::cnpj> c;
    if (!cnpj.to_string().empty()) c = cnpj;
    log_result_stack_impl(cat, message, stack, k, c);
}

}  // namespace tovra::app::log
